"""Fixed costs and scaling of the core's dose routines, against math.hypot.

Run: python bench/bench_speed.py [--rounds N] [--wall] [SECTION ...]
(with korvane_core importable; SECTION is any of scan, dose, secondary,
layers, import; all of them by default).

Each figure is the median over rounds (processor time of this thread; wall
time with --wall) of the ratio to math.hypot(1.0, 2.0) timed in the same
round, or a time where the goal is a time:
- scan: calculate_dose per line of photon spectra of 1 to 100,000 distinct
  lines (20 keV to 10 MeV, evenly spaced in log energy) through 30 cm
  concrete + 10 cm iron + 5 cm lead; the per-line cost should fall as the
  spectrum grows, with no step;
- dose: calculate_dose at 1.25 MeV through 50 cm concrete + 5 cm iron +
  5 cm lead, per call;
- secondary: calculate_secondary_photon_dose at 14.1 MeV through 30 cm water
  + 50 cm concrete + 10 cm stainless steel (Fe, Cr, Ni, Mn), per call;
- layers: calculate_secondary_photon_dose at 14.1 MeV through 200, 400 and
  1000 layers of 0.1 cm, each of its own material (one call each: the cost
  past the per-call memo budget);
- import: `import korvane` in a fresh interpreter, the median of five.
"""
import argparse
import math
import statistics
import subprocess
import sys
import time

import korvane_core as kc

CLOCK = time.thread_time

CONCRETE = {"H": 0.0221, "C": 0.0025, "O": 0.5749, "Na": 0.0152, "Mg": 0.0013, "Al": 0.0200,
            "Si": 0.3046, "K": 0.0100, "Ca": 0.0430, "Fe": 0.0064}
concrete = kc.Material(CONCRETE, 2.3)
iron = kc.Material({"Fe": 1.0}, 7.874)
lead = kc.Material({"Pb": 1.0}, 11.35)
water = kc.Material({"H2O": 1.0}, 1.0)
stainless = kc.Material({"Fe": 0.695, "Cr": 0.19, "Ni": 0.095, "Mn": 0.02}, 7.93)


def per_call(fn, number):
    t0 = CLOCK()
    for _ in range(number):
        fn()
    return (CLOCK() - t0) / number


def hypot():
    return math.hypot(1.0, 2.0)


def ratio(fn, number, rounds, per=1):
    """Median per-call time (s, divided by `per`) and median ratio to hypot."""
    times, ratios = [], []
    for _ in range(rounds):
        h = per_call(hypot, 200_000)
        t = per_call(fn, number) / per
        times.append(t)
        ratios.append(t / h)
    return statistics.median(times), statistics.median(ratios)


def spectrum(n):
    if n == 1:
        return kc.Source("photon", [(1.25e6, 1.0)])
    return kc.Source("photon", [(2e4 * 500.0 ** (i / (n - 1)), 1.0) for i in range(n)])


def scan(rounds):
    layers = [kc.Layer(30.0, concrete), kc.Layer(10.0, iron), kc.Layer(5.0, lead)]
    print("calculate_dose per line, 30 cm concrete + 10 cm iron + 5 cm lead, AP")
    print(f"{'lines':>8s} {'per call':>12s} {'per line':>10s} {'x hypot/line':>13s}")
    for n in (1, 2, 4, 8, 16, 24, 31, 32, 48, 64, 100, 300, 1000, 3000, 10_000, 30_000, 100_000):
        src = spectrum(n)
        number = max(1, 30_000 // n)
        t, q = ratio(lambda: kc.calculate_dose(layers, src, "AP"), number, rounds, per=n)
        print(f"{n:8d} {t * n * 1e6:10.2f}us {t * 1e9:8.1f}ns {q:13.2f}")


def dose(rounds):
    layers = [kc.Layer(50.0, concrete), kc.Layer(5.0, iron), kc.Layer(5.0, lead)]
    src = kc.Source("photon", 1.25e6)
    t, q = ratio(lambda: kc.calculate_dose(layers, src, "AP"), 20_000, rounds)
    print(f"calculate_dose 1.25 MeV, 50 cm concrete + 5 cm iron + 5 cm lead: {t * 1e9:8.1f} ns = {q:6.1f} x hypot")


def secondary(rounds):
    layers = [kc.Layer(30.0, water), kc.Layer(50.0, concrete), kc.Layer(10.0, stainless)]
    src = kc.Source("neutron", 14.1e6)
    t, q = ratio(lambda: kc.calculate_secondary_photon_dose(layers, src, "AP"), 20, rounds)
    print(f"calculate_secondary_photon_dose 14.1 MeV, water/concrete/stainless: {t * 1e3:7.3f} ms "
          f"= {q:8.0f} x hypot")


def layers_scan(rounds):
    src = kc.Source("neutron", 14.1e6)
    print("calculate_secondary_photon_dose 14.1 MeV, layers of 0.1 cm, each of its own material (one call)")
    for n in (200, 400, 1000):
        # Distinct compositions: concrete and iron mixed in shares that differ per layer.
        mats = [kc.Material({**{k: v * (1 - f) for k, v in CONCRETE.items()}, "Fe": 0.0064 * (1 - f) + f},
                            2.3 + 5.5 * f)
                for f in (0.001 + 0.998 * i / n for i in range(n))]
        stack = [kc.Layer(0.1, m) for m in mats]
        times = []
        for _ in range(rounds if n < 1000 else 1):
            t0 = CLOCK()
            r = kc.calculate_secondary_photon_dose(stack, src, "AP")
            times.append(CLOCK() - t0)
        print(f"{n:6d} layers: {statistics.median(times):8.3f} s   (secondary photon dose {r.secondary_photon_dose:.6e})")


def import_time(rounds):
    code = "import time; t = time.perf_counter(); import korvane; print(time.perf_counter() - t)"
    times = []
    for _ in range(5):
        out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True).stdout
        times.append(float(out))
    print(f"import korvane: {statistics.median(times) * 1e3:.1f} ms (median of 5 fresh interpreters)")


SECTIONS = {"scan": scan, "dose": dose, "secondary": secondary, "layers": layers_scan, "import": import_time}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("sections", nargs="*", choices=[*SECTIONS, []], default=[])
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--wall", action="store_true", help="time by the wall clock instead of processor time")
    a = p.parse_args()
    if a.wall:
        global CLOCK
        CLOCK = time.perf_counter
    h, _ = ratio(hypot, 200_000, a.rounds)
    print(f"math.hypot(1.0, 2.0): {h * 1e9:.1f} ns")
    for name in a.sections or SECTIONS:
        SECTIONS[name](a.rounds)


if __name__ == "__main__":
    main()
