"""Hardening: the module inside a long-running process.

- replay of the fuzz corpora and of every input a fuzzer once failed on;
- sequences whose __len__ lies;
- reference and memory leaks over many calls of every public function and
  method, on success and failure paths;
- threads: first import and registry start-up from several threads at once,
  and calculations from several threads compared with one thread's results;
- numbers at the edges: very thick and very thin shields, energies exactly
  at every table boundary, a spectrum of a million lines, compositions with
  hundreds of keys.
"""
from __future__ import annotations

import gc
import importlib
import json
import math
import os
import re
import subprocess
import sys
import threading
import tracemalloc
import warnings
from pathlib import Path

import pytest

import korvane_core as kc
from korvane_core import (
    BuildupFit,
    BuildupModel,
    BuildupResult,
    InterpolationResult,
    Layer,
    Material,
    Quantity,
    Source,
)

FUZZ_DIR = Path(__file__).resolve().parents[1] / "fuzz"
SANITIZED = bool(os.environ.get("KORVANE_SANITIZED"))
GEOMETRIES = ("AP", "PA", "RLAT", "LLAT", "ROT", "ISO")

ELEMENTS = (
    "H He Li Be B C N O F Ne Na Mg Al Si P S Cl Ar K Ca Sc Ti V Cr Mn Fe Co Ni Cu Zn Ga Ge As Se Br Kr "
    "Rb Sr Y Zr Nb Mo Tc Ru Rh Pd Ag Cd In Sn Sb Te I Xe Cs Ba La Ce Pr Nd Pm Sm Eu Gd Tb Dy Ho Er Tm "
    "Yb Lu Hf Ta W Re Os Ir Pt Au Hg Tl Pb Bi Po At Rn Fr Ra Ac Th Pa U Np Pu Am Cm Bk Cf Es Fm Md No "
    "Lr Rf Db Sg Bh Hs Mt Ds Rg Cn Nh Fl Mc Lv Ts Og"
).split()

OUT_OF_RANGE = re.compile(r"energy (\S+) eV is outside data range \[(\S+), (\S+)\] for nuclide (.+)")


@pytest.fixture(scope="module")
def water():
    return Material({"H2O": 1.0}, 1.0)


@pytest.fixture(scope="module")
def iron():
    return Material({"Fe": 1.0}, 7.874)


@pytest.fixture(scope="module")
def lead():
    return Material({"Pb": 1.0}, 11.35)


@pytest.fixture(scope="module")
def natural():
    """Every element with a natural composition -> its natural nuclides."""
    out = {}
    for sym in ELEMENTS:
        try:
            out[sym] = sorted(Material({sym: 1.0}, 1.0).nuclide_mass_fractions())
        except ValueError:
            pass
    assert len(out) > 80
    return out


# ------------------------------------------------------- sanitizer run itself


@pytest.mark.skipif(not SANITIZED, reason="checks the sanitizer run's own set-up")
def test_sanitizer_runtimes_are_loaded():
    maps = Path("/proc/self/maps").read_text()
    assert "libasan" in maps and "libubsan" in maps
    # Without libstdc++ preloaded, ASan's __cxa_throw interceptor has no real
    # function to call and any C++ exception in the module aborts.
    assert "libstdc++" in os.environ.get("LD_PRELOAD", "")
    assert "sanitize" in kc.__file__ or os.environ.get("KORVANE_SANITIZE_BUILD_DIR", "") in kc.__file__


# --------------------------------------------------------------- fuzz replay


def _fuzz_inputs(target):
    files = []
    for sub in ("corpus", "regressions"):
        d = FUZZ_DIR / sub / target
        if d.is_dir():
            files += sorted(p for p in d.iterdir() if p.is_file())
    return files


@pytest.mark.parametrize("target", ["formula", "store", "binding", "fit"])
def test_fuzz_corpus_and_regressions_replay(target):
    """Every committed fuzz input (the seed corpus and each input that once
    made a target fail) passes the target's checks."""
    sys.path.insert(0, str(FUZZ_DIR))
    try:
        module = importlib.import_module(f"fuzz_{target}")
    finally:
        sys.path.remove(str(FUZZ_DIR))
    files = _fuzz_inputs(target)
    assert files, f"no corpus for {target}"
    with warnings.catch_warnings():
        for path in files:
            try:
                module.one_input(path.read_bytes())
            except AssertionError as e:
                raise AssertionError(f"{path.relative_to(FUZZ_DIR)}: {e}") from e


# ------------------------------------------------------ lying sequence sizes


def _state(obj):
    """A comparable view of a result: a number as it is, an object as its
    public attributes."""
    if isinstance(obj, (float, int, str, list, tuple)):
        return obj
    names = [n for n in dir(obj) if not n.startswith("_") and not callable(getattr(obj, n))]
    return repr(obj) if not names else {n: getattr(obj, n) for n in names}


class Lying:
    """A sequence whose __len__ claims `length` items but holds `items`."""

    def __init__(self, items, length):
        self.items, self.length = list(items), length

    def __len__(self):
        if isinstance(self.length, BaseException):
            raise self.length
        return self.length

    def __getitem__(self, i):
        if i >= len(self.items):
            raise IndexError(i)
        return self.items[i]


