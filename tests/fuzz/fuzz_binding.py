#!/usr/bin/env python3
"""Fuzz target: the argument binding of every public function, constructor,
method and settable attribute.

Each input picks a callable and a random mix of positional and keyword
arguments (parameter names, unknown names, duplicates) drawn from a pool of
valid objects, wrong types, non-finite and huge numbers, empty and large
sequences, sequences whose __len__ lies or whose items raise, and objects
whose conversions raise. Every call returns or raises an ordinary exception;
a SystemError (a C-API contract broken inside the module) or an exception
outside Exception fails the target.

A second mode draws valid shields and sources with finite values and checks
the numbers: no NaN, transmission in [0, 1], flux and dose finite and >= 0.
"""
from __future__ import annotations

import atexit
import inspect
import math
import os
import shutil
import tempfile
import warnings

from fuzzlib import Input, call

import korvane_core as kc

warnings.simplefilter("ignore")

# Files the target writes. run.sh hands over a directory on a memory file
# system (saves flush to disk) and removes it; libFuzzer ends the process
# without running atexit handlers.
_TMP = os.environ.get("KORVANE_FUZZ_TMP") or tempfile.mkdtemp(prefix="korvane-fuzz-binding-")
if not os.environ.get("KORVANE_FUZZ_TMP"):
    atexit.register(shutil.rmtree, _TMP, True)
WATER = kc.Material({"H2O": 1.0}, 1.0)
IRON = kc.Material({"Fe": 1.0}, 7.874)
CONCRETE = kc.Material({"H": 0.01, "O": 0.53, "Si": 0.34, "Ca": 0.04, "Al": 0.03, "Fe": 0.01, "Na": 0.03}, 2.3)
LEAD = kc.Material({"Pb": 1.0}, 11.35)
POLY = kc.Material({"C2H4": 1.0}, 0.94, "atom")
MATERIALS = (WATER, IRON, CONCRETE, LEAD, POLY, kc.Material({"B4C": 1.0}, 2.5))
GEOMETRIES = ("AP", "PA", "RLAT", "LLAT", "ROT", "ISO")


def _buildup_result():
    r = kc.BuildupResult()
    keys = ["flux-neutron", "flux-photon"] + [f"dose-{g}-{p}" for g in GEOMETRIES for p in ("neutron", "photon")]
    r.buildup = {k: 1.5 for k in keys}
    r.pk = {k: 1.0 for k in keys}
    r.mc = {k: 1.5 for k in keys}
    r.mc_std_dev = {k: 0.01 for k in keys}
    return r


BUILDUP_RESULT = _buildup_result()
FIT = kc.BuildupFit([{"t": 1.0}, {"t": 2.0}, {"t": 4.0}], [BUILDUP_RESULT] * 3)
FIT2 = kc.BuildupFit([{"a": 1.0, "b": 1.0}, {"a": 2.0, "b": 1.0}, {"a": 1.0, "b": 3.0}], [BUILDUP_RESULT] * 3)
CALC = kc.calculate_photon_uncollided_flux([kc.Layer(3.0, WATER)], 1e6)
SG_CALL = call(kc.calculate_secondary_photon_dose, [kc.Layer(10.0, WATER)], kc.Source("neutron", 2e6), "AP")
INTERP = kc.InterpolationResult(1.2, 0.1)


class Lying:
    """A sequence whose __len__ says one thing and __getitem__ another."""

    def __init__(self, items, length, fail_at=None, exc=IndexError):
        self.items, self.length, self.fail_at, self.exc = items, length, fail_at, exc

    def __len__(self):
        if isinstance(self.length, BaseException):
            raise self.length
        return self.length

    def __getitem__(self, i):
        if self.fail_at is not None and i >= self.fail_at:
            raise self.exc("item refused")
        if i >= len(self.items):
            raise IndexError(i)
        return self.items[i]


class Interrupt(BaseException):
    """Raised by test objects like KeyboardInterrupt would be: it must pass
    through the module unchanged (or, inside an energy conversion, be turned
    into the energy TypeError), never crash it."""


