#!/usr/bin/env python3
"""Build the secondary-gamma production table from the raw evaluations.

    python tools/gamma/build_gamma.py [--nucdata ../shared/nucdata] [--out data]
                                [--only Fe56,H1] [--jobs 2]

One record per evaluation with photon-production data, keyed like the
neutron tables ("H1", "Ag110_m1"). Sources in order of preference: the
ENDF/B-VIII.1 files in neutron/, the recovered ENDF-6 files in
neutron-recovered/, the OpenMC HDF5 files in neutron-hdf5/. A nuclide whose
ENDF-6 file lacks the photons of some reactions can take those reactions
from its HDF5 file (SUPPLEMENTS below).

Capture photons from the measured thermal-capture lines of EGAF (egaf/,
`gamma_egaf.py`): for the surrogates of the removal table that EGAF covers
(a record of capture photons only, on the donor's capture curve rescaled to
EGAF's sigma0), and in place of the evaluated capture photons of the
nuclides in EGAF_CAPTURE.
"""

from __future__ import annotations

import argparse
import csv
import os
import re
import sys
import time
from concurrent.futures import ProcessPoolExecutor
from pathlib import Path

TOOLS = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(TOOLS / "gamma"), str(TOOLS / "resonance"), str(TOOLS / "neutron"), str(TOOLS / "common")]

from gamma_format import GAMMA_TABLE, read_records, write_records  # noqa: E402
from gamma_endf import Cursor  # noqa: E402
from gamma_sources import (  # noqa: E402
    XS_PROVIDERS, ReactionTable, endf_terms, hdf5_reaction_xs, hdf5_terms, load_endf, open_hdf5,
)
from gamma_terms import assemble_record  # noqa: E402
import egaf  # noqa: E402
import gamma_egaf  # noqa: E402
from build_neutron import SURROGATES  # noqa: E402

REPO = TOOLS.parent

# Reactions whose photons come from the HDF5 file although the nuclide is
# taken from an ENDF-6 file: Fe57's recovered file carries its capture
# photons only in an MF6 section that could not be had.
SUPPLEMENTS = {"Fe57": (102,)}

# Evaluations whose capture (MT102) photons are replaced by EGAF's lines on
# the evaluation's own capture curve, and why: their thermal capture photons
# carry 0.71, 1.67, 1.24 and 0.15 times the separation energy (JEFF-3.2 as
# processed to HDF5). EGAF's measured lines carry 0.22, 0.42, 0.98 and 0.34
# of it; the remainder continuum (gamma_egaf.py) the rest. The evaluations'
# other photons (inelastic scattering, threshold reactions) are kept.
EGAF_CAPTURE = {
    "W182": "JEFF-3.2 capture photons 0.71 of S_n at thermal",
    "W183": "JEFF-3.2 capture photons 1.67 of S_n at thermal",
    "W184": "JEFF-3.2 capture photons 1.24 of S_n at thermal",
    "W186": "JEFF-3.2 capture photons 0.15 of S_n at thermal",
}

_NAME = re.compile(r"n-(\d+)_([A-Za-z]+)_(\d+)(m\d+)?\.endf(\.xz)?$")


def key_of(filename: str) -> str | None:
    match = _NAME.match(filename)
    if not match:
        return None
    _, symbol, mass, meta = match.group(1), match.group(2), int(match.group(3)), match.group(4)
    key = f"{symbol}{mass}"
    if meta:
        key += "_" + meta
    return key


def _libraries(folder: Path, column: str) -> dict[str, str]:
    table = folder / "SOURCES.tsv"
    if not table.exists():
        return {}
    with open(table, newline="") as handle:
        return {row["file"]: row[column] for row in csv.DictReader(handle, delimiter="\t")}


