"""Weight windows that pay: analog OpenMC against OpenMC with the planner's windows.

Two problems (--problem): "water", 14.1 MeV neutrons at the centre of a 100 cm
water sphere; "cf-pe", a Cf-252 fission spectrum (Watt, 16 equiprobable lines)
in a 60 cm polyethylene sphere. The tally is the ICRP-116 AP dose at the outer
surface. korvane.openmc.plan_windows plans the windows for that quantity,
korvane.openmc.weight_windows hands them to OpenMC. Each variant runs in
several rounds (one seed per round, variants interleaved so that they share the
machine's load alike), sized from a short pilot so that all variants get about
the same time. The figure of merit is 1 / (rel^2 * T) with T the CPU time of
the OpenMC processes (RunResult.cpu_time_s, less sensitive to other load on the
machine than wall time); OpenMC's own transport time and the wall time are
shown too.

    python bench/bench_openmc_ww.py                       # water: analog, default windows, plan as is
    python bench/bench_openmc_ww.py --problem cf-pe --rounds 3 --seconds 20
    python bench/bench_openmc_ww.py --variants analog default planner-slow:10 analog-cutoff

Variants: analog; default (korvane.openmc.weight_windows(plan) with nothing
else: for a dose quantity neutrons below 1 keV are rouletted); plan-as-is
(slow_ev=None: the plan's windows for all energies); planner-slow:F (slow cut
at --slow-ev with slow_factor F); analog-cutoff (analog with neutrons killed
below --slow-ev: shows how much of the time slow neutrons take; it changes the
answer by their small share of the dose); planner-cutoff (the plan as is with
that cut-off).

Needs the openmc extra (Python 3.12+) and ../shared; builds H1, O16 and C12
neutron data into --data on first use (H2, O17, O18 and C13 have no complete
evaluation there and are folded into H1, O16 and C12).
"""

from __future__ import annotations

import math

import openmc_common as common

VARIANTS = ("analog", "default", "plan-as-is", "planner-slow", "analog-cutoff", "planner-cutoff")


def cf252_lines(n: int = 16, a_ev: float = 1.025e6, b_per_ev: float = 2.926e-6):
    """Watt spectrum of Cf-252 spontaneous fission as n equiprobable lines (bin means)."""
    import numpy as np

    e = np.linspace(1e3, 20e6, 400_001)
    f = np.exp(-e / a_ev) * np.sinh(np.sqrt(b_per_ev * e))
    cdf = np.cumsum(f)
    cdf /= cdf[-1]
    edges = np.interp(np.linspace(0.0, 1.0, n + 1), cdf, e)
    lines = []
    for lo, hi in zip(edges[:-1], edges[1:]):
        m = (e >= lo) & (e < hi)
        lines.append((float((e[m] * f[m]).sum() / f[m].sum()), 1.0 / n))
    return lines


def problem(name, k, korvane, thickness):
    """(layers, source, label) of a benchmark problem."""
    if name == "water":
        t = thickness or 100.0
        return ([k.Layer(t, k.Material({"H2O": 1.0}, 1.0))], k.Source("neutron", 14.1e6),
                f"14.1 MeV neutrons, {t:g} cm water")
    if name == "cf-pe":
        t = thickness or 60.0
        return ([k.Layer(t, korvane.material("polyethylene"))], k.Source("neutron", cf252_lines()),
                f"Cf-252 neutrons (Watt, 16 lines), {t:g} cm polyethylene")
    raise ValueError(name)


def build_variant(name, ko, plan, args):
    """(windows, settings tweak) of one variant."""
    if name == "analog":
        return None, None
    cutoff = lambda s: setattr(s, "cutoff", {"energy_neutron": args.slow_ev})  # noqa: E731
    if name == "analog-cutoff":
        return None, cutoff
    if name == "default":
        return ko.weight_windows(plan), None
    if name == "plan-as-is":
        return ko.weight_windows(plan, slow_ev=None), None
    if name == "planner-cutoff":
        return ko.weight_windows(plan, slow_ev=None), cutoff
    if name.startswith("planner-slow"):
        factor = name.partition(":")[2]
        options = {"slow_factor": float(factor)} if factor else {}
        return ko.weight_windows(plan, slow_ev=args.slow_ev, **options), None
    raise ValueError(name)