class Number:
    def __init__(self, v, exc=None):
        self.v, self.exc = v, exc

    def __float__(self):
        if self.exc is not None:
            raise self.exc("no float")
        return self.v


class Index:
    def __index__(self):
        return 3


class BadStr(str):
    pass


class BadDict(dict):
    def __iter__(self):
        raise RuntimeError("iteration refused")

    def keys(self):
        raise RuntimeError("keys refused")


class PathLike:
    def __init__(self, p):
        self.p = p

    def __fspath__(self):
        if isinstance(self.p, BaseException):
            raise self.p
        return self.p


def callables():
    """(name, callable, parameter names, accepts **kwargs)."""
    out = []

    def add(name, fn, extra=False):
        try:
            params = [p.name for p in inspect.signature(fn).parameters.values()
                      if p.kind not in (p.VAR_KEYWORD, p.VAR_POSITIONAL)]
        except (TypeError, ValueError):
            params = []
        out.append((name, fn, params, extra))

    for name in sorted(n for n in dir(kc) if not n.startswith("_")):
        obj = getattr(kc, name)
        if callable(obj) and not isinstance(obj, type):
            add(name, obj)
    for cls in (kc.Material, kc.Layer, kc.Source, kc.BuildupResult, kc.InterpolationResult, kc.BuildupFit,
                kc.CalcResult, kc.BuildupModel, kc.Quantity):
        add(cls.__name__, cls)
    for cls in (kc.Material, kc.BuildupModel, kc.BuildupResult, kc.Quantity):
        for m, v in vars(cls).items():
            if isinstance(v, staticmethod) or type(v).__name__ in ("staticmethod", "builtin_function_or_method"):
                add(f"{cls.__name__}.{m}", getattr(cls, m))
    add("Material.nuclide_mass_fractions", CONCRETE.nuclide_mass_fractions)
    add("Material.volume_mix[instance]", WATER.volume_mix)
    add("CalcResult.scale", CALC.scale)
    if SG_CALL[0] == "ok":
        add("SecondaryGammaResult.scale", SG_CALL[1].scale)
    add("BuildupResult.scale", BUILDUP_RESULT.scale)
    add("BuildupResult.to_dict", BUILDUP_RESULT.to_dict)
    add("BuildupFit.interpolate", FIT.interpolate, extra=True)
    add("BuildupFit.interpolate[2d]", FIT2.interpolate, extra=True)
    return out


CALLABLES = callables()
# KORVANE_FUZZ_ONLY=name,name narrows the calls to some callables (a local aid).
if os.environ.get("KORVANE_FUZZ_ONLY"):
    _only = set(os.environ["KORVANE_FUZZ_ONLY"].split(","))
    CALLABLES = [c for c in CALLABLES if c[0] in _only]
SETTABLE = [(BUILDUP_RESULT, a) for a in ("mc", "mc_std_dev", "pk", "buildup", "optical_thickness",
                                          "source_strength")]
SETTABLE += [(INTERP, a) for a in ("value", "sigma", "is_extrapolated", "extrapolated_axes")]
SETTABLE += [(WATER, "density"), (CALC, "flux"), (FIT, "axis_names")]
KEYWORDS = sorted({p for _, _, ps, _ in CALLABLES for p in ps} | {"x", "t", "a", "b", "", "layers ", "self"})


