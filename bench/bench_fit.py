"""Python-level cost of BuildupFit: building a fit from points and
BuildupResult objects, and one interpolate() query.

Run with pytest-benchmark from the repository root:
    python -m pytest bench/bench_fit.py --benchmark-only
or without it, as a plain script (timeit):
    python bench/bench_fit.py
"""

import math
import timeit
import warnings

from korvane_core import BuildupFit, BuildupResult

NEUTRON, COUPLED, TOTAL = "dose-AP-neutron", "dose-AP-coupled-photon", "dose-AP-total"


def _result(values):
    r = BuildupResult()
    r.buildup = dict(values)
    r.pk = {key: 1.0 for key in values}
    r.mc_std_dev = {key: 0.02 * v for key, v in values.items()}
    return r


def one_axis_inputs():
    """20 thicknesses, three quantities: Shin-Ishii neutron, power-saturator
    coupled photon and their total (evaluated as the sum, not fitted)."""
    ts = [1.0 + i for i in range(20)]
    points = [{"t": t} for t in ts]
    results = []
    for t in ts:
        n = 1.6 * math.exp(0.08 * t) - 0.6 * math.exp(-0.15 * t)
        c = 0.05 * t ** 1.2 * (1 - math.exp(-t))
        results.append(_result({NEUTRON: n, COUPLED: c, TOTAL: n + c}))
    return points, results


def two_axis_inputs():
    """50 points on two thickness axes, one quantity: a thin-plate spline."""
    points = [{"t1": 1.0 + (i % 10), "t2": 2.0 + 1.5 * (i // 10)} for i in range(50)]
    results = [_result({NEUTRON: math.exp(0.05 * p["t1"] + 0.03 * p["t2"])}) for p in points]
    return points, results


def test_build_one_axis_three_quantities(benchmark):
    points, results = one_axis_inputs()
    fit = benchmark(BuildupFit, points, results)
    assert fit.available_quantities == [COUPLED, NEUTRON, TOTAL]


def test_build_two_axis_spline_50(benchmark):
    points, results = two_axis_inputs()
    benchmark(BuildupFit, points, results)


def test_interpolate_one_axis(benchmark):
    fit = BuildupFit(*one_axis_inputs())
    benchmark(fit.interpolate, NEUTRON, t=7.5)


def test_interpolate_one_axis_total(benchmark):
    fit = BuildupFit(*one_axis_inputs())
    benchmark(fit.interpolate, TOTAL, t=7.5)


def test_interpolate_two_axis_spline(benchmark):
    fit = BuildupFit(*two_axis_inputs())
    benchmark(fit.interpolate, t1=4.5, t2=5.0)


def test_interpolate_extrapolated_no_warning(benchmark):
    fit = BuildupFit(*one_axis_inputs())
    benchmark(fit.interpolate, NEUTRON, False, t=30.0)


if __name__ == "__main__":
    one = BuildupFit(*one_axis_inputs())
    two = BuildupFit(*two_axis_inputs())
    cases = [
        ("BuildupFit 1 axis, 20 points, 3 quantities", lambda: BuildupFit(*one_axis_inputs()), 2, 15),
        ("BuildupFit 2 axes, 50 points (spline)", lambda: BuildupFit(*two_axis_inputs()), 20, 15),
        ("interpolate 1 axis (Shin-Ishii)", lambda: one.interpolate(NEUTRON, t=7.5), 20000, 31),
        ("interpolate 1 axis (total = sum)", lambda: one.interpolate(TOTAL, t=7.5), 20000, 31),
        ("interpolate 2 axes (spline, 50 centres)", lambda: two.interpolate(t1=4.5, t2=5.0), 20000, 31),
        ("interpolate extrapolated, warn=False", lambda: one.interpolate(NEUTRON, False, t=30.0), 20000, 31),
    ]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        cases.append(("interpolate extrapolated, warning issued",
                      lambda: one.interpolate(NEUTRON, t=30.0), 5000, 31))
        # Many short runs, best kept: the least disturbed by other load.
        for name, fn, n, repeat in cases:
            best = min(timeit.repeat(fn, number=n, repeat=repeat)) / n
            unit, scale = ("ms", 1e3) if best >= 1e-3 else ("us", 1e6) if best >= 1e-5 else ("ns", 1e9)
            print(f"{name:45s} {best * scale:10.1f} {unit}/call")
