"""Speed of korvane.photon_dose with G-P build-up and of the vectorised
korvane.gp_buildup, as ratios to math.hypot measured in the same run.

    python bench/bench_photon_dose.py [--json FILE]

Cases:
- one line: 662 keV behind 5 cm of lead, detector at 2 m (a void layer out to
  it), default build-up rule; and the same with buildup="gp";
- per additional line: a 10-line spectrum (0.5 to 1.4 MeV) in the same stack,
  (t10 - t1) / 9;
- the same two with new Layer objects built in every call ("fresh", as in a
  thickness sweep): photon_dose caches what it derives from a stack by the
  identity of its layer objects, so repeated calls on the same layers ("same")
  skip that work;
- the same two with a new thickness in every call ("sweep", as in
  thickness_for_dose's search): nothing of the stack's own can be reused,
  only what belongs to its materials;
- gp_buildup over numpy arrays of 1e5 random energies (15 keV - 15 MeV) and
  depths (0 - 40 mfp), microseconds per value (and ratio to hypot). A korvane
  without array support is timed on a loop over 1e4 scalars.

Each figure is the best of several repeats, timed in processor time of this
process (time.process_time): on a shared machine wall-clock time also counts
the time other processes hold the processor. Run it
with PYTHONPATH pointing at the korvane to measure (the installed one
otherwise); targets: one line <= 40 x hypot, each further line <= 10 x hypot,
gp_buildup <= 0.1 us per value.
"""

from __future__ import annotations

import argparse
import json
import math
import time
import timeit

import numpy as np

import korvane
import korvane_core as kc


def best(fn, number: int, repeat: int = 7) -> float:
    return min(timeit.repeat(fn, number=number, repeat=repeat, timer=time.process_time)) / number


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--json", help="write the figures to this file")
    args = ap.parse_args()

    hypot = best(lambda: math.hypot(3.0, 4.0), 200_000)
    lead = kc.Material({"Pb": 1.0}, 11.35)
    layers = [kc.Layer(5.0, lead), kc.Layer(195.0)]
    one = kc.Source("photon", 662e3)
    ten = kc.Source("photon", [(5e5 + 1e5 * i, 1.0) for i in range(10)])

    def pd(source, **kw):
        return lambda: korvane.photon_dose(layers, source, **kw)

    def fresh(source, **kw):
        return lambda: korvane.photon_dose([kc.Layer(5.0, lead), kc.Layer(195.0)], source, **kw)

    def sweep(source, **kw):
        step = iter(range(10**9))
        return lambda: korvane.photon_dose([kc.Layer(5.0 + 1e-7 * next(step), lead), kc.Layer(195.0)], source, **kw)

    out: dict[str, float] = {"hypot_ns": hypot * 1e9}
    for label, kw in (("default", {}), ("gp", {"buildup": "gp"})):
        for kind, make in (("same", pd), ("fresh", fresh), ("sweep", sweep)):
            make(one, **kw)()
            make(ten, **kw)()
            t1 = best(make(one, **kw), 5000)
            t10 = best(make(ten, **kw), 1000)
            out[f"photon_dose_{label}_{kind}_layers_one_line_x_hypot"] = t1 / hypot
            out[f"photon_dose_{label}_{kind}_layers_per_extra_line_x_hypot"] = (t10 - t1) / 9 / hypot

    rng = np.random.default_rng(1)
    e = rng.uniform(1.5e4, 1.5e7, 100_000)
    x = rng.uniform(0.0, 40.0, 100_000)
    try:
        korvane.gp_buildup("iron", e[:10], x[:10])
        per_value = best(lambda: korvane.gp_buildup("iron", e, x), 3) / e.size
        out["gp_buildup_vectorised"] = 1.0
    except TypeError:
        pairs = list(zip(e[:10_000].tolist(), x[:10_000].tolist()))
        per_value = best(lambda: [korvane.gp_buildup("iron", a, b) for a, b in pairs], 1, 3) / len(pairs)
        out["gp_buildup_vectorised"] = 0.0
    out["gp_buildup_us_per_value"] = per_value * 1e6
    out["gp_buildup_per_value_x_hypot"] = per_value / hypot

    width = max(len(k) for k in out)
    for k, v in out.items():
        print(f"{k:<{width}}  {v:10.3f}")
    if args.json:
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump(out, f, indent=2)
            f.write("\n")


if __name__ == "__main__":
    main()
