"""The planner's windows against OpenMC's own MAGIC generator, generation cost counted.

Same problems as bench_openmc_ww.py (--problem water: 14.1 MeV neutrons, 100 cm
water; cf-pe: Cf-252 neutrons, 60 cm polyethylene; AP dose at the surface).
Variants, each without and with a neutron energy cut-off (--cutoff-ev, 1 keV):

- analog;
- korvane: korvane.openmc.weight_windows(plan_windows(..., Quantity.dose("AP")))
  with its default (neutrons below 1 keV rouletted); planning costs
  milliseconds and is not counted;
- magic: OpenMC's WeightWindowGenerator as documented (method "magic", one
  generation run, the windows updated after every batch, on the fly), on a
  spherical mesh of --shells equal shells and --groups energy groups; the
  windows it writes (weight_windows.h5) then drive a production run. Its
  figure of merit is shown for the production run alone and with the CPU time
  of the generation run added.

Every production run gets the same wall-clock budget (--seconds;
korvane.openmc.run stops OpenMC cleanly at the limit and keeps the batches
done), so a variant that multiplies tracks simply finishes fewer batches
instead of hanging; the bound on splits per history is korvane.openmc.run's
default (1000). A MAGIC generation run must end on its own (OpenMC writes the
windows only then): --gen-seconds is only a safety limit. The figure of
merit is 1 / (rel^2 * CPU s) of the OpenMC process.

    python bench/bench_openmc_magic.py --seconds 60 --gen-seconds 60
    python bench/bench_openmc_magic.py --problem cf-pe --groups 6

Needs the openmc extra (Python 3.12+) and ../shared (data as bench_openmc_ww.py).
"""

from __future__ import annotations

import math
import shutil
import tempfile
import warnings
from pathlib import Path

import openmc_common as common
from bench_openmc_ww import problem


