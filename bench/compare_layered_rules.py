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

The G-P factors are those of an infinite medium; the spheres have vacuum
beyond the detector, which lowers the factor most for light outer media. The
single-medium cases of the measurement give that effect (G-P over OpenMC:
water 1.22-1.41, concrete 1.15-1.25, iron 1.07-1.11, lead 0.98-1.03), so each
rule is also compared with the layered OpenMC factor times the outer
medium's single-medium G-P/OpenMC ratio at the same energy and total depth
("normalised"), and, where the measurement has them, with the runs whose
outer medium continues 3 mfp beyond the detector ("backed").

It prints markdown tables (OpenMC B with its standard deviation, each rule's
B over OpenMC's, raw, normalised and backed) and a summary per rule (mean and
largest |ln(rule/MC)|, the range of rule/MC), and writes them to
bench/results/layered_rules.md and .json.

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
    single = {(c["layers"][0]["gp_medium"], c["energy_ev"], c["total_mfp"]): c
              for c in data["cases"] if len(c["layers"]) == 1}
    layered = [c for c in data["cases"] if len(c["layers"]) > 1]
    out: list[str] = []
    if single:
        out += ["Single medium: the set-up against the G-P standard's infinite-medium factors", "",
                "| medium | E (MeV) | mfp | B OpenMC (sd) | G-P | G-P/MC |", "|---|---|---|---|---|---|"]
        for (medium, energy, mfp), c in sorted(single.items()):
            gp = korvane.gp_buildup(medium, energy, mfp)
            out.append(f"| {medium} | {energy / 1e6:g} | {mfp:g} | {c['buildup_mc']:.3f} ({c['buildup_mc_sd']:.3f}) | "
                       f"{gp:.3f} | {gp / c['buildup_mc']:.3f} |")
        out.append("")
    rows = []
    refs = ("raw", "normalised", "backed")
    errors: dict[tuple[str, str], list[float]] = {(r, n): [] for r in refs for n in names}
    ratios: dict[tuple[str, str], list[float]] = {(r, n): [] for r in refs for n in names}
    out += ["Layered shields: rule / OpenMC (raw: vacuum beyond the detector; norm: times the outer medium's "
            "single-medium G-P/OpenMC; backed: outer medium continued 3 mfp beyond the detector)", "",
            "| shield | E (MeV) | mfp | B OpenMC (sd) | " + " | ".join(f"{n} raw / norm / backed" for n in names) + " |",
            "|---|---|---|---|" + "---|" * len(names)]
    for case in sorted(layered, key=lambda c: (c["shield"], c["energy_ev"], c["total_mfp"])):
        mc = case["buildup_mc"]
        outer = case["layers"][-1]["gp_medium"]
        ref = single.get((outer, case["energy_ev"], case["total_mfp"]))
        norm = mc * korvane.gp_buildup(outer, case["energy_ev"], case["total_mfp"]) / ref["buildup_mc"] if ref else None
        backed = case.get("buildup_mc_backed")
        got = rules(case)
        cells = []
        for n in names:
            parts = []
            for r, reference in zip(refs, (mc, norm, backed)):
                if reference is None or got[n] is None:
                    parts.append("-")
                    continue
                q = got[n] / reference
                errors[(r, n)].append(abs(math.log(q)))
                ratios[(r, n)].append(q)
                parts.append(f"{q:.2f}")
            cells.append(" / ".join(parts))
        out.append(f"| {case['shield']} | {case['energy_mev']:g} | {case['total_mfp']:g} | {mc:.3f} "
                   f"({case['buildup_mc_sd']:.3f}) | " + " | ".join(cells) + " |")
        rows.append({"shield": case["shield"], "energy_ev": case["energy_ev"], "total_mfp": case["total_mfp"],
                     "buildup_mc": mc, "buildup_mc_sd": case["buildup_mc_sd"], "buildup_mc_normalised": norm,
                     "buildup_mc_backed": backed, **{n: got[n] for n in names}})
    out += ["", "| rule | reference | cases | mean abs ln(rule/MC) | largest abs ln(rule/MC) | rule/MC range |",
            "|---|---|---|---|---|---|"]
    summary: dict[str, dict[str, float]] = {}
    for n in names:
        for r in refs:
            e, q = errors[(r, n)], ratios[(r, n)]
            if not e:
                continue
            summary[f"{n} {r}"] = {"cases": len(e), "mean_abs_ln": sum(e) / len(e), "max_abs_ln": max(e),
                                   "min_ratio": min(q), "max_ratio": max(q)}
            out.append(f"| {n} | {r} | {len(e)} | {sum(e) / len(e):.3f} | {max(e):.3f} | {min(q):.3f} - {max(q):.3f} |")
    text = "\n".join(out) + "\n"
    print(text)
    OUT_MD.write_text(
        "# Layered build-up rules against OpenMC\n\nWritten by bench/compare_layered_rules.py from "
        "bench/results/openmc_layered.json.\n\n" + text, encoding="utf-8")
    OUT_JSON.write_text(json.dumps({"cases": rows, "summary": summary}, indent=2) + "\n", encoding="utf-8")


if __name__ == "__main__":
    main()
