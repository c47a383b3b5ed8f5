"""Cost of korvane.map_cases on many cheap cases, against a plain loop.

200 cases of the photon dose of Eu-152 (its 100-odd lines, G-P build-up)
through iron, a few milliseconds of work each:
the loop in this process, and map_cases on 2 workers with its default batches
and with one case per task. Each parallel time includes starting the pool of
fresh interpreters (spawn), which is what a caller pays. The ratio to the loop
is the figure of merit; on cases this cheap nothing can beat the loop, the aim
is to stay within a small multiple of it.

    python bench/bench_map_cases.py [--cases 200] [--workers 2] [--repeat 3]
"""
from __future__ import annotations

import argparse
import statistics
import time

import korvane
import korvane_core as kc

IRON = kc.Material({"Fe": 1.0}, 7.874)
EU152 = korvane.nuclide_source("Eu-152", activity_bq=1.0)


def cheap_case(thickness_cm: float) -> float:
    return korvane.photon_dose([kc.Layer(thickness_cm, IRON)], EU152, distance_cm=100).dose


def timed(fn, repeat: int) -> float:
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cases", type=int, default=200)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    cases = [1.0 + 0.01 * i for i in range(args.cases)]
    expected = [cheap_case(t) for t in cases]
    assert korvane.map_cases(cheap_case, cases, max_workers=args.workers) == expected

    loop = timed(lambda: [cheap_case(t) for t in cases], args.repeat)
    rows = [("loop in this process", loop)]
    rows.append(("map_cases, default batches",
                 timed(lambda: korvane.map_cases(cheap_case, cases, max_workers=args.workers), args.repeat)))
    rows.append(("map_cases, chunksize=1",
                 timed(lambda: korvane.map_cases(cheap_case, cases, max_workers=args.workers, chunksize=1),
                       args.repeat)))
    # The pool's fixed cost: one case per worker.
    few = cases[: args.workers]
    rows.append((f"map_cases, {len(few)} cases (pool start)",
                 timed(lambda: korvane.map_cases(cheap_case, few, max_workers=args.workers), args.repeat)))
    print(f"{args.cases} cheap cases, {args.workers} workers, median of {args.repeat}")
    print(f"{'':34} {'time (s)':>9} {'x loop':>8}")
    for name, t in rows:
        print(f"{name:34} {t:9.3f} {t / loop:8.1f}")


if __name__ == "__main__":
    main()
