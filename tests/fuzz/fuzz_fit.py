#!/usr/bin/env python3
"""Fuzz target: BuildupFit inputs and queries.

Points with one to three axes whose coordinates may be NaN, infinite,
duplicated or huge, and build-up values that may be zero, negative, tiny,
huge or non-finite, with any pk and mc_std_dev. A result refuses the
non-finite values (they are left out). Construction returns a fit or raises
one of its ValueErrors; interpolate returns an InterpolationResult.
When the training data are clean (thicknesses in [0, 1e4] with distinct points,
finite positive build-up values and uncertainties) a query inside the
training box gives a finite value, and a spline (two or more axes) a
positive one.
"""
from __future__ import annotations

import math
import warnings

from fuzzlib import Input, call

import korvane_core as kc

warnings.simplefilter("ignore")

_LAYERS = [kc.Layer(2.0, kc.Material({"H2O": 1.0}, 1.0))]
_SOURCE = kc.Source("neutron", 1e6)
KEYS = ("dose-AP-neutron", "dose-AP-coupled-photon", "dose-AP-total", "flux-photon")
MESSAGES = (
    "Need at least 2 data points for interpolation",
    "BuildupFit has no quantity with all-points non-zero build-up values.",
    "All points must have the same axes.",
    "points (",
    "BuildupFit point ",  # a non-finite coordinate, a negative or non-finite build-up
)


def coordinate(inp: Input) -> float:
    k = inp.int(6)
    if k == 0:
        return inp.float()
    if k == 1:
        return inp.pick((0.0, 1.0, 2.0, 5.0))  # duplicates are likely
    return inp.finite(0.0, 100.0)


def bvalue(inp: Input) -> float:
    k = inp.int(6)
    if k == 0:
        return inp.float()
    if k == 1:
        return inp.pick((0.0, -1.0, 1e-300, 1e300, -0.0))
    return inp.finite(0.05, 50.0)


def one_input(data: bytes) -> None:
    inp = Input(data)
    axes = ["t", "u", "w"][: 1 + inp.int(3)]
    n = 2 + inp.int(7)
    keys = [k for k in KEYS if inp.bool()] or ["dose-AP-neutron"]
    points, results = [], []
    dropped = False  # a non-finite value refused: the data are not clean
    for _ in range(n):
        points.append({a: coordinate(inp) for a in axes})
        r = kc.BuildupResult()
        fields = {
            "buildup": {k: bvalue(inp) for k in keys},
            "pk": {k: inp.pick((1.0, 0.0, -1.0, inp.float(), inp.finite(1e-3, 1e3))) for k in keys if inp.int(4)},
            "mc_std_dev": {k: inp.pick((0.01, 0.0, inp.float(), inp.finite(0, 1))) for k in keys if inp.int(4)},
        }
        for name, values in fields.items():
            # A result holds finite values only; the setter refuses the rest.
            finite = all(math.isfinite(v) for v in values.values())
            status, err = call(setattr, r, name, values)
            assert (status == "error") == (not finite), (name, values, err)
            if status == "error":
                assert isinstance(err, ValueError) and "must be finite" in str(err), repr(err)
                values = {k: v for k, v in values.items() if math.isfinite(v)}
                setattr(r, name, values)
                dropped = True
        results.append(r)
    status, fit = call(kc.BuildupFit, points, results)
    if status == "error":
        assert isinstance(fit, ValueError) and str(fit).startswith(MESSAGES), repr(fit)
        return
    repr(fit)
    assert fit.axis_names == sorted(axes)
    ranges = fit.axis_ranges
    quantities = fit.available_quantities
    assert quantities and all(q in keys for q in quantities), quantities

    # Thicknesses of a real shield. Outside them (far beyond, or negative:
    # the coupled-photon form's 1 - e^(-beta g) grows without bound for g < 0)
    # the fitted forms may overflow, which is returned as computed.
    clean_coords = all(0.0 <= p[a] <= 1e4 for p in points for a in axes)
    distinct = len({tuple(p[a] for a in axes) for p in points}) == len(points)
    for _ in range(1 + inp.int(3)):
        q = inp.pick(quantities)
        inside = inp.bool()
        query = {}
        for a in axes:
            lo, hi = ranges[a]
            if inside and math.isfinite(lo) and math.isfinite(hi):
                query[a] = min(hi, lo + (hi - lo) * (inp.int(101) / 100.0))
            else:
                query[a] = coordinate(inp)
        warn = inp.bool()
        status, res = call(fit.interpolate, quantity=q, warn=warn, **query)
        assert status == "ok", repr(res)
        assert isinstance(res, kc.InterpolationResult)
        assert math.isnan(res.sigma)
        assert res.is_extrapolated == bool(res.extrapolated_axes)
        # The result feeds back into a calculation as a constant build-up.
        r = kc.calculate_flux(_LAYERS, _SOURCE, res)
        assert r.buildup_factor == res.value or (math.isnan(r.buildup_factor) and math.isnan(res.value))
        if not (inside and clean_coords and distinct) or dropped:
            continue
        parts = [q]
        if q.endswith("-total") and "dose-AP-neutron" in quantities and "dose-AP-coupled-photon" in quantities:
            parts = ["dose-AP-neutron", "dose-AP-coupled-photon"]
        clean = all(
            math.isfinite(r.buildup[k]) and 1e-100 < r.buildup[k] < 1e100
            and math.isfinite(r.pk.get(k, 0.0)) and math.isfinite(r.mc_std_dev.get(k, 0.0))
            for r in results for k in parts
        )
        if clean:
            assert math.isfinite(res.value), (points, [r.buildup for r in results], q, query, res.value)
            if len(axes) > 1:
                assert res.value >= 0.0, res.value  # exp of a very negative spline value underflows to 0


if __name__ == "__main__":
    from fuzz_main import main

    main(one_input)