def discover(nucdata: Path):
    """[(key, kind, path, library, folder, supplement_path, egaf_path)] in key
    order. Surrogates of the removal table that EGAF covers come as kind
    "egaf", their path the EGAF file and their supplement the donor's item."""
    chosen: dict[str, tuple] = {}
    for kind, folder in (("endf", nucdata / "neutron"), ("endf", nucdata / "neutron-recovered")):
        libs = _libraries(folder, "library_as_stated")
        for path in sorted(folder.glob("n-*.endf*")):
            key = key_of(path.name)
            if key is None or key in chosen:
                continue
            plain = path.name[:-3] if path.name.endswith(".xz") else path.name
            library = libs.get(plain, "ENDF/B-VIII.1") if folder.name != "neutron" else "ENDF/B-VIII.1"
            chosen[key] = (kind, str(path), library, folder.name)
    hdf5 = nucdata / "neutron-hdf5"
    libs = _libraries(hdf5, "library")
    hdf5_paths = {}
    for path in sorted(hdf5.glob("*.h5*")):
        key = path.name.split(".")[0]
        hdf5_paths[key] = str(path)
        if key not in chosen:
            chosen[key] = ("hdf5", str(path), libs.get(path.name, "HDF5"), hdf5.name)
    measured = egaf.index(nucdata / "egaf") if (nucdata / "egaf").is_dir() else {}
    lacking = sorted(k for k in EGAF_CAPTURE if k in chosen and k not in measured)
    if lacking:
        raise FileNotFoundError(f"no EGAF file for {', '.join(lacking)} in {nucdata / 'egaf'} "
                                "(their evaluated capture photons fail the energy balance)")
    out = {}
    for key in chosen:
        kind, path, library, folder = chosen[key]
        supplement = hdf5_paths.get(key) if key in SUPPLEMENTS and kind == "endf" else None
        capture = str(measured[key]) if key in EGAF_CAPTURE and key in measured else None
        out[key] = (key, kind, path, library, folder, supplement, capture)
    for key, donor in SURROGATES.items():
        if key in chosen:
            raise ValueError(f"{key} is a surrogate but has an evaluation")
        if key in measured and donor in out:
            out[key] = (key, "egaf", str(measured[key]), "EGAF", "egaf", out[donor], None)
    return [out[key] for key in sorted(out, key=str.encode)]


def build_one(item, xs_source: str = "resonance"):
    """Record (or None), provenance text and warnings of one evaluation.

    xs_source names the provider of the ENDF-6 reaction cross-sections
    (XS_PROVIDERS): "mf3" as evaluated, "resonance" with the resonance
    ranges reconstructed and averaged."""
    key, kind, path, library, folder, supplement, capture_file = item
    warnings = []
    if kind == "egaf":
        return build_surrogate(item, xs_source)
    if kind == "endf":
        evaluation = load_endf(path)
        has_photons = any(mf in (6, 12, 13) for mf, _ in evaluation.sections)
        xs = XS_PROVIDERS[xs_source](evaluation) if has_photons else {}
        lines, continua = endf_terms(evaluation, xs)
        q_capture = endf_q_value(evaluation, 102)
        warnings += evaluation.warnings
        provenance = f"{library} ({folder}/)"
        if supplement:
            handle, group = open_hdf5(supplement)
            mts = SUPPLEMENTS[key]
            l2, c2, w2 = hdf5_terms(group, hdf5_reaction_xs(group), mts)
            handle.close()
            lines += l2
            continua += c2
            warnings += w2
            libs = _libraries(Path(supplement).parent, "library")
            provenance += (f"; MT {', '.join(map(str, mts))} photons from "
                           f"{libs.get(Path(supplement).name, 'HDF5')} (neutron-hdf5/)")
    else:
        handle, group = open_hdf5(path)
        xs = hdf5_reaction_xs(group)
        lines, continua, warnings = hdf5_terms(group, xs)
        q_capture = hdf5_q_value(group, 102)
        handle.close()
        provenance = f"{library} ({folder}/)"
    if capture_file:
        # the evaluation's capture photons give way to EGAF's on its capture curve
        lines = [t for t in lines if _reaction_of(t.origin) != 102]
        continua = [t for t in continua if _reaction_of(t.origin) != 102]
        data = egaf.read(capture_file)
        l2, c2, _ = gamma_egaf.capture_terms(data, ReactionTable(xs).get(102), q_capture)
        lines += l2
        continua += c2
        provenance += f"; capture (MT102) photons from EGAF ({Path(capture_file).name})"
    record = assemble_record(key, lines, continua)
    thermal = None
    if record is not None and any(_reaction_of(t.origin) == 102 for t in list(lines) + list(continua)):
        thermal = thermal_row(key, xs, q_capture, "EGAF" if capture_file else "evaluation")
    return key, record, provenance, [f"{key}: {w}" for w in warnings], thermal


