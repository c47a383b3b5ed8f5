"""Cost of korvane.map_cases against a plain loop, on cheap and costly cases.

A cheap case is the photon dose of Eu-152 (its 100-odd lines, G-P build-up)
through iron, a fraction of a millisecond of work; a costly case runs 300 to
1200 of them (0.1-0.4 s, uneven on purpose). Each sweep is timed as a loop in
this process and through map_cases on 2 workers, with its default batches and
with one case per task. Every parallel time includes starting the pool, which
is what a caller pays; the first call in a fresh interpreter (which also
starts the pool's machinery) is timed on its own, in a child process. The
ratio to the loop of the same run is the figure of merit: on cheap cases the
aim is to stay near the loop, on costly ones to divide it by the workers.

    python bench/bench_map_cases.py [--cases 20 200 2000] [--costly 8] [--workers 2] [--repeat 5]
"""
from __future__ import annotations

import argparse
import statistics
import subprocess
import sys
import time

import korvane
import korvane_core as kc

IRON = kc.Material({"Fe": 1.0}, 7.874)
EU152 = korvane.nuclide_source("Eu-152", activity_bq=1.0)


def cheap_case(thickness_cm: float) -> float:
    return korvane.photon_dose([kc.Layer(thickness_cm, IRON)], EU152, distance_cm=100).dose


def costly_case(i: int) -> float:
    return sum(cheap_case(1.0 + 1e-4 * j) for j in range(300 * (1 + i % 4)))


def timed(fn, repeat: int) -> float:
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def first_call(cases: int, workers: int) -> None:
    """In a fresh interpreter: one map_cases call, then the loop (warm)."""
    thicknesses = [1.0 + 0.01 * i for i in range(cases)]
    start = time.perf_counter()
    korvane.map_cases(cheap_case, thicknesses, max_workers=workers)
    call = time.perf_counter() - start
    [cheap_case(t) for t in thicknesses]
    start = time.perf_counter()
    [cheap_case(t) for t in thicknesses]
    print(call, time.perf_counter() - start)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cases", type=int, nargs="+", default=[20, 200, 2000])
    parser.add_argument("--costly", type=int, default=8)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--first-call", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.first_call:
        first_call(args.first_call, args.workers)
        return
    w = args.workers
    print(f"map_cases on {w} workers against a loop in this process, median of {args.repeat}")
    print(f"{'':44} {'time (s)':>9} {'x loop':>8}")

    def row(name: str, t: float, loop: float) -> None:
        print(f"{name:44} {t:9.3f} {t / loop:8.2f}")

    sweeps = [(f"{n} cheap cases", cheap_case, [1.0 + 0.01 * i for i in range(n)]) for n in args.cases]
    sweeps.append((f"{args.costly} costly cases (0.1-0.4 s)", costly_case, list(range(args.costly))))
    for title, fn, cases in sweeps:
        expected = [fn(c) for c in cases]  # also fills this process's caches
        assert korvane.map_cases(fn, cases, max_workers=w) == expected
        loop = timed(lambda: [fn(c) for c in cases], args.repeat)
        print(title)
        row("  loop", loop, loop)
        row("  map_cases", timed(lambda: korvane.map_cases(fn, cases, max_workers=w), args.repeat), loop)
        row("  map_cases, chunksize=1",
            timed(lambda: korvane.map_cases(fn, cases, max_workers=w, chunksize=1), args.repeat), loop)
    few = [1.0 + 0.01 * i for i in range(w)]
    loop = timed(lambda: [cheap_case(t) for t in few], args.repeat)
    print(f"pool start: {w} cheap cases")
    row("  map_cases", timed(lambda: korvane.map_cases(cheap_case, few, max_workers=w), args.repeat), loop)
    n = 200 if 200 in args.cases else args.cases[0]
    firsts = []
    for _ in range(args.repeat):
        out = subprocess.run([sys.executable, __file__, "--first-call", str(n), "--workers", str(w)],
                             check=True, capture_output=True, text=True).stdout.split()
        firsts.append((float(out[0]), float(out[1])))
    call, loop = statistics.median(c for c, _ in firsts), statistics.median(lp for _, lp in firsts)
    print(f"first call in a fresh interpreter: {n} cheap cases")
    row("  map_cases (loop: the same child, warm)", call, loop)


if __name__ == "__main__":
    main()