@pytest.mark.parametrize("length", [sys.maxsize, 2**62, 2**40, 10**15, 0, -1, OverflowError("no len")])
def test_sequence_length_is_only_a_hint(water, length):
    """A sequence claiming a huge (or no) length is walked like the items it
    really holds: same result, no MemoryError and no internal fault."""
    layers = [Layer(3.0, water), Layer(1.0)]
    src = Source("photon", 1e6)
    lines = [(1e6, 1.0), (2e6, 3.0)]
    cases = [
        (kc.calculate_photon_transmission_fraction, lambda s: (s, 1e6), layers),
        (kc.calculate_neutron_uncollided_flux, lambda s: (s, 2e6), layers),
        (kc.calculate_photon_dose_rate, lambda s: (s, 1e6, "AP"), layers),
        (kc.calculate_dose, lambda s: (s, src, "ISO"), layers),
        (kc.calculate_transmission, lambda s: (s, src), layers),
        (kc.calculate_photon_transmission_fraction, lambda s: (layers, s), lines),
        (BuildupModel.polynomial, lambda s: (s,), [0.1, 0.2]),
        (kc.grid_diagnostics, lambda s: (s, layers), [0.0, 2.0, 4.0]),
        (kc.importance_at, lambda s: (s, src, Quantity.flux(), 1.0), layers),
    ]
    for fn, args, items in cases:
        expected = fn(*args(list(items)))
        got = fn(*args(Lying(items, length)))
        assert _state(got) == _state(expected), fn.__name__
    src_lying = Source("neutron", Lying(lines, length))
    assert src_lying.energy == lines


@pytest.mark.parametrize("keyword", ["a\x00b", "layers\x00", "\ud800", "\udcff\x00", "é", "x" * 300])
def test_unknown_keyword_names_are_reported_whole(keyword):
    """An unknown keyword is named in full, as CPython names it: a NUL does
    not cut the message short and a lone surrogate is a name like any other
    (not a UnicodeEncodeError)."""
    cases = [
        (kc.calculate_transmission, "calculate_transmission"),
        (kc.calculate_dose, "calculate_dose"),
        (Material, "Material.__new__"),
        (Layer, "Layer.__new__"),
        (BuildupModel.linear, "BuildupModel.linear"),
        (BuildupResult.from_dict, "BuildupResult.from_dict"),
        (BuildupResult, "BuildupResult.__new__"),
    ]
    for fn, name in cases:
        with pytest.raises(TypeError) as info:
            fn(**{keyword: 1.0})
        assert str(info.value) == f"{name}() got an unexpected keyword argument '{keyword}'"


# ------------------------------------------------------------ reference leaks


def _call(fn, *args, **kwargs):
    try:
        fn(*args, **kwargs)
    except (TypeError, ValueError, KeyError, AttributeError, OSError, OverflowError, UserWarning):
        pass


def _set(obj, attr, value):
    try:
        setattr(obj, attr, value)
    except (TypeError, ValueError, AttributeError):
        pass


def _del(obj, attr):
    try:
        delattr(obj, attr)
    except AttributeError:
        pass


class RaisingFloat:
    def __float__(self):
        raise ValueError("refused")