def build_surrogate(item, xs_source: str):
    """The capture photons of a surrogate from its EGAF file, on the donor
    evaluation's capture curve rescaled to EGAF's sigma0 at 0.0253 eV."""
    key, _, path, _, _, donor, _ = item
    donor_key, donor_kind, donor_path, donor_library = donor[:4]
    if donor_kind == "endf":
        xs = XS_PROVIDERS[xs_source](load_endf(donor_path))
    else:
        handle, group = open_hdf5(donor_path)
        xs = hdf5_reaction_xs(group)
        handle.close()
    donor_capture = ReactionTable(xs).get(102)
    if donor_capture is None:
        raise ValueError(f"{key}: donor {donor_key} has no capture cross-section")
    data = egaf.read(path)
    capture = gamma_egaf.rescaled(donor_capture, data.sigma0_b)
    sn = gamma_egaf.capture_state_ev(data)
    lines, continua, _ = gamma_egaf.capture_terms(data, capture, sn)
    record = assemble_record(key, lines, continua)
    provenance = (f"EGAF ({Path(path).name}) on the capture curve of {donor_key} "
                  f"({donor_library}) rescaled to sigma0 = {data.sigma0_b} b; surrogate={donor_key}")
    thermal = thermal_row(key, {102: capture}, sn, f"EGAF, surrogate={donor_key}")
    return key, record, provenance, [], thermal


def _reaction_of(origin: str) -> int | None:
    """The MT of a term's origin text ("MF12/MT102", "HDF5/MT102/product_1");
    EGAF's lines and remainder are capture photons."""
    if origin.startswith("EGAF"):
        return 102
    for part in origin.split("/"):
        if part.startswith("MT"):
            return int(part[2:])
    return None


def endf_q_value(evaluation, mt: int) -> float | None:
    body = evaluation.sections.get((3, mt))
    if body is None:
        return None
    cursor = Cursor(body)
    cursor.cont()
    return cursor.tab1().c1


def hdf5_q_value(group, mt: int) -> float | None:
    for name in group["reactions"]:
        reaction = group["reactions"][name]
        if int(reaction.attrs["mt"]) == mt:
            return float(reaction.attrs["Q_value"])
    return None


THERMAL_EV = 0.0253


def thermal_row(key: str, xs: dict, q_capture: float | None, photons: str = "evaluation") -> dict:
    """The thermal (0.0253 eV) reaction cross-sections behind a record with
    capture photons, from the same reaction tables its photons were built on:
    capture, fission and charged-particle emission (barns), the capture Q
    value the evaluation states (eV; for a surrogate EGAF's capture state),
    and where the capture photons come from ("evaluation", "EGAF", or
    "EGAF, surrogate=DONOR" when the capture curve is a donor's)."""
    table = ReactionTable(xs)

    def at(mt):
        tab = table.get(mt)
        return float(tab([THERMAL_EV])[0]) if tab is not None else 0.0

    fission = at(18) if table.get(18) is not None else at(19)
    charged = sum(at(mt) for mt in (103, 104, 105, 106, 107))
    return {"key": key, "capture_b": at(102), "fission_b": fission, "charged_b": charged,
            "q_capture_ev": q_capture, "capture_photons": photons}


THERMAL_TABLE = "gamma_thermal.tsv"


def write_thermal(path: Path, rows: list[dict]) -> None:
    """The thermal reaction cross-sections of the records with capture
    photons (`thermal_row`), for the energy-balance checks of the tests; not
    packed into the module."""
    with open(path, "w") as handle:
        handle.write("# Thermal (0.0253 eV) cross-sections (barns) behind the secondary-gamma records\n")
        handle.write("# with capture photons, the capture Q value (eV) the evaluation states (for a surrogate\n")
        handle.write("# the capture state of its EGAF file), and where the capture photons come from.\n")
        handle.write("# Generated by tools/gamma/build_gamma.py; not compiled into the module.\n")
        handle.write("key\tcapture_b\tfission_b\tcharged_b\tq_capture_ev\tcapture_photons\n")
        for row in sorted(rows, key=lambda r: r["key"].encode()):
            q = "" if row["q_capture_ev"] is None else repr(row["q_capture_ev"])
            handle.write(f"{row['key']}\t{row['capture_b']!r}\t{row['fission_b']!r}\t{row['charged_b']!r}\t{q}"
                         f"\t{row.get('capture_photons', 'evaluation')}\n")