def run_once(ko, layers, source, windows, tweak, histories, batches, seed, args, tag):
    model = ko.model(layers, source, geometry="AP", particles=max(1, int(histories) // batches),
                     batches=batches, seed=seed, substitute_isotopes=True, windows=windows)
    if tweak is not None:
        tweak(model.settings)
    run = ko.run(model, threads=args.threads, cwd=common.workdir(args, tag), progress=False)
    return run, run.cpu_time_s


def main() -> None:
    parser = common.arguments(__doc__.splitlines()[0])
    parser.add_argument("--problem", choices=["water", "cf-pe"], default="water")
    parser.add_argument("--thickness", type=float, default=None,
                        help="shield thickness, cm (default 100 for water, 60 for cf-pe)")
    parser.add_argument("--variants", nargs="+", default=["analog", "default", "plan-as-is"],
                        help=f"any of {', '.join(VARIANTS)}; planner-slow:F sets slow_factor F")
    parser.add_argument("--rounds", type=int, default=4)
    parser.add_argument("--seconds", type=float, default=30.0, help="CPU time per variant per round")
    parser.add_argument("--analog-seconds", type=float, default=None,
                        help="CPU time per round of the analog variants (default --seconds)")
    parser.add_argument("--batches", type=int, default=20, help="batches per run")
    parser.add_argument("--slow-ev", type=float, default=1e3, help="energy below which neutrons count as slow")
    parser.add_argument("--log-ratio", type=float, default=1.0, help="planner log_ratio_per_bin")
    parser.add_argument("--min-width", type=float, default=0.5, help="planner min_bin_width_cm")
    args = parser.parse_args()

    import korvane
    import korvane_core as k
    import korvane.openmc as ko

    common.ensure_library(args, neutron=["H1", "O16", "C12"])
    layers, source, label = problem(args.problem, k, korvane, args.thickness)
    plan = ko.plan_windows(layers, source, k.Quantity.dose("AP"), "neutron", args.log_ratio, args.min_width)
    if plan is None:
        raise SystemExit("the planner found the shield too thin for windows")
    print(f"{plan.plan!r}")
    print("  radial edges (cm):", " ".join(f"{r:.2f}" for r in plan.r_grid))
    print("  energy bounds (eV):", " ".join(f"{e:.4g}" for e in plan.energy_bounds))
    print("  lower bounds:", " ".join(f"{v:.4g}" for v in plan.lower_bounds[0]))
    pk = k.calculate_dose(layers, source, "AP")
    print(f"  point-kernel AP dose (removal, no build-up): {pk.dose:.4e} Sv per source neutron")

    setups = {name: build_variant(name, ko, plan, args) for name in args.variants}
    # Pilot: time per history of each variant, to size the rounds alike.
    pace = {}
    for name, (ww, tweak) in setups.items():
        n = 4000 if ww is None else 1000
        run, _ = run_once(ko, layers, source, ww, tweak, n, 2, 1000, args, f"pilot-{name}")
        # CPU per history without start-up (reading data): the CPU time in the
        # share of the process's wall time that OpenMC spent transporting
        pace[name] = run.cpu_time_s * (run.transport_time_s / run.wall_time_s) / run.histories
    budget = {name: args.analog_seconds if name.startswith("analog") and args.analog_seconds else args.seconds
              for name in setups}
    histories = {name: max(args.batches, round(budget[name] / pace[name], -2)) for name in setups}
    print("histories per round:", ", ".join(f"{n} {histories[n]:.0f}" for n in setups))

    acc = {name: {"mean": [], "var": [], "t": 0.0, "cpu": 0.0, "wall": 0.0, "n": 0} for name in setups}
    for r in range(1, args.rounds + 1):
        for name, (ww, tweak) in setups.items():
            run, cpu = run_once(ko, layers, source, ww, tweak, histories[name], args.batches, r,
                                args, f"{name}-{r}")
            a = acc[name]
            a["mean"].append(run.values["dose-AP-neutron"])
            a["var"].append(run.std_devs["dose-AP-neutron"] ** 2)
            a["t"] += run.transport_time_s
            a["cpu"] += cpu
            a["wall"] += run.wall_time_s
            a["n"] += run.histories
            print(f"  round {r} {name:22s} dose {run.values['dose-AP-neutron']:.4e} "
                  f"rel {run.std_devs['dose-AP-neutron'] / run.values['dose-AP-neutron']:.3f} "
                  f"cpu {cpu:.1f} s, wall {run.wall_time_s:.1f} s", flush=True)

    print()
    print(f"{label}, AP dose at the outer surface; "
          f"{args.rounds} rounds x {args.batches} batches, 1 OpenMP thread")
    print("| variant | histories | CPU (s) | wall (s) | transport (s) | dose (Sv per neutron) | rel. error "
          "| vs first (σ) | FOM (CPU) | FOM / first | FOM (transport) / first |")
    print("|" + " --- |" * 11)
    base = None
    for name, a in acc.items():
        kk = len(a["mean"])
        mean = sum(a["mean"]) / kk
        sd = math.sqrt(sum(a["var"])) / kk
        rel = sd / mean
        fom_t, fom_c = 1.0 / (rel * rel * a["t"]), 1.0 / (rel * rel * a["cpu"])
        if base is None:
            base = (fom_t, fom_c, mean, sd)
        z = (mean - base[2]) / math.hypot(sd, base[3]) if name != next(iter(acc)) else 0.0
        print(f"| {name} | {a['n']} | {a['cpu']:.1f} | {a['wall']:.1f} | {a['t']:.1f} | {mean:.4e} "
              f"| {rel:.4f} | {z:+.1f} | {fom_c:.2f} | {fom_c / base[1]:.1f} | {fom_t / base[0]:.1f} |")


if __name__ == "__main__":
    main()
