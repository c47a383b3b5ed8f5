"""The ``korvane`` command.

- ``korvane run case.toml [--unit mSv/h] [--json [PATH]] [--csv [PATH]] [--markdown [PATH]]``:
  run a case file and print its table; ``--json`` and ``--csv`` without a
  path write ``case.json`` / ``case.csv`` beside the case file.
- ``korvane materials [TEXT]``: compendium materials whose name contains TEXT.
- ``korvane nuclides [TEXT]``: radionuclides of the decay tables, and the
  neutron sources, whose name contains TEXT.

``python -m korvane`` is the same command.
"""

from __future__ import annotations

import argparse
import json
import sys
from pathlib import Path
from typing import Optional, Sequence

__all__ = ["main"]


def _parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(prog="korvane", description="Point-kernel shielding studies from the command line.")
    sub = p.add_subparsers(dest="command", required=True)
    run = sub.add_parser("run", help="run a TOML case file and print its table")
    run.add_argument("case", help="the case file (TOML)")
    run.add_argument("--unit", help="dose-rate unit of the table (default: the case's unit, else uSv/h)")
    run.add_argument("--json", nargs="?", const="", metavar="PATH",
                     help="write the results as JSON (default path: beside the case file, .json)")
    run.add_argument("--csv", nargs="?", const="", metavar="PATH",
                     help="write the table as CSV (default path: beside the case file, .csv)")
    run.add_argument("--markdown", nargs="?", const="", metavar="PATH",
                     help="write the table as Markdown (default path: beside the case file, .md)")
    m = sub.add_parser("materials", help="list the compendium materials")
    m.add_argument("text", nargs="?", default="", help="part of the name, case-insensitive")
    n = sub.add_parser("nuclides", help="list the radionuclides and neutron sources")
    n.add_argument("text", nargs="?", default="", help="part of the name, case-insensitive")
    return p


def _beside(case: Path, given: str, suffix: str) -> Path:
    return Path(given) if given else case.with_suffix(suffix)


def _run(args: argparse.Namespace) -> int:
    from korvane.case import load_case, run_case
    from korvane.report import _csv, format_table, table_rows
    from korvane.units import rate_factor

    case = load_case(args.case)
    unit = args.unit or case.unit
    rate_factor(unit, "effective")  # an unknown unit fails before the work
    rows = run_case(case)
    table = table_rows(rows, unit)
    print(f"{case.title}")
    if case.model is not None:
        print(f"model: {len(case.model.bodies)} bodies ({', '.join(b.name for b in case.model.bodies)})")
    else:
        shield = " + ".join(f"{layer.thickness:g} cm {name}" for layer, name in zip(case.layers, case.layer_names))
        print(f"shield: {shield or 'none'}")
    print(format_table(table), end="")
    path = Path(args.case)
    if args.json is not None:
        out = _beside(path, args.json, ".json")
        payload = {"case": str(path), "title": case.title, "unit": unit,
                   "rows": [dict(t, **{"detail": r.to_dict()}) for t, r in zip(table, rows)]}
        out.write_text(json.dumps(payload, indent=2, default=str) + "\n", encoding="utf-8")
        print(f"wrote {out}")
    if args.csv is not None:
        out = _beside(path, args.csv, ".csv")
        out.write_text(_csv(table), encoding="utf-8")
        print(f"wrote {out}")
    if args.markdown is not None:
        out = _beside(path, args.markdown, ".md")
        out.write_text(format_table(table, markdown=True), encoding="utf-8")
        print(f"wrote {out}")
    return 0


def _materials(text: str) -> int:
    from korvane.materials import material_names

    names = material_names(text)
    for n in names:
        print(n)
    if not names:
        print(f"no material name contains {text!r}", file=sys.stderr)
        return 1
    return 0


def _nuclides(text: str) -> int:
    from korvane.case import _pretty_nuclide
    from korvane.neutron_sources import neutron_source_names
    from korvane.sources import available_nuclides

    t = text.lower().replace("-", "").replace("_", "")
    photon = [n for n in available_nuclides() if t in n.lower().replace("_", "") or t in _pretty_nuclide(n).lower().replace("-", "")]
    neutron = [n for n in neutron_source_names() if t in n.lower().replace("-", "")]
    for n in photon:
        print(f"{_pretty_nuclide(n):<10} photon lines (nuclide = \"{_pretty_nuclide(n)}\")")
    for n in neutron:
        print(f"{n:<10} neutron source (neutron = \"{n}\")")
    if not photon and not neutron:
        print(f"no nuclide or neutron source matches {text!r}", file=sys.stderr)
        return 1
    return 0


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Run the command line; returns the exit status (0 ok, 1 nothing
    found, 2 a bad case file or argument)."""
    from korvane.case import CaseError

    args = _parser().parse_args(argv)
    try:
        if args.command == "run":
            return _run(args)
        if args.command == "materials":
            return _materials(args.text)
        return _nuclides(args.text)
    except CaseError as e:
        print(f"korvane: {e}", file=sys.stderr)
        return 2
    except (ValueError, OSError) as e:
        print(f"korvane: {e}", file=sys.stderr)
        return 2


if __name__ == "__main__":  # pragma: no cover
    sys.exit(main())