def read_thermal(path: Path) -> list[dict]:
    if not path.exists():
        return []
    with open(path, newline="") as handle:
        rows = csv.DictReader((line for line in handle if not line.startswith("#")), delimiter="\t")
        return [{"key": r["key"], "capture_b": float(r["capture_b"]), "fission_b": float(r["fission_b"]),
                 "charged_b": float(r["charged_b"]),
                 "q_capture_ev": float(r["q_capture_ev"]) if r["q_capture_ev"] else None,
                 "capture_photons": r.get("capture_photons") or "evaluation"} for r in rows]


def summarize(records) -> dict:
    with_lines = [r for r in records if r["lines"] is not None]
    with_cont = [r for r in records if r["continua"]]
    return {
        "records": len(records),
        "with_lines": len(with_lines),
        "with_continuum": len(with_cont),
        "continuum_only": sum(1 for r in records if r["lines"] is None),
        "lines": sum(len(r["lines"]["energies"]) for r in with_lines),
        "line_values": sum(len(r["lines"]["energies"]) * len(r["lines"]["grid"]) for r in with_lines),
        "max_line_grid": max((len(r["lines"]["grid"]) for r in with_lines), default=0),
        "max_lines": max((len(r["lines"]["energies"]) for r in with_lines), default=0),
        "continua": sum(len(r["continua"]) for r in records),
        "spectra": sum(len(c["spectra"]) for r in records for c in r["continua"]),
    }


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--nucdata", default=str(REPO.parent / "shared" / "nucdata"))
    parser.add_argument("--out", default=str(REPO / "data"))
    parser.add_argument("--only", default="", help="comma-separated keys (for trying things out)")
    parser.add_argument("--update", action="store_true",
                        help="with --only: rebuild those records in the existing table and keep the others")
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--sources", default="", help="also write the provenance list here (TSV)")
    parser.add_argument("--xs", default="resonance", choices=sorted(XS_PROVIDERS),
                        help="reaction cross-sections of ENDF-6 files: MF3 as evaluated, or "
                             "with resonances reconstructed and averaged (tools/resonance/resonance.py)")
    args = parser.parse_args(argv)

    start = time.time()
    items = discover(Path(args.nucdata))
    if args.only:
        wanted = set(args.only.split(","))
        items = [it for it in items if it[0] in wanted]
    sources = [args.xs] * len(items)
    if args.jobs > 1:
        with ProcessPoolExecutor(max_workers=args.jobs) as pool:
            results = list(pool.map(build_one, items, sources, chunksize=4))
    else:
        results = [build_one(it, xs) for it, xs in zip(items, sources)]
    records = [rec for _, rec, _, _, _ in results if rec is not None]
    thermal = [t for *_, t in results if t is not None]
    for _, _, _, warns, _ in results:
        for w in warns:
            print("warning:", w, file=sys.stderr)
    out = Path(args.out) / GAMMA_TABLE
    out.parent.mkdir(parents=True, exist_ok=True)
    if args.update and out.exists():
        rebuilt = {it[0] for it in items}
        records += [r for r in read_records(out) if r["key"] not in rebuilt]
        thermal += [t for t in read_thermal(Path(args.out) / THERMAL_TABLE) if t["key"] not in rebuilt]
    write_records(out, records)
    write_thermal(Path(args.out) / THERMAL_TABLE, thermal)
    if args.sources:
        with open(args.sources, "w") as handle:
            for key, rec, provenance, _, _ in results:
                if rec is not None:
                    handle.write(f"{key}\t{provenance}\n")
    stats = summarize(records)
    print(f"gamma table: {out} ({out.stat().st_size / 1e6:.2f} MB)")
    print(f"  evaluations read: {len(items)}")
    print(f"  records: {stats['records']} (with lines {stats['with_lines']}, with continuum "
          f"{stats['with_continuum']}, continuum only {stats['continuum_only']})")
    print(f"  lines: {stats['lines']} (up to {stats['max_lines']} per record), line values: "
          f"{stats['line_values']} (shared grids up to {stats['max_line_grid']} points)")
    print(f"  continuum components: {stats['continua']}, spectra: {stats['spectra']}")
    print(f"  time: {time.time() - start:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
