"""Cost of the point-kernel entry functions, against a trivial built-in call.

Run: python bench/bench_calc.py   (with korvane_core importable)
Figures: per-call time of calculate_dose for a 3-layer shield (concrete,
iron, lead) at one energy, and per-line time for a 100-line spectrum, each
also as a ratio to math.hypot(1.0, 2.0) timed in the same run.
"""
import math
import timeit

import korvane_core as kc

concrete = kc.Material(
    {"H": 0.0221, "C": 0.0025, "O": 0.5749, "Na": 0.0152, "Mg": 0.0013, "Al": 0.0200,
     "Si": 0.3046, "K": 0.0100, "Ca": 0.0430, "Fe": 0.0064},
    2.3,
)
iron = kc.Material({"Fe": 1.0}, 7.874)
lead = kc.Material({"Pb": 1.0}, 11.35)
layers = [kc.Layer(30.0, concrete), kc.Layer(10.0, iron), kc.Layer(5.0, lead)]
mono = kc.Source("photon", 662e3)
spectrum = kc.Source("photon", [(1e5 + 2e4 * i, 1.0) for i in range(100)])
neutron = kc.Source("neutron", 2e6)


def best(stmt, number, repeat=7):
    return min(timeit.repeat(stmt, number=number, repeat=repeat)) / number


def main():
    h = best(lambda: math.hypot(1.0, 2.0), 200000)
    d = best(lambda: kc.calculate_dose(layers, mono, "AP"), 20000)
    n = best(lambda: kc.calculate_dose(layers, neutron, "AP"), 20000)
    s = best(lambda: kc.calculate_dose(layers, spectrum, "AP"), 500)
    print(f"math.hypot(1.0, 2.0)                   {h * 1e9:9.1f} ns")
    print(f"calculate_dose, photon, 3 layers       {d * 1e9:9.1f} ns  = {d / h:6.1f} x hypot")
    print(f"calculate_dose, neutron, 3 layers      {n * 1e9:9.1f} ns  = {n / h:6.1f} x hypot")
    print(f"calculate_dose, 100-line spectrum      {s * 1e6:9.1f} us  = {s / 100 / h:6.1f} x hypot per line")


if __name__ == "__main__":
    main()