def main() -> None:
    parser = common.arguments(__doc__.splitlines()[0])
    parser.add_argument("--problem", choices=["water", "cf-pe"], default="water")
    parser.add_argument("--thickness", type=float, default=None)
    parser.add_argument("--seconds", type=float, default=60.0, help="wall-clock budget per production run")
    parser.add_argument("--gen-seconds", type=float, default=900.0,
                        help="wall-clock limit of a MAGIC generation (its windows are written only at its end)")
    parser.add_argument("--gen-histories", type=int, default=1_000, help="histories of a MAGIC generation")
    parser.add_argument("--gen-batches", type=int, default=5)
    parser.add_argument("--shells", type=int, default=20, help="MAGIC mesh: equal spherical shells")
    parser.add_argument("--groups", type=int, default=1, help="MAGIC energy groups (log-spaced from 1e-5 eV)")
    parser.add_argument("--batches", type=int, default=400, help="batches of a production run")
    parser.add_argument("--histories", type=int, default=4_000_000,
                        help="histories a production run would do without the time limit")
    parser.add_argument("--cutoff-ev", type=float, default=1e3)
    parser.add_argument("--cutoffs", nargs="+", default=["none", "cut"], choices=["none", "cut"])
    args = parser.parse_args()

    import numpy as np
    import openmc

    import korvane
    import korvane_core as k
    import korvane.openmc as ko

    common.ensure_library(args, neutron=["H1", "O16", "C12"])
    layers, source, label = problem(args.problem, k, korvane, args.thickness)
    radius = sum(layer.thickness for layer in layers)
    plan = ko.plan_windows(layers, source, k.Quantity.dose("AP"))
    key = "dose-AP-neutron"

    def production(name, windows, cutoff, seed, particles=None):
        particles = particles or args.histories // args.batches
        model = ko.model(layers, source, geometry="AP", particles=particles,
                         batches=max(2, args.histories // particles), seed=seed, substitute_isotopes=True,
                         windows=windows)
        if cutoff:
            model.settings.cutoff = {"energy_neutron": args.cutoff_ev}
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)  # "stopped at max_seconds": expected
            try:
                return ko.run(model, threads=args.threads, cwd=common.workdir(args, name), progress=False,
                              max_seconds=args.seconds)
            except TimeoutError:
                print(f"  {name}: no batch of {particles} histories finished in {args.seconds:g} s")
                return None

    def magic(cutoff, seed):
        model = ko.model(layers, source, geometry="AP", particles=max(1, args.gen_histories // args.gen_batches),
                         batches=args.gen_batches, seed=seed, substitute_isotopes=True)
        if cutoff:
            model.settings.cutoff = {"energy_neutron": args.cutoff_ev}
        mesh = openmc.SphericalMesh(r_grid=np.linspace(0.0, radius, args.shells + 1))
        bounds = np.geomspace(1e-5, 2e7, args.groups + 1)
        model.settings.weight_window_generators = openmc.WeightWindowGenerator(
            mesh, energy_bounds=list(bounds), particle_type="neutron", method="magic",
            max_realizations=args.gen_batches, update_interval=1, on_the_fly=True)
        folder = common.workdir(args, f"magic-gen-{'cut' if cutoff else 'none'}")
        keep = Path(folder) if folder else Path(tempfile.mkdtemp(prefix="korvane-magic-"))
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            gen = ko.run(model, threads=args.threads, cwd=keep, progress=False, max_seconds=args.gen_seconds)
        print(f"  MAGIC generation: {gen.batches} of {args.gen_batches} batches, CPU {gen.cpu_time_s:.1f} s, "
              f"{gen.cpu_time_s / max(gen.histories, 1) * 1e3:.2f} ms per history", flush=True)
        path = keep / "weight_windows.h5"
        windows = openmc.WeightWindowsList.from_hdf5(path) if path.is_file() else None
        if folder is None:
            shutil.rmtree(keep, ignore_errors=True)
        return gen, windows

    rows = []
    for mode in args.cutoffs:
        cutoff = mode == "cut"
        tag = f"cut-off {args.cutoff_ev:g} eV" if cutoff else "no cut-off"
        runs = {}
        runs["analog"] = (production(f"analog-{mode}", None, cutoff, 11), None)
        runs["korvane"] = (production(f"korvane-{mode}", ko.weight_windows(plan), cutoff, 12), None)
        gen, windows = magic(cutoff, 13)
        if windows is None:
            print(f"MAGIC ({tag}): the generation run wrote no windows "
                  f"({gen.batches} of {args.gen_batches} batches in {args.gen_seconds:g} s)")
        else:
            # batches of about a second of CPU at the generation's pace (tracks per history
            # multiply under MAGIC's windows): the time limit then cuts between short batches
            pace = gen.cpu_time_s / max(gen.histories, 1)
            runs["magic"] = (production(f"magic-{mode}", windows, cutoff, 14,
                                        particles=max(10, int(1.0 / pace))), gen)
        for name, (run, gen_run) in runs.items():
            if run is None:
                continue
            rows.append((name, tag, run, gen_run))
            print(f"  {name:8s} {tag:18s} batches {run.batches}, {run.histories} histories, "
                  f"CPU {run.cpu_time_s:.1f} s, {key} {run.values[key]:.4e} "
                  f"rel {run.std_devs[key] / run.values[key]:.3f}", flush=True)

    print()
    print(f"{label}, AP dose at the outer surface; 1 OpenMP thread, {args.seconds:g} s wall per run; "
          f"MAGIC: {args.shells} shells, {args.groups} group(s), generation {args.gen_histories} histories "
          f"in {args.gen_batches} batches")
    print("| variant | cut-off | histories | CPU (s) | CPU per history (ms) | dose (Sv per neutron) | rel. error "
          "| FOM (CPU) | / analog | generation CPU (s) | FOM with generation | / analog |")
    print("|" + " --- |" * 12)
    base: dict[str, float] = {}
    for name, tag, run, gen_run in rows:
        mean, sd = run.values[key], run.std_devs[key]
        rel = sd / mean if mean > 0 else math.inf
        fom = 1.0 / (rel * rel * run.cpu_time_s) if math.isfinite(rel) else 0.0
        if name == "analog":
            base[tag] = fom
        gen_cpu = gen_run.cpu_time_s if gen_run is not None else 0.0
        fom_all = 1.0 / (rel * rel * (run.cpu_time_s + gen_cpu)) if math.isfinite(rel) else 0.0
        ref = base.get(tag, math.nan)
        print(f"| {name} | {tag} | {run.histories} | {run.cpu_time_s:.1f} "
              f"| {1e3 * run.cpu_time_s / max(run.histories, 1):.3f} | {mean:.4e} | {rel:.4f} "
              f"| {fom:.3g} | {fom / ref:.2f} | {gen_cpu:.1f} | {fom_all:.3g} | {fom_all / ref:.2f} |")


if __name__ == "__main__":
    main()
