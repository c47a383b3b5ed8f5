"""Layered build-up rules against the OpenMC layered-shield measurement.

Reads bench/results/openmc_layered.json (bench_openmc_layered.py: exposure
build-up factors of two- and three-layer spheres, point source at the centre,
every layer the same number of mean free paths without coherent scattering)
and evaluates, from each case's layers alone:

- outer: the G-P factor of the outermost layer's medium at the total depth
  (the package's former default);
- inner: the G-P factor of the innermost layer's medium at the total depth;
- broder: Broder's sum, korvane.layered_buildup;
- kalos: the two-layer rule usually credited to Kalos: the outer medium's
  factor at the total depth when the outer layer is the heavier (higher Z)
  medium, B1(tau1) * B2(tau2) when it is the lighter; extended to more layers
  by applying it at each interface in turn (evaluated here only).

It prints a markdown table (OpenMC B with its standard deviation, each rule's
B over OpenMC's) and a summary per rule (mean and largest |ln(rule/MC)|), and
writes both to bench/results/layered_rules.md and .json.

    PYTHONPATH=python python bench/compare_layered_rules.py
"""

from __future__ import annotations

import json
import math
from pathlib import Path

import korvane

HERE = Path(__file__).resolve().parent
MEASURED = HERE / "results" / "openmc_layered.json"
OUT_MD = HERE / "results" / "layered_rules.md"
OUT_JSON = HERE / "results" / "layered_rules.json"

# Atomic number of the element media; an effective one for the mixtures
# (electron-weighted mean Z, photoelectric-weighted values are close).
Z = {"water": 7.4, "air": 7.6, "concrete": 13.0, "iron": 26, "lead": 82}


def rules(case: dict) -> dict[str, float | None]:
    media = [layer["gp_medium"] for layer in case["layers"]]
    taus = [layer["mfp"] for layer in case["layers"]]
    energy = case["energy_ev"]
    total = sum(taus)
    out: dict[str, float | None] = {
        "outer": korvane.gp_buildup(media[-1], energy, total),
        "inner": korvane.gp_buildup(media[0], energy, total),
        "broder": korvane.layered_buildup(media, energy, taus),
        "kalos": kalos(media, energy, taus),
    }
    return out


def kalos(media, energy, taus):
    b = korvane.gp_buildup(media[0], energy, taus[0])
    depth = taus[0]
    for n in range(1, len(media)):
        depth += taus[n]
        if Z[media[n]] > Z[media[n - 1]]:
            b = korvane.gp_buildup(media[n], energy, depth)
        else:
            b *= korvane.gp_buildup(media[n], energy, taus[n])
    return b


def main() -> None:
    data = json.loads(MEASURED.read_text(encoding="utf-8"))
    names = ("outer", "inner", "broder", "kalos")
    rows = []
    errors: dict[str, list[float]] = {n: [] for n in names}
    lines = [
        "| shield | E (MeV) | mfp | B OpenMC (sd) | " + " | ".join(f"{n}/MC" for n in names) + " |",
        "|---|---|---|---|" + "---|" * len(names),
    ]
    for case in sorted(data["cases"], key=lambda c: (c["shield"], c["energy_ev"], c["total_mfp"])):
        mc = case["buildup_mc"]
        got = rules(case)
        cells = []
        for n in names:
            v = got[n]
            if v is None:
                cells.append("-")
                continue
            errors[n].append(abs(math.log(v / mc)))
            cells.append(f"{v / mc:.3f}")
        lines.append(
            f"| {case['shield']} | {case['energy_mev']:g} | {case['total_mfp']:g} | {mc:.3f} ({case['buildup_mc_sd']:.3f}) | "
            + " | ".join(cells) + " |"
        )
        rows.append({"shield": case["shield"], "energy_ev": case["energy_ev"], "total_mfp": case["total_mfp"],
                     "buildup_mc": mc, "buildup_mc_sd": case["buildup_mc_sd"],
                     **{n: got[n] for n in names}})
    lines.append("")
    lines.append("| rule | cases | mean abs ln(rule/MC) | largest abs ln(rule/MC) | rule/MC range |")
    lines.append("|---|---|---|---|---|")
    summary = {}
    for n in names:
        e = errors[n]
        ratios = [r[n] / r["buildup_mc"] for r in rows if r[n] is not None]
        summary[n] = {"cases": len(e), "mean_abs_ln": sum(e) / len(e), "max_abs_ln": max(e),
                      "min_ratio": min(ratios), "max_ratio": max(ratios)}
        lines.append(f"| {n} | {len(e)} | {sum(e) / len(e):.3f} | {max(e):.3f} | {min(ratios):.3f} - {max(ratios):.3f} |")
    text = "\n".join(lines) + "\n"
    print(text)
    OUT_MD.write_text(
        "# Layered build-up rules against OpenMC\n\nWritten by bench/compare_layered_rules.py from "
        "bench/results/openmc_layered.json.\n\n" + text, encoding="utf-8")
    OUT_JSON.write_text(json.dumps({"cases": rows, "summary": summary}, indent=2) + "\n", encoding="utf-8")


if __name__ == "__main__":
    main()