def pool_value(inp: Input, depth: int = 1, kind: int | None = None):
    if kind is None:
        kind = inp.int(28)
    if kind == 0:
        return inp.float()
    if kind == 1:
        return inp.pick((None, 0, -1, 1, 10**400, -(10**400), True, False, Index(), 1j, object()))
    if kind == 2:
        return inp.pick(("", "AP", "ap", "ISO", "neutron", "photon", "Neutron", "mass", "atom", "volume",
                         "H2O", "Fe", "\x00", "\ud800", "é", BadStr("AP"), "dose-AP-neutron", "flux-neutron"))
    if kind == 3:
        return inp.text(10)
    if kind == 4:
        return [kc.Layer(inp.finite(1e-12, 1e4), inp.pick(MATERIALS + (None,))) for _ in range(inp.int(4))]
    if kind == 5:
        return kc.Source(inp.pick(("neutron", "photon")), inp.finite(1e-3, 2e7))
    if kind == 6:
        return kc.Source(inp.pick(("neutron", "photon")),
                         [(inp.finite(1e3, 1e7), inp.finite(1e-3, 10)) for _ in range(inp.int(4))])
    if kind == 7:
        return inp.pick((kc.BuildupModel.none(), kc.BuildupModel.linear(0.5), kc.BuildupModel.constant(2.0),
                         kc.BuildupModel.polynomial([0.1, 0.01]), kc.BuildupModel.taylor(10, -0.1, 0.05),
                         BUILDUP_RESULT, INTERP, kc.BuildupResult()))
    if kind == 8:
        return inp.pick((kc.Quantity.flux(), kc.Quantity.dose("AP"), kc.Quantity.secondary_photon_dose("ISO")))
    if kind == 9:
        return inp.pick(MATERIALS)
    if kind == 10:
        return inp.pick(({"H2O": 1.0}, {"Fe": 1, "C": 0.01}, {}, {"t": 1.0}, {1: 1.0}, {"H": "x"},
                         {"H": Number(0.5)}, {"H": Number(0, RuntimeError)}, BadDict(H=1.0),
                         {"mc": {"flux-neutron": 1.0}}, {"buildup": {"flux-neutron": 1.2}, "pk": 3}))
    if kind == 11:
        n = inp.pick((0, 1, 2, 1000, 100000))
        return [(inp.finite(1e3, 1e7), 1.0)] * n if inp.bool() else [kc.Layer(1.0)] * n
    if kind == 12:
        items = [kc.Layer(2.0, WATER), kc.Layer(1.0)]
        length = inp.pick((0, 1, 5, -1, 2**31, 2**62, 2**63 - 1, OverflowError("len"), RuntimeError("len")))
        return Lying(items, length, inp.pick((None, 0, 1)), inp.pick((IndexError, RuntimeError, Interrupt)))
    if kind == 13:
        items = [(1e6, 1.0), (2e6, Number(1.0)), (3e6, Number(1.0, ValueError))]
        return Lying(items, inp.pick((3, 0, 2**40)), inp.pick((None, 1, 3)), inp.pick((IndexError, ValueError)))
    if kind == 14:
        return Number(inp.float(), inp.pick((None, None, TypeError, ValueError, RuntimeError)))
    if kind == 15:
        return [Number(1.0), Number(2.0, TypeError)] if inp.bool() else [1.0, "x", None]
    if kind == 16:
        return inp.pick(([(1e6,)], [(1e6, 1.0, 2.0)], [[1e6, 1.0]], [(None, 1.0)], (x for x in [(1e6, 1.0)]),
                         [(1e6, 1.0)], ((1e6, 1.0),), [(math.nan, 1.0)], [(1e6, math.inf)], [(1e6, -1.0)]))
    if kind == 17:
        return [float(i) for i in range(inp.int(6))] if inp.bool() else [inp.float() for _ in range(inp.int(6))]
    if kind == 18:
        return inp.pick((os.path.join(_TMP, "x.json"), os.path.join(_TMP, "missing", "x.json"), _TMP, "",
                         "/dev/null", "a\x00b", PathLike(os.path.join(_TMP, "p.json")), PathLike(RuntimeError()),
                         PathLike(3), b"/tmp/x", os.path.join(_TMP, "\udcff.json")))
    if kind == 19:
        return [BUILDUP_RESULT] * inp.int(4) if inp.bool() else [kc.BuildupResult(), 3]
    if kind == 20:
        return [{"t": inp.float()} for _ in range(inp.int(4))]
    if kind == 21:
        return inp.pick((CALC, FIT, INTERP, SG_CALL[1]))
    if kind == 22:
        return {inp.pick(KEYWORDS): pool_value(inp, 0) for _ in range(inp.int(3))} if depth > 0 else {}
    if kind == 23:
        return [pool_value(inp, depth - 1) for _ in range(inp.int(4))] if depth > 0 else []
    if kind == 24:
        return tuple(pool_value(inp, depth - 1) for _ in range(inp.int(3))) if depth > 0 else ()
    if kind == 25:
        return inp.pick((set(), frozenset({1.0}), range(3), b"ab", bytearray(b"a"), memoryview(b"ab")))
    if kind == 26:
        return inp.finite(-1e3, 1e3)
    return inp.finite(1e-6, 1e11)


