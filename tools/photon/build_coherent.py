#!/usr/bin/env python3
"""Build python/korvane/data/coherent_xs.tsv: the coherent (Rayleigh)
scattering cross-section per element, barns per atom, on a fixed logarithmic
energy grid, for the `korvane` study layer.

The module's photon attenuation counts the total less half of coherent
scattering (see tools/photon/build_photon.py). The G-P build-up factors of
ANSI/ANS-6.4.3 and their mean free paths are defined with coherent scattering
left out altogether; the study layer gets that attenuation as the module's
less the other half of coherent scattering, which is what this table gives.

Source: MF23/MT502 of the ENDF/B-VIII.1 photo-atomic evaluations (EPICS2023),
Z = 1..100, read from the complete files in ../shared/nucdata/untrimmed (their
MF23 data are those of the trimmed photoat/ files), 1 keV to 100 GeV. The
evaluation's points are thinned so that log-log interpolation between the
kept points stays within TOL (0.2 %) of the total cross-section at every
dropped point: that is what an error changes in the attenuation. The
anomalous-scattering dips at the absorption edges keep their points.

Usage: build_coherent.py [--nucdata DIR] [--out FILE] [--check]
    --check compares a fresh table with --out instead of writing it (exit
    status 1 on a difference).
"""

from __future__ import annotations

import argparse
import glob
import math
import os
import sys

TOOLS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TOOLS, "common"))

import endf_io  # noqa: E402
from endf_io import Reader  # noqa: E402

REPO = os.path.dirname(TOOLS)
DEFAULT_NUCDATA = os.path.join(os.path.dirname(REPO), "shared", "nucdata")
DEFAULT_OUT = os.path.join(REPO, "python", "korvane", "data", "coherent_xs.tsv")

LO_EV, HI_EV = 1e3, 1e11
#: largest interpolation error allowed, as a share of the total cross-section
TOL = 2e-3


def thin(xs: list[float], ys: list[float], total, tol: float) -> list[int]:
    """Indices of the points to keep so that log-log interpolation between
    kept points stays within tol x the total cross-section at every dropped
    point (greedy, from the low end)."""
    keep = [0]
    i = 0
    n = len(xs)
    while i < n - 1:
        j = i + 1
        while j + 1 < n:
            cand = j + 1
            ok = True
            for k in range(i + 1, cand):
                f = math.log(xs[k] / xs[i]) / math.log(xs[cand] / xs[i])
                y = ys[i] * (ys[cand] / ys[i]) ** f
                if abs(y - ys[k]) > tol * total[k]:
                    ok = False
                    break
            if not ok:
                break
            j = cand
        keep.append(j)
        i = j
    return keep


def coherent_tab(path: str):
    """Z, coherent and total cross-sections (Tab1) of one photo-atomic file."""
    sections = endf_io.read_sections(path)

    def tab(mt):
        r = Reader(sections[(23, mt)])
        head = r.cont()
        return int(head[0]) // 1000, r.tab1()

    z, coherent = tab(502)
    return z, coherent, tab(501)[1]


def build(nucdata: str) -> tuple[str, float, int]:
    files = sorted(glob.glob(os.path.join(nucdata, "untrimmed", "photoat-*.endf.xz")))
    if len(files) != 100:
        raise SystemExit(f"expected 100 photo-atomic files under {nucdata}/untrimmed, found {len(files)}")
    lines = [
        "# Coherent (Rayleigh) scattering cross-section per element, barns per atom, from ENDF/B-VIII.1",
        "# photo-atomic data (EPICS2023, MF23/MT502), 1e3 to 1e11 eV; points of the evaluation thinned so",
        f"# that log-log interpolation stays within {TOL:g} of the total cross-section (MT501).",
        "# Built by tools/photon/build_coherent.py.",
        "Z\tsymbol\tenergy_eV\tcoherent_b",
    ]
    worst, points = 0.0, 0
    for path in files:
        z, tab, total = coherent_tab(path)
        symbol = os.path.basename(path).split("_")[1]
        pairs = sorted({(x, y) for x, y in zip(tab.x, tab.y) if LO_EV <= x <= HI_EV and y > 0})
        xs = [float(f"{x:.6g}") for x, _ in pairs]
        ys = [float(f"{y:.5g}") for _, y in pairs]
        tot = [total.value(x) for x, _ in pairs]
        keep = thin(xs, ys, tot, TOL)
        for k in keep:
            lines.append(f"{z}\t{symbol}\t{xs[k]:.6g}\t{ys[k]:.5g}")
        points += len(keep)
        for a, b in zip(keep, keep[1:]):
            for k in range(a + 1, b):
                f = math.log(xs[k] / xs[a]) / math.log(xs[b] / xs[a])
                y = ys[a] * (ys[b] / ys[a]) ** f
                worst = max(worst, abs(y - ys[k]) / tot[k])
    return "\n".join(lines) + "\n", worst, points


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--nucdata", default=DEFAULT_NUCDATA)
    ap.add_argument("--out", default=DEFAULT_OUT)
    ap.add_argument("--check", action="store_true")
    args = ap.parse_args()
    text, worst, points = build(args.nucdata)
    print(f"{points} points; largest log-log interpolation error: {100 * worst:.3f} % of the total cross-section")
    if args.check:
        with open(args.out, encoding="utf-8") as f:
            if f.read() != text:
                print(f"{args.out} differs from a fresh build")
                sys.exit(1)
        return
    with open(args.out, "w", encoding="utf-8") as f:
        f.write(text)
    print(f"wrote {args.out}")


if __name__ == "__main__":
    main()
