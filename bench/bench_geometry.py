"""Speed of the geometry model: point-kernel evaluations and a converged tank dose.

Run: python bench/bench_geometry.py [--rounds N]  (korvane importable).

The problem: a water tank 200 x 200 x 150 cm (a box volume source with
self-absorption, 7 photon lines of a mixed-fission-product-like spectrum)
behind a 2.5 cm steel wall and a 30 cm concrete slab, the detector 1 m
beyond the concrete. Figures (medians over rounds, this thread's processor
time, as ratios so that they stay comparable on a shared machine):

- kernel: evaluations (source point x line, through the three bodies, with
  G-P build-up) per second of the model's vectorised integrand on 40,000
  points, against the same integrand written as a plain Python loop (chords
  by hand, math.exp, the G-P formula per line) and against math.hypot;
- tank: the converged dose at rtol 4e-3 and 1e-3 (time, evaluations, the
  reported and the true relative error against a 1e-7 reference);
- memory: the peak of traced allocations (tracemalloc sees numpy's) of a
  1e-6 run, which chunking keeps bounded.
"""
import argparse
import math
import statistics
import time
import tracemalloc

import numpy as np

import korvane
import korvane_core as kc

CLOCK = time.thread_time
LINES = [(0.1e6, 0.08), (0.3e6, 0.10), (0.5e6, 0.18), (0.7e6, 0.30), (1.0e6, 0.16), (1.5e6, 0.12), (2.5e6, 0.06)]
TANK = korvane.Box((0, -100, -75), (200, 100, 75))
STEEL = korvane.Slab("x", 205, 207.5)
CONCRETE = korvane.Slab("x", 220, 250)
DETECTOR = (350.0, 20.0, 10.0)


def model():
    m = korvane.Model()
    m.add_source(TANK, kc.Source("photon", LINES), strength=1e12, material="water")
    m.add_shield(STEEL, "stainless steel 304")
    m.add_shield(CONCRETE, "ordinary concrete")
    return m


def hypot_time(number=200_000):
    t0 = CLOCK()
    for _ in range(number):
        math.hypot(1.0, 2.0)
    return (CLOCK() - t0) / number


