"""Secondary-photon dose of the point kernel against coupled neutron-photon OpenMC runs.

A neutron point source (D-T 14.1 MeV or Cf-252, Watt spectrum in 16 lines) at
the centre of a shield; OpenMC transports the neutrons and the photons they
make (korvane.openmc.model(..., secondary_photons=True)) and tallies the AP
neutron dose and the AP photon dose at the outer surface. The point kernel is
korvane_core.calculate_secondary_photon_dose (removal neutron dose; secondary
photons made at each layer's mid-radius and attenuated with build-up to the
surface). The neutron weight windows are the planner's plan mapped as it is
(slow_ev=None): rouletting slow neutrons, right for a neutron dose, would
starve the capture photons. Photons are transported analog.

    python bench/bench_openmc_secondary.py
    python bench/bench_openmc_secondary.py --cases water-50 water-100 --histories 1e5

Cases: water-50, water-100 (cm of water), iron-water (10 cm iron, then 50 cm
water). Ordinary concrete needs calcium data that ../shared/nucdata cannot
supply (see bench_openmc_removal.py). Iron: ../shared/nucdata has no usable
Fe56 evaluation; with substitute_isotopes it is folded into Fe54, whose
capture photons (up to 9.3 MeV) differ from Fe56's (7.6 MeV): the iron case
carries that approximation on the OpenMC side.
"""

from __future__ import annotations

import warnings

import openmc_common as common
from bench_openmc_ww import cf252_lines


def secondary_pk(k, layers, source):
    """calculate_secondary_photon_dose of a source, line by line for a spectrum
    (the function takes one energy), weighted by the line intensities."""
    from types import SimpleNamespace

    energy = source.energy
    lines = [(energy, 1.0)] if isinstance(energy, float) else list(energy)
    total = sum(w for _, w in lines)
    neutron = photon = 0.0
    for e, w in lines:
        r = k.calculate_secondary_photon_dose(layers, k.Source("neutron", e), "AP")
        neutron += w / total * r.neutron_dose
        photon += w / total * r.secondary_photon_dose
    return SimpleNamespace(neutron_dose=neutron, secondary_photon_dose=photon)


def main() -> None:
    parser = common.arguments(__doc__.splitlines()[0])
    parser.add_argument("--cases", nargs="+", default=["water-50", "water-100", "iron-water"],
                        choices=["water-50", "water-100", "iron-water"])
    parser.add_argument("--sources", nargs="+", default=["dt", "cf252"], choices=["dt", "cf252"])
    parser.add_argument("--histories", type=float, default=5e4)
    parser.add_argument("--batches", type=int, default=20)
    parser.add_argument("--max-seconds", type=float, default=600.0)
    parser.add_argument("--calibrate", type=float, nargs="*", default=None, metavar="CM",
                        help="instead: calibrate the neutron kernel to the total dose over these water "
                             "thicknesses (korvane.openmc.calibrate, quantity dose-AP-total)")
    args = parser.parse_args()

    import korvane
    import korvane_core as k
    import korvane.openmc as ko

    common.ensure_library(args, photon=["H", "O", "Fe"], neutron=["H1", "O16", "Fe54", "Fe57", "Fe58"])
    water = k.Material({"H2O": 1.0}, 1.0)
    iron = korvane.material("iron")
    cases = {"water-50": [k.Layer(50.0, water)], "water-100": [k.Layer(100.0, water)],
             "iron-water": [k.Layer(10.0, iron), k.Layer(50.0, water)]}
    sources = {"dt": ("D-T 14.1 MeV", k.Source("neutron", 14.1e6)),
               "cf252": ("Cf-252", k.Source("neutron", cf252_lines()))}

    if args.calibrate is not None:
        calibrate_total(args, k, ko, water, sources)
        return

    print("| source | shield | neutron dose PK (Sv) | OpenMC | PK / OpenMC | secondary-photon dose PK (Sv) "
          "| OpenMC | PK / OpenMC | photon / neutron dose, OpenMC | CPU (s) |")
    print("|" + " --- |" * 10)
    for src in args.sources:
        label, source = sources[src]
        for case in args.cases:
            layers = cases[case]
            pk = secondary_pk(k, layers, source)
            plan = ko.plan_windows(layers, source, k.Quantity.dose("AP"))
            windows = ko.weight_windows(plan, slow_ev=None) if plan is not None else None
            model = ko.model(layers, source, particles=int(args.histories) // args.batches,
                             batches=args.batches, substitute_isotopes=True, secondary_photons=True,
                             windows=windows)
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", RuntimeWarning)
                run = ko.run(model, threads=args.threads, progress=False, max_seconds=args.max_seconds,
                             cwd=common.workdir(args, f"{src}-{case}"))
            n, dn = run.values["dose-AP-neutron"], run.std_devs["dose-AP-neutron"]
            g, dg = run.values["dose-AP-photon"], run.std_devs["dose-AP-photon"]
            print(f"| {label} | {case} | {pk.neutron_dose:.3e} | {n:.3e} ± {100 * dn / n:.1f} % "
                  f"| {pk.neutron_dose / n:.2f} | {pk.secondary_photon_dose:.3e} "
                  f"| {g:.3e} ± {100 * dg / g:.1f} % | {pk.secondary_photon_dose / g:.2f} | {g / n:.2f} "
                  f"| {run.cpu_time_s:.1f}{' (stopped early)' if run.stopped_early else ''} |", flush=True)


def calibrate_total(args, k, ko, water, sources):
    """The point kernel calibrated to the neutron + secondary-photon dose over a sweep."""
    ts = args.calibrate or [50.0, 75.0, 100.0]
    print("| source | water (cm) | PK total (Sv) | OpenMC total (Sv) | PK / OpenMC | calibrated / OpenMC "
          "(fit of all) | calibrated / OpenMC (leave-one-out) |")
    print("|" + " --- |" * 7)
    for src in args.sources:
        label, source = sources[src]
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            cal = ko.calibrate(lambda t: [k.Layer(t, water)], ts, source, quantity="dose-AP-total",
                               histories=int(args.histories), batches=args.batches, threads=args.threads,
                               windows="auto", substitute_isotopes=True, progress=False,
                               max_seconds=args.max_seconds)
        for s, r in zip(cal.samples, cal.results):
            pk = secondary_pk(k, [k.Layer(s.thickness_cm, water)], source)
            pk_total = pk.neutron_dose + pk.secondary_photon_dose
            mc = r.mc["dose-AP-total"]
            fitted = cal.buildup(s.thickness_cm, warn=False).value
            print(f"| {label} | {s.thickness_cm:g} | {pk_total:.3e} | {mc:.3e} ± {100 * s.rel_std_dev:.1f} % "
                  f"| {pk_total / mc:.2f} | {fitted / s.buildup:.3f} | {1 + s.loo_error:.3f}"
                  f"{' (extrapolated)' if s.end else ''} |", flush=True)


if __name__ == "__main__":
    main()