def _leak_ops(tmp: Path):
    """(group, name, thunk, repetitions): every public function and method on
    a success path and on failure paths."""
    water = Material({"H2O": 1.0}, 1.0)
    iron = Material({"Fe": 1.0}, 7.874)
    layers = [Layer(10.0, water), Layer(5.0, iron), Layer(1.0)]
    n_src = Source("neutron", 2e6)
    p_src = Source("photon", [(6.62e5, 1.0), (1.17e6, 0.5)])
    res = BuildupResult()
    res.buildup = {"dose-AP-neutron": 1.5, "dose-AP-coupled-photon": 0.3, "dose-AP-total": 1.8, "flux-photon": 2.0}
    res.pk = {"dose-AP-neutron": 1.0, "dose-AP-coupled-photon": 1.0}
    res.mc = {"dose-AP-neutron": 1.5, "dose-AP-coupled-photon": 0.3}
    res.mc_std_dev = {"dose-AP-neutron": 0.01}
    interp = InterpolationResult(1.3, 0.1)
    calc = kc.calculate_flux(layers, p_src)
    sg = kc.calculate_secondary_photon_dose(layers, n_src, "AP")
    fit1 = BuildupFit([{"t": 1.0}, {"t": 2.0}, {"t": 4.0}], [res] * 3)
    fit2 = BuildupFit([{"a": 1.0, "b": 1.0}, {"a": 2.0, "b": 1.0}, {"a": 1.0, "b": 2.0}], [res] * 3)
    plan_q = Quantity.dose("AP")
    plan = kc.build_weight_windows_maybe([Layer(100.0, water)], n_src, plan_q, "neutron")
    assert plan is not None
    path = str(tmp / "r.json")
    BuildupResult.save([res], path)
    d = res.to_dict()
    many = 2000 if not SANITIZED else 300
    few = 60 if not SANITIZED else 15
    ops = [
        # materials
        ("materials", "Material()", lambda: Material({"H2O": 1.0, "Fe": 0.5}, 2.0, "atom"), many),
        ("materials", "Material() bad density", lambda: _call(Material, {"H": 1.0}, -1.0), many),
        ("materials", "Material() bad key", lambda: _call(Material, {1: 1.0}, 1.0), many),
        ("materials", "Material() bad value", lambda: _call(Material, {"H": RaisingFloat()}, 1.0), many),
        ("materials", "Material() binding", lambda: _call(Material, {"H": 1.0}, 1.0, "mass", 3), many),
        ("materials", "nuclide_mass_fractions", water.nuclide_mass_fractions, many),
        ("materials", "nuclide_mass_fractions bad",
         lambda: _call(Material({"Ca(OH)2": 1.0}, 1.0).nuclide_mass_fractions), many),
        ("materials", "volume_mix", lambda: Material.volume_mix(water, 0.3, iron, 0.7), many),
        ("materials", "mass_mix", lambda: water.mass_mix(water, 1.0, iron, 2.0), many),
        ("materials", "mass_mix bad", lambda: _call(Material.mass_mix, water, -1, iron, 1), many),
        ("materials", "getters and repr", lambda: (water.composition, water.density, water.fraction, repr(water)),
         many),
        # shield model types and results
        ("types", "Layer()", lambda: Layer(2.0, water), many),
        ("types", "Layer() bad", lambda: (_call(Layer, 0.0), _call(Layer, 1.0, "x")), many),
        ("types", "Layer getters", lambda: (_attrs(layers[0]), _attrs(layers[2]), repr(layers[0])), many),
        ("types", "Source()", lambda: Source("photon", [(1e6, 1.0), (2e6, 2.0)]), many),
        ("types", "Source() bad", lambda: (_call(Source, "proton", 1e6), _call(Source, "photon", "x"),
                                            _call(Source, "photon", [(1e6, RaisingFloat())])), many),
        ("types", "Source getters", lambda: (p_src.energy, p_src.particle, repr(p_src)), many),
        ("types", "BuildupModel", lambda: (BuildupModel.none(), BuildupModel.linear(1.0),
                                           BuildupModel.polynomial([0.1, 0.2]), BuildupModel.taylor(10, -0.1, 0.05),
                                           BuildupModel.constant(2.0), repr(BuildupModel.polynomial([1.0]))), many),
        ("types", "BuildupModel bad", lambda: (_call(BuildupModel.polynomial, [1.0, "x"]),
                                               _call(BuildupModel.taylor, 1.0, 2.0)), many),
        ("types", "CalcResult", lambda: (calc.scale(5.0), _call(calc.scale, 0.0), _attrs(calc), repr(calc)), many),
        ("types", "SecondaryGammaResult", lambda: (sg.scale(2.0), _call(sg.scale, -1.0), _attrs(sg), repr(sg)),
         many),
        # calculation entry functions
        ("functions", "energy_ev family", lambda: (
            kc.calculate_neutron_transmission_fraction(layers, 2e6),
            kc.calculate_photon_transmission_fraction(layers, [(1e6, 1.0), (2e6, 1.0)]),
            kc.calculate_neutron_uncollided_flux(layers, 2e6, BuildupModel.linear(0.1)),
            kc.calculate_photon_uncollided_flux(layers, 1e6),
            kc.calculate_neutron_dose_rate(layers, 2e6, "AP"),
            kc.calculate_photon_dose_rate(layers, [(1e6, 1.0)], "ISO", None)), many),
        ("functions", "energy_ev family errors", lambda: (
            _call(kc.calculate_neutron_transmission_fraction, layers, 1e12),
            _call(kc.calculate_photon_transmission_fraction, "abc", 1e6),
            _call(kc.calculate_photon_uncollided_flux, layers, "1e6"),
            _call(kc.calculate_neutron_dose_rate, layers, 2e6, "ap"),
            _call(kc.calculate_photon_dose_rate, layers, 5e3, "AP"),
            _call(kc.calculate_photon_dose_rate, layers, 1e6, "AP", res),
            _call(kc.calculate_neutron_uncollided_flux, [layers[0], 3], 2e6),
            _call(kc.calculate_neutron_dose_rate, layers, 2e6, geometry="AP", x=1)), many),
        ("functions", "Source family", lambda: (
            kc.calculate_transmission(layers, p_src),
            kc.calculate_flux(layers, p_src, res),
            kc.calculate_dose(layers, n_src, "AP", res),
            kc.calculate_dose(layers, n_src, "AP", interp),
            kc.calculate_secondary_photon_dose(layers, n_src, "AP", res)), many),
        ("functions", "Source family errors", lambda: (
            _call(kc.calculate_flux, layers, n_src, res),
            _call(kc.calculate_dose, layers, n_src, "AP", 1.5),
            _call(kc.calculate_dose, layers, n_src, "XX"),
            _call(kc.calculate_secondary_photon_dose, layers, p_src, "AP"),
            _call(kc.calculate_transmission, layers, "photon")), many),
        # build-up results and their store
        ("buildup", "BuildupResult", lambda: (BuildupResult(), res.to_dict(), repr(res), res.scale(3.0),
                                              res.mc, res.optical_thickness), many),
        ("buildup", "BuildupResult errors", lambda: (
            _call(res.scale, -1.0), _set(res, "mc", {"x": "y"}), _set(res, "pk", 3), _del(res, "mc"),
            _call(BuildupResult.from_dict, {}), _call(BuildupResult.from_dict, {"mc": 1}),
            _call(BuildupResult.from_dict, {"mc": {"a": None}})), many),
        ("buildup", "from_dict and synthesize", lambda: (BuildupResult.from_dict(d).synthesize_dose_totals(),),
         many),
        ("buildup", "setters", lambda: (_set(res, "optical_thickness", 2.0), _set(res, "mc_std_dev",
                                                                                  dict(res.mc_std_dev))), many),
        ("buildup", "InterpolationResult", lambda: (
            InterpolationResult(1.0, 0.1, True, {"t": (1.0, 2.0, 3.0)}), repr(interp),
            _set(interp, "value", 1.3), _set(interp, "value", "x"), _set(interp, "extrapolated_axes", None),
            _del(interp, "sigma"), interp.extrapolated_axes), many),
        ("buildup", "save and load", lambda: (BuildupResult.save([res, res], path), BuildupResult.load(path)), few),
        ("buildup", "store errors", lambda: (
            _call(BuildupResult.load, str(tmp / "missing.json")), _call(BuildupResult.save, [res], str(tmp)),
            _call(BuildupResult.save, [3], path), _call(BuildupResult.load, "a\x00b")), many),
        # fits
        ("fit", "BuildupFit 1-axis", lambda: BuildupFit([{"t": 1.0}, {"t": 3.0}], [res] * 2), few),
        ("fit", "BuildupFit 2-axis", lambda: BuildupFit([{"a": 1.0, "b": 1.0}, {"a": 2.0, "b": 1.0},
                                                        {"a": 1.0, "b": 3.0}], [res] * 3), many),
        ("fit", "BuildupFit errors", lambda: (
            _call(BuildupFit, [{"t": 1.0}], [res]), _call(BuildupFit, [{"t": 1.0}, {"u": 1.0}], [res] * 2),
            _call(BuildupFit, [{"t": 1.0}, {"t": "x"}], [res] * 2), _call(BuildupFit, "ab", [res] * 2)), many),
        ("fit", "interpolate", lambda: (fit1.interpolate(quantity="dose-AP-neutron", t=2.0),
                                        fit1.interpolate(quantity="dose-AP-total", t=9.0, warn=False),
                                        fit2.interpolate(quantity="flux-photon", a=1.5, b=1.5),
                                        _attrs(fit1), _attrs(fit2), repr(fit1)), many),
        ("fit", "interpolate errors", lambda: (
            _call(fit1.interpolate, t=2.0), _call(fit1.interpolate, quantity="x", t=1.0),
            _call(fit1.interpolate, quantity="dose-AP-neutron"),
            _call(fit1.interpolate, quantity="dose-AP-neutron", u=1.0),
            _call(fit1.interpolate, quantity="dose-AP-neutron", t="x")), many),
        ("fit", "interpolate warning as error", lambda: _warn_error(fit1), many),
        # weight-window planning
        ("mesh", "planning", lambda: (
            Quantity.flux(), Quantity.dose("PA"), Quantity.secondary_photon_dose("ISO"), repr(plan_q),
            kc.importance_at(layers, n_src, plan_q, 3.0), kc.auto_energy_bounds(n_src, "neutron"),
            _attrs(kc.grid_diagnostics([0.0, 5.0, 10.0, 16.0], layers)), _attrs(plan)), many),
        ("mesh", "planning errors", lambda: (
            _call(Quantity.dose, "ap"), _call(kc.importance_at, layers, n_src, plan_q, -1.0),
            _call(kc.auto_energy_bounds, n_src, "proton"), _call(kc.grid_diagnostics, "ab", layers),
            _call(kc.build_radial_grid, layers, n_src, "flux")), many),
        ("mesh", "grids and plans", lambda: (
            kc.build_radial_grid(layers, n_src, plan_q),
            kc.build_weight_windows_maybe(layers, n_src, plan_q, "neutron")), few),
    ]
    return ops