def python_loop(points, det, mu, coefw, gp):
    """The same integrand, one point and one line at a time."""
    out = []
    for p in points:
        vx, vy, vz = det[0] - p[0], det[1] - p[1], det[2] - p[2]
        r = math.sqrt(vx * vx + vy * vy + vz * vz)
        dx = vx / r
        # chord in the tank: the point is inside it, exits through x = 200
        # (or a side): the smallest exit parameter over the axes
        t_exit = r
        for k, d in enumerate((dx, vy / r, vz / r)):
            if d > 0:
                t_exit = min(t_exit, (TANK.upper[k] - p[k]) / d)
            elif d < 0:
                t_exit = min(t_exit, (TANK.lower[k] - p[k]) / d)
        chords = (max(t_exit, 0.0), (STEEL.end - STEEL.start) / dx, (CONCRETE.end - CONCRETE.start) / dx)
        row = []
        for line in range(len(coefw)):
            tau = sum(c * mu[j][line] for j, c in enumerate(chords))
            b_, c_, a_, xk, d_, b40, slope = gp[line]
            t2 = math.tanh(-2.0)
            if tau <= 40.0:
                kk = c_ * tau**a_ + d_ * (math.tanh(tau / xk - 2.0) - t2) / (1.0 - t2)
                bf = 1.0 + (b_ - 1.0) * (kk**tau - 1.0) / (kk - 1.0) if abs(kk - 1) > 1e-9 else 1.0 + (b_ - 1.0) * tau
            else:  # the bounded continuation beyond 40 mfp
                bf = b40 * (tau / 40.0) ** slope
            row.append(coefw[line] * math.exp(-tau) * bf / (4 * math.pi * r * r))
        out.append(row)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()
    m = model()
    prepared = m._prepare("effective", "AP", "gp", "ordinary concrete")
    det = np.array(DETECTOR)
    f = prepared.integrand(0, det)
    rng = np.random.default_rng(1)
    lo, hi = np.array(TANK.lower), np.array(TANK.upper)
    points = lo + (hi - lo) * rng.random((40_000, 3))
    n_lines = len(LINES)

    energies, _, mu, coefw = prepared.per_source[0]
    columns = korvane.gp_medium("ordinary concrete").line_coefficients(energies)
    gp = [tuple(float(c[i]) for c in columns) for i in range(len(energies))]
    # mu rows of the columns tank water, steel, concrete (the filler is vacuum)
    mu_rows = [list(mu[0]), list(mu[1]), list(mu[2])]
    py_points = points[:2000].tolist()
    check = np.array(python_loop(py_points[:50], det, mu_rows, list(coefw), gp))
    fast = f(points[:50])[:, :n_lines]
    print(f"plain loop vs model integrand on 50 points: max relative difference "
          f"{np.max(np.abs(check / fast - 1)):.1e} (G-P of one medium, ordinary concrete)")

    rows = []
    for _ in range(args.rounds):
        h = hypot_time()
        t0 = CLOCK()
        f(points)
        t_np = (CLOCK() - t0) / (len(points) * n_lines)
        t0 = CLOCK()
        python_loop(py_points, det, mu_rows, list(coefw), gp)
        t_py = (CLOCK() - t0) / (len(py_points) * n_lines)
        rows.append((t_np, t_py, h))
    t_np = statistics.median(r[0] for r in rows)
    t_py = statistics.median(r[1] for r in rows)
    ratio_h = statistics.median(r[0] / r[2] for r in rows)
    speedup = statistics.median(r[1] / r[0] for r in rows)
    print("\nkernel (source point x line through 3 bodies, G-P build-up)")
    print(f"| evaluations/s | ns per evaluation | x math.hypot | plain Python loop evaluations/s | speed-up |")
    print(f"| {1 / t_np:.3g} | {t_np * 1e9:.0f} | {ratio_h:.2f} | {1 / t_py:.3g} | {speedup:.0f}x |")

    for label, rule in (("gp, the last dense material of each ray", "gp"),
                        ("gp-layered (the default), Broder's rule along each ray", "gp-layered")):
        f_rule = m._prepare("effective", "AP", rule, None).integrand(0, det)
        t_rule = []
        for _ in range(args.rounds):
            t0 = CLOCK()
            f_rule(points)
            t_rule.append((CLOCK() - t0) / (len(points) * n_lines))
        print(f"{label}: {1 / statistics.median(t_rule):.3g} evaluations/s")

    ref = m.dose(DETECTOR, rtol=1e-7)
    print(f"\ntank dose (default build-up rule {ref.buildup}), reference at rtol 1e-7: {ref.dose:.6e} Sv/s ({ref.sources[0].nodes} evaluations, "
          f"reported rel_error {ref.rel_error:.1e})")
    print("| rtol | time s | x math.hypot | evaluations | reported rel_error | true rel error | plain-loop time s (est.) |")
    for rtol in (4e-3, 1e-3):
        times, ratios = [], []
        for _ in range(args.rounds):
            h = hypot_time()
            t0 = CLOCK()
            d = m.dose(DETECTOR, rtol=rtol)
            t = CLOCK() - t0
            times.append(t)
            ratios.append(t / h)
        nodes = d.sources[0].nodes
        true = abs(d.dose / ref.dose - 1)
        print(f"| {rtol:g} | {statistics.median(times):.3f} | {statistics.median(ratios):.3g} | {nodes} | "
              f"{d.rel_error:.1e} | {true:.1e} | {nodes * n_lines * t_py:.2f} |")

    tracemalloc.start()
    d = m.dose(DETECTOR, rtol=1e-6)
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    print(f"\nmemory: rtol 1e-6, {d.sources[0].nodes} evaluations, peak traced allocation {peak / 1e6:.1f} MB")


if __name__ == "__main__":
    main()