# Pool kinds that fit a parameter, by its name; a number parameter takes any float.
KINDS_FOR = {
    "layers": (4, 4, 4, 11, 12), "energy_ev": (0, 16, 13, 11, 14, 27), "energy": (0, 16, 13, 11, 27),
    "geometry": (2,), "buildup": (7,), "neutron_buildup": (7,), "source": (5, 6), "quantity": (8, 2),
    "target_particle": (2,), "particle": (2,), "fraction": (2,), "r_grid": (17, 15, 12), "coeffs": (17, 15),
    "composition": (10,), "material": (9,), "mat_a": (9,), "mat_b": (9,), "points": (20,), "results": (19,),
    "d": (10, 22), "path": (18,), "warn": (1,), "is_extrapolated": (1,), "extrapolated_axes": (10, 22),
}


def typed_value(inp: Input, param: str):
    kinds = KINDS_FOR.get(param)
    if kinds is None:  # a number
        return inp.float() if inp.int(3) else inp.finite(1e-3, 1e3)
    return pool_value(inp, kind=inp.pick(kinds))


# Every ValueError text the module raises starts with one of these.
VALUE_ERRORS = (
    "invalid layer thickness: ", "invalid source strength: ", "invalid energy: ", "invalid density: ",
    "unknown nuclide: ", "unknown element: ", "energy ", "invalid composition: fractions must be > 0",
    "unknown dose geometry: ", "failed to parse chemical formula: ", "data loading error: ", "invalid geometry \"",
    "invalid spectrum weights: ", "no layers: flux and dose need the detector at a distance > 0 cm",
    "particle must be 'neutron' or 'photon', got '", "target_particle must be 'neutron' or 'photon', got '",
    "BuildupResult doesn't contain '", "BuildupResult.from_dict: dict missing all of ",
    "calculate_secondary_photon_dose requires a ", "points (", "Need at least 2 data points",
    "All points must have the same axes.", "BuildupFit has no quantity", "Fit has multiple quantities ",
    "Quantity '", "Expected axes ",
    # numbers that are not numbers, or not what the value can hold
    "invalid build-up factor: ", "BuildupResult.", "BuildupFit point ", "WeightWindowPlan.",
    # raised by the test objects' own conversions and passed through
    "no float", "item refused", "iteration refused", "keys refused",
)


def check_type_error(name: str, params, message: str) -> None:
    """An argument error names one of the callable's own parameters."""
    if message.startswith("argument '"):
        param = message[len("argument '"):].split("'", 1)[0]
        assert param in params, (name, params, message)


def fuzz_call(inp: Input) -> None:
    name, fn, params, extra = inp.pick(CALLABLES)
    typed = inp.int(4) != 0  # mostly arguments of the right kinds, with a wrong one here and there
    n_pos = inp.int(len(params) + 3)
    args = []
    for i in range(n_pos):
        if typed and i < len(params) and inp.int(6):
            args.append(typed_value(inp, params[i]))
        else:
            args.append(pool_value(inp))
    kwargs = {}
    for _ in range(inp.int(4)):
        key = inp.pick(params) if params and inp.int(3) else inp.pick(KEYWORDS)
        kwargs[key] = typed_value(inp, key) if typed and key in params and inp.int(6) else pool_value(inp)
    if extra and inp.bool():  # axis keywords of BuildupFit.interpolate
        for axis in ("t", "a", "b"):
            if inp.int(3):
                kwargs[axis] = inp.float() if inp.bool() else inp.finite(0.0, 10.0)
    if inp.int(8) == 0:
        warnings.simplefilter("error")
    try:
        status, out = call(fn, *args, **kwargs)
        if status == "error" and isinstance(out, TypeError):
            check_type_error(name, params, str(out))
        elif status == "error" and type(out) is ValueError:
            assert str(out).startswith(VALUE_ERRORS), (name, str(out))
    except Interrupt:
        pass
    finally:
        warnings.simplefilter("ignore")


