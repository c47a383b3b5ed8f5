"""Removal-theory neutron dose against OpenMC, before and after calibration.

For D-T (14.1 MeV) and Cf-252 (Watt spectrum, 16 lines) point sources at the
centre of spheres of water, polyethylene and ordinary concrete, three
thicknesses each: korvane.openmc.calibrate runs OpenMC at the three
thicknesses (the planner's default weight windows for the AP dose, planned per
thickness), stores the results and fits the build-up factor over thickness.
The table gives, per thickness, the point-kernel (removal) AP dose over the
OpenMC dose (1/B: how conservative removal theory is), and the calibrated
point kernel over OpenMC two ways: with the fit of all three thicknesses (what
a user gets inside the sweep) and with the fit of the other two (leave-one-out:
what a user gets at a thickness that was not simulated; at the ends of the
sweep an extrapolation).

    python bench/bench_openmc_removal.py                      # all cases
    python bench/bench_openmc_removal.py --media water --sources dt --histories 2e5

Ordinary concrete needs neutron data for calcium, which ../shared/nucdata
holds only as trimmed evaluations NJOY cannot process; its rows say so
(the model's own message) instead of running.
"""

from __future__ import annotations

import warnings

import openmc_common as common
from bench_openmc_ww import cf252_lines

CASES = {"water": [30.0, 60.0, 100.0], "polyethylene": [20.0, 40.0, 60.0], "concrete": [30.0, 60.0, 100.0]}


def main() -> None:
    parser = common.arguments(__doc__.splitlines()[0])
    parser.add_argument("--media", nargs="+", default=list(CASES), choices=list(CASES))
    parser.add_argument("--sources", nargs="+", default=["dt", "cf252"], choices=["dt", "cf252"])
    parser.add_argument("--histories", type=float, default=1e5, help="histories per run")
    parser.add_argument("--batches", type=int, default=20)
    parser.add_argument("--max-seconds", type=float, default=600.0, help="wall-clock limit per run")
    args = parser.parse_args()

    import korvane
    import korvane_core as k
    import korvane.openmc as ko

    common.ensure_library(args, neutron=["H1", "O16", "C12"])
    materials = {"water": k.Material({"H2O": 1.0}, 1.0), "polyethylene": korvane.material("polyethylene"),
                 "concrete": korvane.material("concrete")}
    sources = {"dt": ("D-T 14.1 MeV", k.Source("neutron", 14.1e6)),
               "cf252": ("Cf-252", k.Source("neutron", cf252_lines()))}
    key = "dose-AP-neutron"

    print("| source | medium | t (cm) | removal PK dose (Sv) | OpenMC dose (Sv) | rel. error | PK / OpenMC "
          "| calibrated / OpenMC (fit of all) | calibrated / OpenMC (leave-one-out) |")
    print("|" + " --- |" * 9)
    for src in args.sources:
        label, source = sources[src]
        for medium in args.media:
            material = materials[medium]
            ts = CASES[medium]
            try:
                ko.model([k.Layer(ts[0], material)], source, substitute_isotopes=True)
            except ValueError as exc:
                print(f"| {label} | {medium} | {', '.join(f'{t:g}' for t in ts)} | not run: {exc} ||||||")
                continue
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                cal = ko.calibrate(lambda t, m=material: [k.Layer(t, m)], ts, source,
                                   quantity=k.Quantity.dose("AP"), histories=int(args.histories),
                                   batches=args.batches, threads=args.threads, windows="auto",
                                   substitute_isotopes=True, progress=False, max_seconds=args.max_seconds,
                                   store=(common.workdir(args, f"{src}-{medium}.json") if args.workdir else None))
            for w in caught:
                if issubclass(w.category, (ko.CalibrationWarning, RuntimeWarning)):
                    print(f"  note: {w.message}")
            for s, r in zip(cal.samples, cal.results):
                mc, pk = r.mc[key], r.pk[key]
                rel = r.mc_std_dev[key] / mc
                fitted = cal.buildup(s.thickness_cm, warn=False).value
                print(f"| {label} | {medium} | {s.thickness_cm:g} | {pk:.3e} | {mc:.3e} | {rel:.3f} "
                      f"| {pk / mc:.2f} | {fitted / s.buildup:.3f} | {1 + s.loo_error:.3f}"
                      f"{' (extrapolated)' if s.end else ''} |", flush=True)


if __name__ == "__main__":
    main()