def _attrs(obj):
    """Reads every public attribute of obj (each getter once)."""
    return [getattr(obj, n) for n in dir(type(obj)) if not n.startswith("_") and not callable(getattr(obj, n))]


def _warn_error(fit):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        _call(fit.interpolate, quantity="dose-AP-neutron", t=50.0)


def _rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.parametrize("group", ["materials", "types", "functions", "buildup", "fit", "mesh"])
def test_memory_stays_flat_over_many_calls(group, tmp_path):
    """Traced Python memory (tracemalloc: every object the module creates)
    stays flat per operation, and so does the process's resident memory
    (native allocations of the core) over the whole group. Measured in the
    release build; the sanitizer run makes the same calls under ASan."""
    ops = [op for op in _leak_ops(tmp_path) if op[0] == group]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for _, _, fn, reps in ops:  # warm-up: caches, interned names, free lists
            for _ in range(max(reps // 10, 5)):
                fn()
        gc.collect()
        rss_before = _rss_bytes()
        leaks = []
        tracemalloc.start()
        try:
            for _, name, fn, reps in ops:
                # Two windows: a leak grows in both, a cache filling up
                # (of the interpreter's or the allocator's) settles.
                grown = []
                for _window in range(2):
                    gc.collect()
                    before = tracemalloc.get_traced_memory()[0]
                    for _ in range(reps):
                        fn()
                    gc.collect()
                    grown.append(tracemalloc.get_traced_memory()[0] - before)
                # One leaked object per call would be >= 16 bytes per call.
                if min(grown) > 8192 + 4 * reps:
                    leaks.append(f"{name}: +{grown} bytes over 2 x {reps} calls")
        finally:
            tracemalloc.stop()
        for _, _, fn, reps in ops:  # a second round without tracing, for the RSS
            for _ in range(reps):
                fn()
        gc.collect()
        rss_grown = _rss_bytes() - rss_before
    if SANITIZED:
        # Under ASan the calls are run for its checks only: its quarantine
        # holds freed memory back on purpose, and with PYTHONMALLOC=malloc the
        # interpreter's own caches take thousands of calls to settle.
        return
    assert not leaks, leaks
    assert rss_grown < 8 * 2**20, f"resident memory grew by {rss_grown} bytes"


class Mutator:
    """A number whose conversion clears, grows or shrinks the container it
    is being read from."""

    def __init__(self, target, mode):
        self.target, self.mode = target, mode

    def __float__(self):
        t = self.target
        if self.mode == "clear":
            t.clear()
        elif self.mode == "grow":
            if isinstance(t, dict):
                t.update({f"k{i}": 1.0 for i in range(64)})
            else:
                t.extend(t[:1] * 64)
        elif isinstance(t, dict):
            t.pop(next(iter(t)), None)
        else:
            del t[:1]
        return 1.0


@pytest.mark.parametrize("mode", ["clear", "grow", "shrink"])
def test_conversions_that_change_the_container_being_read(mode):
    """Every walk over a caller's dict or list survives the caller's own code
    changing that container mid-walk: the call returns or raises an ordinary
    exception."""
    def material():
        d = {"H": 1.0, "O": 1.0, "Fe": 1.0}
        d["O"] = Mutator(d, mode)
        return Material(d, 1.0).nuclide_mass_fractions()

    def from_dict():
        m = {"a": 1.0, "b": 2.0, "c": 3.0}
        m["b"] = Mutator(m, mode)
        return BuildupResult.from_dict({"mc": m}).scale(2.0)

    def synthesize():
        r = BuildupResult()
        mc = {"dose-AP-neutron": 1.0, "dose-AP-coupled-photon": 2.0}
        mc["dose-AP-neutron"] = Mutator(mc, mode)
        r.mc = mc
        pk = {}
        pk["dose-AP-neutron"] = Mutator(pk, mode)
        r.pk = pk
        r.synthesize_dose_totals()
        return r.to_dict()

    def fit():
        p = {"t": 1.0, "u": 2.0}
        p["t"] = Mutator(p, mode)
        r = BuildupResult()
        b = {"x": 1.0, "y": 2.0}
        b["x"] = Mutator(b, mode)
        r.buildup = b
        pts = [p, {"t": 2.0, "u": 3.0}]
        return BuildupFit(pts, [r, r])

    def spectrum():
        layers = [Layer(1.0), Layer(2.0)]
        lines = [(1e6, 1.0), (2e6, 1.0)]
        lines[0] = (Mutator(layers, mode), 1.0)
        lines.append((Mutator(lines, mode), 1.0))
        return kc.calculate_photon_transmission_fraction(layers, lines)

    def coeffs():
        c = [0.1, 0.2, 0.3]
        c[1] = Mutator(c, mode)
        return BuildupModel.polynomial(c)

    def grid():
        g = [0.0, 1.0, 2.0, 3.0]
        g[1] = Mutator(g, mode)
        return kc.grid_diagnostics(g, [Layer(3.0)])

    for fn in (material, from_dict, synthesize, fit, spectrum, coeffs, grid):
        try:
            fn()
        except (TypeError, ValueError, KeyError, StopIteration, RuntimeError):
            pass


class Finalised:
    """Counts its finalisations; converts to a float so that a build-up
    result accepts it as a value."""

    died = 0
    keep = []

    def __init__(self, resurrect=False):
        self.resurrect = resurrect

    def __float__(self):
        return 2.0

    def __del__(self):
        Finalised.died += 1
        if self.resurrect:
            Finalised.keep.append(self.owner)


def test_cycles_through_held_dictionaries_are_collected():
    """InterpolationResult holds its dictionary by reference, so a caller can
    make cycles through it: the collector frees them. (BuildupResult holds
    copies of plain numbers only: a value with __float__ is kept as its
    float, not referenced.)"""
    Finalised.died = 0
    for _ in range(500):
        i = InterpolationResult(1.0, 0.1)
        g = Finalised()
        g.owner = i
        i.extrapolated_axes["g"] = g
        i.extrapolated_axes["me"] = i
        del i, g
    gc.collect()
    assert Finalised.died == 500

    class Number:
        def __float__(self):
            return 1.5

    r = BuildupResult()
    r.buildup = {"flux-photon": Number()}
    assert type(r.buildup["flux-photon"]) is float and r.buildup == {"flux-photon": 1.5}
    assert kc.calculate_flux([Layer(1.0)], Source("photon", 1e6), r).buildup_factor == 1.5


# ----------------------------------------------------------------- threads


_FIRST_IMPORT = r"""
import json, sys, threading
sys.setswitchinterval(1e-6)
barrier = threading.Barrier(8)
out = [None] * 8
def work(i):
    barrier.wait()
    import korvane_core as kc
    m = kc.Material({"H2O": 1.0, "Fe": 0.2, "B4C": 0.01, "U235": 1e-3}, 2.0)
    f = m.nuclide_mass_fractions()
    t = kc.calculate_neutron_transmission_fraction([kc.Layer(5.0, m)], 2e6)
    p = kc.calculate_photon_transmission_fraction([kc.Layer(5.0, m)], 1e6)
    out[i] = [sorted(f.items()), t, p]
threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
for th in threads: th.start()
for th in threads: th.join()
print(json.dumps(out))
"""


def test_first_import_from_several_threads_at_once():
    """Eight threads import the module and build the registry tables at the
    same moment in a fresh interpreter; each sees the same tables and gets
    the result this process gets."""
    m = Material({"H2O": 1.0, "Fe": 0.2, "B4C": 0.01, "U235": 1e-3}, 2.0)
    expected = [sorted(m.nuclide_mass_fractions().items()),
                kc.calculate_neutron_transmission_fraction([Layer(5.0, m)], 2e6),
                kc.calculate_photon_transmission_fraction([Layer(5.0, m)], 1e6)]
    expected = json.loads(json.dumps(expected))
    for _ in range(3):
        proc = subprocess.run([sys.executable, "-c", _FIRST_IMPORT], capture_output=True, text=True, timeout=300,
                              env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
        assert proc.returncode == 0, proc.stderr
        for got in json.loads(proc.stdout):
            assert got == expected


class SlowFloat:
    """A number whose conversion lets other threads run in the middle of a
    call into the module."""

    def __init__(self, v):
        self.v = v

    def __float__(self):
        import time

        time.sleep(0)
        return self.v


def _thread_workload():
    water = Material({"H2O": 1.0}, 1.0)
    concrete = Material({"H": 0.01, "O": 0.53, "Si": 0.34, "Ca": 0.05, "Al": 0.03, "Fe": 0.02, "Na": 0.02}, 2.3)
    layers = [Layer(20.0, concrete), Layer(5.0, water), Layer(2.0)]
    res = BuildupResult()
    res.buildup = {"dose-AP-neutron": 1.7, "flux-photon": 2.5}
    fit = BuildupFit([{"t": 1.0}, {"t": 2.0}, {"t": 4.0}], [res] * 3)
    n_src = Source("neutron", 2e6)
    p_src = Source("photon", [(SlowFloat(6.62e5), 1.0), (1.25e6, SlowFloat(2.0))])
    q = Quantity.dose("AP")
    return [
        lambda: kc.calculate_neutron_transmission_fraction(layers, SlowFloat(2e6)),
        lambda: kc.calculate_photon_dose_rate(layers, [(SlowFloat(1e6), 1.0), (3e6, 1.0)], "ISO").dose,
        lambda: kc.calculate_dose(layers, n_src, "AP", res).dose,
        lambda: kc.calculate_flux(layers, p_src, res).flux,
        lambda: kc.calculate_secondary_photon_dose(layers, n_src, "AP").total_dose,
        lambda: Material.volume_mix(water, SlowFloat(0.3), concrete, 0.7).nuclide_mass_fractions(),
        lambda: fit.interpolate(quantity="dose-AP-neutron", t=SlowFloat(3.0)).value,
        lambda: kc.importance_at(layers, n_src, q, SlowFloat(10.0)),
        lambda: kc.build_radial_grid(layers, n_src, q),
    ]


def test_calculations_from_several_threads_match_one_thread():
    """Shared materials, layers, results and fits used by eight threads at
    once, with conversions that switch threads mid-call, give bit-for-bit
    the results of one thread."""
    work = _thread_workload()
    expected = [fn() for fn in work]
    errors = []
    rounds = 20 if not SANITIZED else 4
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)

    def run(seed):
        try:
            for r in range(rounds):
                for k in range(len(work)):
                    i = (k + seed + r) % len(work)
                    got = work[i]()
                    if got != expected[i]:
                        errors.append((i, got, expected[i]))
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(repr(e))

    try:
        threads = [threading.Thread(target=run, args=(s,)) for s in range(8)]
        for th in threads:
            th.start()
        for th in threads:
            th.join()
    finally:
        sys.setswitchinterval(old)
    assert not errors, errors[:5]


def test_mutating_a_shared_result_while_others_read_it():
    """One thread keeps replacing and editing a BuildupResult's dictionaries
    while others use it as the build-up of a calculation: every call returns
    a result or the resolver's error, never a fault."""
    water = Material({"H2O": 1.0}, 1.0)
    layers = [Layer(10.0, water)]
    src = Source("photon", 1e6)
    res = BuildupResult()
    res.buildup = {"flux-photon": 2.0}
    stop = threading.Event()
    failures = []

    def writer():
        i = 0
        while not stop.is_set():
            i += 1
            res.buildup = {"flux-photon": SlowFloat(2.0)} if i % 2 else {}
            res.buildup = {"flux-photon": 2.0}
            res.synthesize_dose_totals()
            res.mc = {f"k{j}": float(j) for j in range(i % 7)}

    def reader():
        for _ in range(300 if not SANITIZED else 60):
            try:
                r = kc.calculate_flux(layers, src, res)
                assert r.buildup_factor == 2.0
                res.scale(3.0)
                res.to_dict()
            except ValueError as e:
                if "doesn't contain 'flux-photon'" not in str(e):
                    failures.append(repr(e))
            except Exception as e:  # noqa: BLE001
                failures.append(repr(e))

    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        w = threading.Thread(target=writer)
        w.start()
        readers = [threading.Thread(target=reader) for _ in range(4)]
        for th in readers:
            th.start()
        for th in readers:
            th.join()
        stop.set()
        w.join()
    finally:
        sys.setswitchinterval(old)
    assert not failures, failures[:5]


# ---------------------------------------------------------- numbers at edges


def _finite(x):
    return isinstance(x, float) and math.isfinite(x)


@pytest.mark.parametrize("thickness", [5e3, 2e4, 1e6])
def test_very_thick_shields_underflow_to_zero(lead, water, thickness):
    """tau of thousands: exp(-tau) underflows to exactly 0 and every quantity
    is 0, not NaN, with every build-up model whose B(tau) stays finite."""
    for layers in ([Layer(thickness, lead)], [Layer(thickness, water), Layer(thickness, lead)]):
        assert kc.calculate_photon_transmission_fraction(layers, 1e6) == 0.0
        assert kc.calculate_photon_transmission_fraction(layers, [(1e6, 1.0), (5e5, 2.0)]) == 0.0
        for model in (None, BuildupModel.linear(1.0), BuildupModel.constant(3.0),
                      BuildupModel.polynomial([1.0, 0.5, 0.1]), BuildupModel.taylor(0.5, 0.05, 0.1)):
            for r in (kc.calculate_photon_uncollided_flux(layers, 1e6, model),
                      kc.calculate_photon_dose_rate(layers, [(1e6, 1.0), (2e6, 1.0)], "AP", model),
                      kc.calculate_dose(layers, Source("photon", 6.62e5), "ISO", model)):
                assert r.flux == 0.0 and r.dose in (None, 0.0), (thickness, model, r)
                assert r.transmission_fraction == 0.0
                assert _finite(r.optical_thickness) and r.optical_thickness > 400
                assert r.scale(1e20).flux == 0.0
        t = kc.calculate_neutron_transmission_fraction(layers, 2e6)
        assert _finite(t) and 0.0 <= t < 1e-3
        sg = kc.calculate_secondary_photon_dose(layers, Source("neutron", 2e6), "AP")
        for v in (sg.neutron_dose, sg.secondary_photon_dose, sg.total_dose):
            assert _finite(v) and v >= 0.0


def test_build_up_that_overflows_meets_underflowed_transmission(lead):
    """Where B(tau) itself overflows to inf while exp(-tau) is 0 (a Taylor
    form with a negative exponent grows like e^(0.1 tau), far slower than the
    attenuation), the flux is zero, not 0 x inf = NaN; the same for the
    neutron flux at the mid-radii of the secondary-photon dose."""
    model = BuildupModel.taylor(10.0, -0.1, 0.05)
    ok = kc.calculate_photon_uncollided_flux([Layer(500.0, lead)], 1e6, model)
    assert _finite(ok.flux) and _finite(ok.buildup_factor)
    thick = kc.calculate_photon_uncollided_flux([Layer(1e4, lead)], 1e6, model)
    assert thick.transmission_fraction == 0.0 and thick.buildup_factor == math.inf
    assert thick.flux == 0.0
    dose = kc.calculate_photon_dose_rate([Layer(1e4, lead)], [(1e6, 1.0), (2e6, 1.0)], "AP", model)
    assert dose.flux == 0.0 and dose.dose == 0.0
    sg = kc.calculate_secondary_photon_dose([Layer(1e5, lead)], Source("neutron", 2e6), "AP", model)
    for v in (sg.neutron_dose, sg.secondary_photon_dose, sg.total_dose):
        assert _finite(v) and v >= 0.0


@pytest.mark.parametrize("thickness", [1e-12, 1e-9, 1e-6])
def test_very_thin_shields(lead, thickness):
    """A shell of 1e-12 cm: T is 1 to within tau, the flux is the bare
    1/(4 pi R^2), huge but finite."""
    for particle, energy in (("photon", 1e6), ("neutron", 2e6)):
        r = kc.calculate_dose([Layer(thickness, lead)], Source(particle, energy), "AP")
        assert 0.0 < r.transmission_fraction <= 1.0
        assert r.optical_thickness < 1e-4
        bare = 1.0 / (thickness * (thickness * 12.566370614359172))
        assert r.flux == pytest.approx(bare * r.transmission_fraction, rel=1e-12)
        assert _finite(r.flux) and _finite(r.dose) and r.dose > 0
        sg = kc.calculate_secondary_photon_dose([Layer(thickness, lead)], Source("neutron", 2e6), "AP")
        assert _finite(sg.total_dose) and sg.total_dose > 0


def _range_of(fn):
    """(min, max, name) of the table that refuses fn()."""
    with pytest.raises(ValueError) as info:
        fn()
    m = OUT_OF_RANGE.fullmatch(str(info.value))
    assert m, str(info.value)
    return float(m.group(2)), float(m.group(3)), m.group(4)


def test_neutron_energies_exactly_at_each_nuclide_table_end(natural):
    """1e-5 eV and each nuclide's last tabulated energy are inside its table;
    the next double outside is refused, naming the nuclide and its range."""
    checked = 0
    for nuclides in natural.values():
        for nuc in nuclides:
            layers = [Layer(1.0, Material({nuc: 1.0}, 1.0))]
            try:
                kc.calculate_neutron_transmission_fraction(layers, 1e6)
            except ValueError as e:
                assert str(e) == f"unknown nuclide: {nuc}"
                continue
            lo, hi, name = _range_of(lambda: kc.calculate_neutron_transmission_fraction(layers, 1e13))
            assert (lo, name) == (1e-5, nuc)
            for e in (lo, hi):
                t = kc.calculate_neutron_transmission_fraction(layers, e)
                assert _finite(t) and 0.0 <= t <= 1.0, (nuc, e, t)
                flux = kc.calculate_neutron_uncollided_flux(layers, [(e, 1.0)]).flux
                assert _finite(flux)
            for e in (math.nextafter(lo, 0.0), math.nextafter(hi, math.inf)):
                assert _range_of(lambda: kc.calculate_neutron_transmission_fraction(layers, e)) == (lo, hi, nuc)
            checked += 1
    assert checked > 250


def test_photon_energies_exactly_at_each_element_table_end(natural):
    """1 eV and 1e11 eV are inside every element's photon table; the next
    double outside is refused with the element's name."""
    for sym, nuclides in natural.items():
        layers = [Layer(1.0, Material({sym: 1.0}, 1.0))]
        for e in (1.0, 1e11):
            t = kc.calculate_photon_transmission_fraction(layers, e)
            assert _finite(t) and 0.0 <= t <= 1.0, (sym, e, t)
        for e in (math.nextafter(1.0, 0.0), math.nextafter(1e11, math.inf)):
            assert _range_of(lambda: kc.calculate_photon_transmission_fraction(layers, e)) == (1.0, 1e11, sym)


@pytest.mark.parametrize("particle, lo, hi", [("neutron", 1e-3, 1e10), ("photon", 1e4, 1e10)])
def test_dose_energies_exactly_at_the_dose_table_ends(particle, lo, hi):
    """Through a void shell no cross-section limits the energy: both ends of
    the dose-coefficient table give a finite dose in every geometry, and the
    next double outside is refused naming the dose table."""
    layers = [Layer(10.0)]
    for g in GEOMETRIES:
        for e in (lo, hi):
            r = kc.calculate_dose(layers, Source(particle, e), g)
            assert _finite(r.dose) and r.dose > 0.0, (g, e)
            r = kc.calculate_dose(layers, Source(particle, [(e, 1.0), (math.sqrt(lo * hi), 1.0)]), g)
            assert _finite(r.dose) and r.dose > 0.0
        for e in (math.nextafter(lo, 0.0), math.nextafter(hi, math.inf)):
            assert _range_of(lambda: kc.calculate_dose(layers, Source(particle, e), g)) == (
                lo, hi, f"{particle} dose {g}")


def test_secondary_photon_dose_at_the_neutron_table_ends(water):
    """The coupled dose at the lowest and highest neutron energies water's
    tables share is finite."""
    layers = [Layer(20.0, water)]
    lo, hi, _ = _range_of(lambda: kc.calculate_neutron_transmission_fraction(layers, 1e13))
    for e in (1e-3, hi):
        r = kc.calculate_secondary_photon_dose(layers, Source("neutron", e), "AP")
        assert all(_finite(v) and v >= 0 for v in (r.neutron_dose, r.secondary_photon_dose, r.total_dose)), e


class CountingFloat:
    """A weight that counts its conversions."""

    count = 0

    def __init__(self, v):
        self.v = v

    def __float__(self):
        CountingFloat.count += 1
        return self.v


def test_a_million_line_spectrum(water, iron):
    """A spectrum of 10^6 lines is the 10^3-line spectrum it repeats, to
    rounding; each line is converted once (the work grows with the number of
    lines, not with its square)."""
    layers = [Layer(10.0, water), Layer(3.0, iron)]
    base = [(1e5 * (1.0 + i / 10.0), 1.0 + (i % 7)) for i in range(1000)]
    lines = base * 1000
    ref_t = kc.calculate_photon_transmission_fraction(layers, base)
    assert kc.calculate_photon_transmission_fraction(layers, lines) == pytest.approx(ref_t, rel=1e-9)
    ref = kc.calculate_dose(layers, Source("photon", base), "AP")
    src = Source("photon", lines)
    assert repr(src) == "Source(particle='photon', energy=1000000 lines)"
    got = kc.calculate_dose(layers, src, "AP")
    for attr in ("flux", "dose", "optical_thickness", "transmission_fraction", "buildup_factor"):
        assert getattr(got, attr) == pytest.approx(getattr(ref, attr), rel=1e-9), attr
    assert got.total_distance_cm == ref.total_distance_cm
    assert len(src.energy) == 10**6

    CountingFloat.count = 0
    weight = CountingFloat(2.0)
    counted = [(1e6, weight)] * 10**6
    t = kc.calculate_neutron_transmission_fraction(layers, counted)
    assert t == pytest.approx(kc.calculate_neutron_transmission_fraction(layers, 1e6), rel=1e-9)
    assert CountingFloat.count == 10**6


@pytest.mark.parametrize("ratio", [2.33e-319, 5e-324, 1e-300, 1e-12])
def test_radial_grid_with_a_vanishing_ratio_per_bin(water, ratio):
    """A log ratio per bin of almost nothing asks for astronomically many
    edges (the fuzzer found this hanging): merging keeps the grid to the
    minimum width, and without merging the call fails with MemoryError."""
    layers = [Layer(10.0, water), Layer(5.0)]
    src = Source("photon", 1e6)
    grid = kc.build_radial_grid(layers, src, Quantity.flux(), ratio, 0.5)
    assert grid[0] == 0.0 and grid[-1] == 15.0
    assert all(b - a >= 0.5 for a, b in zip(grid, grid[1:]))
    for width in (0.0, -1.0):
        with pytest.raises(MemoryError):
            kc.build_radial_grid(layers, src, Quantity.flux(), ratio, width)
        with pytest.raises(MemoryError):
            kc.build_weight_windows_maybe(layers, src, Quantity.flux(), "photon", ratio, width)


def test_very_long_composition_keys():
    """A formula of 60000 tokens is water; a key of a million characters
    fails with the parser's message at the right (character) position."""
    water = Material({"H2O": 1.0}, 1.0).nuclide_mass_fractions()
    long_water = Material({"H2O" * 20000: 1.0}, 1.0).nuclide_mass_fractions()
    assert long_water.keys() == water.keys()
    for nuc, v in water.items():
        assert long_water[nuc] == pytest.approx(v, rel=1e-9)
    key = "é" * 10**6 + "H"
    with pytest.raises(ValueError) as info:
        Material({key: 1.0}, 1.0).nuclide_mass_fractions()
    assert str(info.value) == f"failed to parse chemical formula: unexpected character 'é' at position 0 in '{key}'"
    key = "Fe" * 10**5 + "é"
    with pytest.raises(ValueError) as info:
        Material({key: 1.0}, 1.0).nuclide_mass_fractions()
    assert str(info.value).startswith(f"failed to parse chemical formula: unexpected character 'é' at position {2 * 10**5} ")


def test_compositions_with_hundreds_of_keys(natural):
    """Every natural nuclide and every element as keys of one material (and
    a few formulas): the mass fractions are the fraction-weighted mean of the
    keys' own, sum to 1 and work in a calculation."""
    comp = {}
    for i, (sym, nuclides) in enumerate(natural.items()):
        comp[sym] = 1.0 + (i % 5)
        for j, nuc in enumerate(nuclides):
            comp[nuc] = 0.5 + ((i + j) % 3)
    comp.update({"H2O": 3.0, "CaCO3": 2.0, "Fe2O3": 1.5, "C2H5OH": 0.5, "B4C": 0.25})
    assert len(comp) > 350
    m = Material(comp, 4.0)
    got = m.nuclide_mass_fractions()
    assert sum(got.values()) == pytest.approx(1.0, abs=1e-12)
    assert all(_finite(v) and v >= 0 for v in got.values())
    total = sum(comp.values())
    expected = {}
    for key, f in comp.items():
        for nuc, w in Material({key: 1.0}, 1.0).nuclide_mass_fractions().items():
            expected[nuc] = expected.get(nuc, 0.0) + f * w / total
    assert got.keys() == expected.keys()
    for nuc, v in expected.items():
        assert got[nuc] == pytest.approx(v, rel=1e-9, abs=1e-15), nuc
    atom = Material(comp, 4.0, "atom").nuclide_mass_fractions()
    assert sum(atom.values()) == pytest.approx(1.0, abs=1e-12)
    assert len(repr(m)) > 3000
    t = kc.calculate_photon_transmission_fraction([Layer(1.0, m)], 1e6)
    assert 0.0 < t < 1.0
    mixed = Material.volume_mix(m, 1.0, Material({"H2O": 1.0}, 1.0), 1.0)
    assert sum(mixed.nuclide_mass_fractions().values()) == pytest.approx(1.0, abs=1e-12)