def fuzz_setattr(inp: Input) -> None:
    obj, attr = inp.pick(SETTABLE)
    before = getattr(obj, attr)
    v = pool_value(inp)
    try:
        if inp.int(8) == 0:
            delattr(obj, attr)
        else:
            setattr(obj, attr, v)
    except (TypeError, AttributeError, ValueError, OverflowError, RuntimeError):
        # A failed assignment leaves the stored value as it was.
        after = getattr(obj, attr)
        assert after is before or after == before or (after != after and before != before), (attr, before, after)
    finally:
        try:
            setattr(obj, attr, before)
        except (TypeError, AttributeError):
            pass


def finite(x) -> bool:
    return isinstance(x, float) and math.isfinite(x)


def fuzz_values(inp: Input) -> None:
    """Valid finite inputs give finite, non-negative numbers."""
    layers = [kc.Layer(inp.finite(1e-12, 200.0), inp.pick(MATERIALS + (None,))) for _ in range(1 + inp.int(4))]
    particle = inp.pick(("neutron", "photon"))
    lo = 1e4 if particle == "photon" else 1e-3
    hi = 1e10 if particle == "photon" else 1.9e7
    if inp.bool():
        energy = inp.finite(lo, hi)
    else:
        energy = [(inp.finite(lo, hi), inp.finite(1e-6, 1e3)) for _ in range(1 + inp.int(5))]
    source = kc.Source(particle, energy)
    geometry = inp.pick(GEOMETRIES)
    model = inp.pick((None, kc.BuildupModel.linear(inp.finite(0, 3)), kc.BuildupModel.constant(inp.finite(0, 10)),
                      kc.BuildupModel.polynomial([inp.finite(0, 1), inp.finite(0, 0.1)]), INTERP, BUILDUP_RESULT))
    status, t = call(kc.calculate_transmission, layers, source)
    if status == "error":
        # Out-of-range energies for a nuclide's table are reported, not computed.
        assert isinstance(t, ValueError) and "outside data range" in str(t), repr(t)
        return
    assert finite(t) and 0.0 <= t <= 1.0 + 1e-12, t
    for fn, args in ((kc.calculate_flux, (layers, source)), (kc.calculate_dose, (layers, source, geometry))):
        status, r = call(fn, *args, buildup=model)
        assert status == "ok", r
        assert finite(r.flux) and r.flux >= 0.0, r
        assert finite(r.optical_thickness) and r.optical_thickness >= 0.0, r
        assert finite(r.transmission_fraction), r
        if r.dose is not None:
            assert finite(r.dose) and r.dose >= 0.0, r
        s = r.scale(inp.finite(1e-3, 1e12))
        assert finite(s.flux) and (s.dose is None or finite(s.dose)), s
    if particle == "neutron" and isinstance(energy, float):
        status, r = call(kc.calculate_secondary_photon_dose, layers, source, geometry)
        if status == "ok":
            for v in (r.neutron_dose, r.secondary_photon_dose, r.total_dose):
                assert finite(v) and v >= 0.0, r
        else:
            assert isinstance(r, ValueError), repr(r)


def one_input(data: bytes) -> None:
    inp = Input(data)
    mode = inp.int(8)
    if mode < 5:
        fuzz_call(inp)
    elif mode < 6:
        fuzz_setattr(inp)
    else:
        fuzz_values(inp)


if __name__ == "__main__":
    from fuzz_main import main

    main(one_input)
