"""Result tables for a report: CSV or Markdown.

:func:`report` writes one row per result: the case rows of
:func:`korvane.case.run_case`, or any dose results of the study layer
(:class:`korvane.PhotonDose`, :class:`korvane.NeutronDose`, ...), with the dose
rate in the unit asked for.
"""

from __future__ import annotations

import csv
import io
import math
from pathlib import Path
from typing import Any, Iterable, Optional, Sequence, Union

__all__ = ["COLUMNS", "report", "table_rows", "format_table"]

#: Columns of the table, in order.
COLUMNS = ("source", "detector", "response", "rate", "unit", "uncollided", "buildup", "medium")


def _label(result: Any, i: int, what: str) -> str:
    for attr in (what, f"{what}_name", "name"):
        v = getattr(result, attr, None)
        if isinstance(v, str):
            return v
    if what == "detector":
        point = getattr(result, "point", None)
        if isinstance(point, tuple) and len(point) == 3:
            return "(" + ", ".join(f"{x:g}" for x in point) + ") cm"
        d = getattr(result, "distance_cm", None)
        return f"{d:g} cm" if isinstance(d, (int, float)) else ""
    return f"result {i}"


def table_rows(results: Iterable[Any], unit: str = "uSv/h") -> list[dict[str, Any]]:
    """One dict per result with the columns of :data:`COLUMNS`; the rates
    in ``unit`` (its kind matched to each row's response: "uSv/h" reads
    "uGy/h" for air kerma and "uR/h" for exposure)."""
    from korvane.case import unit_for
    from korvane.units import rate_factor

    rows = []
    for i, r in enumerate(results, 1):
        if not hasattr(r, "dose"):
            raise TypeError(f"result {i} ({type(r).__name__}) has no dose: not a dose result")
        response = getattr(r, "response", "effective") or "effective"
        u = unit_for(unit, response)
        f = rate_factor(u, response)
        unc = getattr(r, "uncollided_dose", None)
        buildup = getattr(r, "buildup", None)
        medium = getattr(r, "medium", getattr(r, "buildup_medium", None))
        rows.append({
            "source": _label(r, i, "source"),
            "detector": _label(r, i, "detector"),
            "response": response,
            "rate": float(r.dose) / f,
            "unit": u,
            "uncollided": None if unc is None else float(unc) / f,
            "buildup": "none" if buildup is None else str(buildup),
            "medium": "" if medium is None else str(medium),
        })
    return rows


def _fmt(v: Any) -> str:
    if v is None:
        return ""
    if isinstance(v, float):
        if v == 0.0 or not math.isfinite(v):
            return f"{v:g}"
        return f"{v:.4g}"
    return str(v)


def format_table(rows: Sequence[dict[str, Any]], *, markdown: bool = False) -> str:
    """The rows as aligned text (or a Markdown table)."""
    head = ["source", "detector", "response", "dose rate", "uncollided", "build-up", "medium"]

    def cells(row: dict[str, Any]) -> list[str]:
        return [row["source"], row["detector"], row["response"], f"{_fmt(row['rate'])} {row['unit']}",
                "" if row["uncollided"] is None else f"{_fmt(row['uncollided'])} {row['unit']}",
                row["buildup"], row["medium"]]

    body = [cells(r) for r in rows]
    if markdown:
        lines = ["| " + " | ".join(head) + " |", "|" + "|".join("---" for _ in head) + "|"]
        lines += ["| " + " | ".join(c.replace("|", "\\|") for c in b) + " |" for b in body]
        return "\n".join(lines) + "\n"
    widths = [max(len(h), *(len(b[k]) for b in body)) if body else len(h) for k, h in enumerate(head)]
    out = ["  ".join(h.ljust(w) for h, w in zip(head, widths)).rstrip()]
    out.append("  ".join("-" * w for w in widths))
    out += ["  ".join(c.ljust(w) for c, w in zip(b, widths)).rstrip() for b in body]
    return "\n".join(out) + "\n"


def _csv(rows: Sequence[dict[str, Any]]) -> str:
    buf = io.StringIO()
    w = csv.DictWriter(buf, fieldnames=list(COLUMNS), lineterminator="\n")
    w.writeheader()
    for r in rows:
        w.writerow({k: ("" if r[k] is None else (repr(r[k]) if isinstance(r[k], float) else r[k])) for k in COLUMNS})
    return buf.getvalue()


def report(results: Iterable[Any], path: Union[str, Path], *, unit: str = "uSv/h",
           format: Optional[str] = None) -> Path:
    """Write the results as a table: CSV for a ``.csv`` path, Markdown for
    ``.md`` (or ``format="csv"`` / ``"markdown"``).

    Columns: source, detector, response, dose rate and uncollided dose rate
    in ``unit``, build-up rule, build-up medium. CSV keeps full precision;
    Markdown rounds to 4 significant digits.

    Returns:
        The path written.

    Raises:
        ValueError: an unknown format or a unit that no result can be read in.
    """
    p = Path(path)
    fmt = format or {".csv": "csv", ".md": "markdown", ".markdown": "markdown"}.get(p.suffix.lower())
    if fmt not in ("csv", "markdown"):
        raise ValueError(f"cannot tell the format of {str(p)!r}: use a .csv or .md path, or format='csv'/'markdown'")
    rows = table_rows(results, unit)
    text = _csv(rows) if fmt == "csv" else format_table(rows, markdown=True)
    p.write_text(text, encoding="utf-8")
    return p
