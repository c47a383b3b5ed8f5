"""BuildupResult, InterpolationResult and the resolution of a calculation's
`buildup` argument."""

import copy
import math

import pytest

import korvane_core as k

VOID_FLUX = 7.957747154594767e-4  # 1 / (4 pi 10^2): a 10 cm void shell


def raises(exc, message, fn, *args, **kwargs):
    with pytest.raises(exc) as info:
        fn(*args, **kwargs)
    assert str(info.value) == message


def make(**fields):
    r = k.BuildupResult()
    for name, value in fields.items():
        setattr(r, name, value)
    return r


# ------------------------------------------------------------ BuildupResult


def test_new_result_defaults_and_repr():
    r = k.BuildupResult()
    assert (r.mc, r.mc_std_dev, r.pk, r.buildup) == ({}, {}, {}, {})
    assert (r.optical_thickness, r.source_strength) == (0.0, 1.0)
    assert repr(r) == ("BuildupResult(mc={}, mc_std_dev={}, pk={}, buildup={}, "
                       "optical_thickness=0, source_strength=1)")
    r.mc = {"flux-neutron": 2}
    r.optical_thickness = 3.25
    assert repr(r) == ("BuildupResult(mc={'flux-neutron': 2}, mc_std_dev={}, pk={}, buildup={}, "
                       "optical_thickness=3.25, source_strength=1)")
    raises(TypeError, "BuildupResult.__new__() takes 0 positional arguments but 1 was given", k.BuildupResult, 1)


def test_dicts_are_checked_copies_behind_read_only_views():
    """A result's dictionaries change only through its setters: nothing
    handed in or out is shared, so no value escapes their checks."""
    d = {"flux-neutron": 1.5}
    r = make(mc=d)
    d["dose-AP-neutron"] = "never seen by r"
    assert r.mc == {"flux-neutron": 1.5}
    with pytest.raises(TypeError):
        r.mc["dose-AP-neutron"] = "oops"
    assert r.mc == {"flux-neutron": 1.5}
    out = r.to_dict()
    assert list(out) == ["mc", "mc_std_dev", "pk", "buildup", "optical_thickness", "source_strength"]
    out["mc"]["x"] = "oops"
    assert r.mc == {"flux-neutron": 1.5}
    back = k.BuildupResult.from_dict({"mc": d | {"dose-AP-neutron": 2}, "buildup": {"flux-neutron": 1}})
    back_d = {"flux-neutron": 1.5, "dose-AP-neutron": 2}
    assert back.mc == back_d and back.buildup["flux-neutron"] == 1 and type(back.buildup["flux-neutron"]) is int
    c = copy.copy(back)
    assert c == back and c.mc is not back.mc
    c.mc = {}
    assert back.mc == back_d
    c.mc = back.mc  # a view is taken as a dict is
    assert c.mc == back_d
    c.mc = {}
    assert back.mc == back_d


class NoRepr:
    def __repr__(self):
        raise RuntimeError("no")

    def __hash__(self):
        return 1


@pytest.mark.parametrize(
    "name, value, message",
    [
        ("mc", {"flux-neutron": "x"}, "BuildupResult.mc value at key 'flux-neutron' must be float, got str"),
        ("pk", {"a": 1.0, "b": None}, "BuildupResult.pk value at key 'b' must be float, got NoneType"),
        ("pk", {"a": 1.0, 7: 1.0}, "BuildupResult.pk key 7 must be str, got int"),
        ("buildup", {NoRepr(): 1.0}, "BuildupResult.buildup key <unrepr> must be str, got NoRepr"),
        ("mc", {"q": 10**400}, "BuildupResult.mc value at key 'q' must be float, got int"),
        ("mc_std_dev", [("a", 1.0)], "BuildupResult.mc_std_dev must be a dict, got list"),
        ("optical_thickness", "1", None),
        ("mc", {"q": float("nan")}, "BuildupResult.mc value at key 'q' must be finite, got NaN"),
        ("buildup", {"q": float("inf")}, "BuildupResult.buildup value at key 'q' must be finite, got inf"),
        ("pk", {"q": -float("inf")}, "BuildupResult.pk value at key 'q' must be finite, got -inf"),
        ("optical_thickness", float("nan"), "BuildupResult.optical_thickness must be finite, got NaN"),
    ],
)
def test_setter_validation_keeps_old_value(name, value, message):
    r = make(mc={"old": 1.0}, pk={"old": 1.0}, buildup={"old": 1.0}, mc_std_dev={"old": 1.0},
             optical_thickness=2.0)
    before = getattr(r, name)
    with pytest.raises((TypeError, ValueError)) as info:
        setattr(r, name, value)
    if message is None:
        assert str(info.value).startswith("argument 'value': ")
    else:
        assert str(info.value) == message
    assert getattr(r, name) is before or getattr(r, name) == before


def test_setters_accept_numbers_as_given_and_refuse_delete():
    r = make(mc={"a": 1, "b": True, "c": 2.5}, optical_thickness=3)
    assert r.mc == {"a": 1, "b": True, "c": 2.5} and type(r.mc["a"]) is int
    assert r.optical_thickness == 3.0 and type(r.optical_thickness) is float
    for name in ("mc", "mc_std_dev", "pk", "buildup", "optical_thickness"):
        with pytest.raises(AttributeError, match="^can't delete attribute$"):
            delattr(r, name)
    with pytest.raises(AttributeError):
        r.source_strength = 2.0
    assert k.BuildupResult.source_strength.__doc__ == (
        "Source strength baked into `mc`, `mc_std_dev`, and `pk`. 1.0 means per\n"
        "source particle (unscaled). Set via `scale()`.")


def test_scale_replaces_previous_strength():
    r = make(mc={"q": 2.0}, mc_std_dev={"q": 0.5}, pk={"q": 4}, buildup={"q": 0.5}, optical_thickness=7.0)
    once = r.scale(10)
    twice = once.scale(10)
    assert (twice.mc, twice.mc_std_dev, twice.pk) == ({"q": 20.0}, {"q": 5.0}, {"q": 40.0})
    assert (twice.source_strength, twice.optical_thickness) == (10.0, 7.0)
    assert twice.buildup == {"q": 0.5} and twice.buildup is not r.buildup
    assert once.scale(100).mc == {"q": 200.0}
    # the receiver keeps its values
    assert (r.mc, r.source_strength, type(r.pk["q"])) == ({"q": 2.0}, 1.0, int)


@pytest.mark.parametrize(
    "strength, message",
    [
        (0, "invalid source strength: 0 (must be > 0)"),
        (-3, "invalid source strength: -3 (must be > 0)"),
        (float("nan"), "invalid source strength: NaN (must be > 0)"),
        (float("inf"), "invalid source strength: inf (must be > 0)"),
    ],
)
def test_scale_rejects_non_positive_strength(strength, message):
    raises(ValueError, message, k.BuildupResult().scale, strength)


def test_scale_refuses_an_unconvertible_strength():
    with pytest.raises(TypeError, match=r"^argument 'strength': "):
        k.BuildupResult().scale(None)


MISSING_ALL = ("BuildupResult.from_dict: dict missing all of 'mc', 'mc_std_dev', 'pk', 'buildup' - "
               "looks like a malformed or wrong-shape payload.")


@pytest.mark.parametrize(
    "d, exc, message",
    [
        ({}, ValueError, MISSING_ALL),
        ({"optical_thickness": 1.0, "source_strength": 2.0}, ValueError, MISSING_ALL),
        ({"mc": [1.0]}, TypeError, "BuildupResult.mc must be a dict, got list"),
        ({"buildup": {}, "source_strength": -4}, ValueError,
         "BuildupResult.source_strength must be finite and > 0, got -4.0"),
        ({"buildup": {}, "source_strength": 0}, ValueError,
         "BuildupResult.source_strength must be finite and > 0, got 0.0"),
        ({"buildup": {}, "optical_thickness": float("inf")}, ValueError,
         "BuildupResult.optical_thickness must be finite, got inf"),
        ({"mc": {}, "pk": {"dose-AP-neutron": "1"}}, TypeError,
         "BuildupResult.pk value at key 'dose-AP-neutron' must be float, got str"),
        ({"buildup": {}, "optical_thickness": "x"}, TypeError, None),
        ([("mc", {})], TypeError, "argument 'd': 'list' object cannot be converted to 'PyDict'"),
    ],
)
def test_from_dict_errors(d, exc, message):
    with pytest.raises(exc) as info:
        k.BuildupResult.from_dict(d)
    if message is not None:
        assert str(info.value) == message


def test_from_dict_defaults():
    only_buildup = k.BuildupResult.from_dict({"buildup": {}, "other": 1})
    assert (only_buildup.mc, only_buildup.pk, only_buildup.optical_thickness, only_buildup.source_strength) == (
        {}, {}, 0.0, 1.0)
    r = k.BuildupResult.from_dict({"mc": {"q": 1}, "optical_thickness": 2, "source_strength": 4})
    assert (r.mc_std_dev, r.pk, r.buildup, r.optical_thickness, r.source_strength) == ({}, {}, {}, 2.0, 4.0)
    assert k.BuildupResult.from_dict.__text_signature__ == "(d)"
    assert k.BuildupResult.to_dict.__doc__ == "Convert to a plain dict."


def test_synthesize_dose_totals_example_and_idempotence():
    r = make(
        mc={"dose-AP-neutron": 2, "dose-AP-coupled-photon": 1},
        mc_std_dev={"dose-AP-neutron": 0.3, "dose-AP-coupled-photon": 0.4},
        pk={"dose-AP-neutron": 4},
    )
    assert r.synthesize_dose_totals() is None
    expected = (
        {"dose-AP-neutron": 2, "dose-AP-coupled-photon": 1, "dose-AP-total": 3.0},
        {"dose-AP-neutron": 0.3, "dose-AP-coupled-photon": 0.4, "dose-AP-total": 0.5},
        {"dose-AP-neutron": 4, "dose-AP-total": 4.0, "dose-AP-coupled-photon": 4.0},
        {"dose-AP-total": 0.75, "dose-AP-coupled-photon": 0.25},
    )
    assert (r.mc, r.mc_std_dev, r.pk, r.buildup) == expected
    r.synthesize_dose_totals()
    assert (r.mc, r.mc_std_dev, r.pk, r.buildup) == expected


@pytest.mark.parametrize(
    "mc, pk, want_mc_total, want_pk, want_buildup",
    [
        # no coupled-photon dose for ROT: nothing is written for it
        ({"dose-ROT-neutron": 1.0}, {"dose-ROT-neutron": 1.0}, None, {"dose-ROT-neutron": 1.0}, {}),
        # no point-kernel value: only the mc and mc_std_dev totals
        ({"dose-ISO-neutron": 1.0, "dose-ISO-coupled-photon": 2.0}, {}, 3.0, {}, {}),
        # a zero point-kernel value: pk total only, no build-up entries
        ({"dose-PA-neutron": 1.0, "dose-PA-coupled-photon": 2.0}, {"dose-PA-neutron": 0},
         3.0, {"dose-PA-neutron": 0, "dose-PA-total": 0.0}, {}),
    ],
)
def test_synthesize_dose_totals_partial(mc, pk, want_mc_total, want_pk, want_buildup):
    r = make(mc=dict(mc), pk=dict(pk))
    r.synthesize_dose_totals()
    totals = [key for key in r.mc if key.endswith("-total")]
    if want_mc_total is None:
        assert totals == [] and r.mc_std_dev == {}
    else:
        assert [r.mc[t] for t in totals] == [want_mc_total]
        assert [r.mc_std_dev[t] for t in totals] == [0.0]
    assert (r.pk, r.buildup) == (want_pk, want_buildup)


# ------------------------------------------------------ InterpolationResult


def test_interpolation_result_construction_and_repr():
    r = k.InterpolationResult(1.0, 0.1)
    assert (r.value, r.sigma, r.is_extrapolated, r.extrapolated_axes) == (1.0, 0.1, False, {})
    assert repr(r) == "InterpolationResult(value=1, sigma=0.1, is_extrapolated=false)"
    r2 = k.InterpolationResult(2, 0, True)
    assert type(r2.value) is float and repr(r2).endswith("is_extrapolated=true)")
    axes = {"thickness": (30.0, 1.0, 20.0)}
    r3 = k.InterpolationResult(value=1.85, sigma=float("nan"), extrapolated_axes=axes)
    assert r3.extrapolated_axes is axes
    assert repr(r3) == "InterpolationResult(value=1.85, sigma=NaN, is_extrapolated=false)"
    assert k.InterpolationResult.__text_signature__ == "(value, sigma, is_extrapolated=False, extrapolated_axes=None)"
    assert k.InterpolationResult.__doc__ == "Result of a BuildupTable interpolation query."


@pytest.mark.parametrize(
    "args, message",
    [
        ((1.0, 0.1, 1), "argument 'is_extrapolated': 'int' object cannot be converted to 'PyBool'"),
        ((1.0, 0.1, False, []), "argument 'extrapolated_axes': 'list' object cannot be converted to 'PyDict'"),
        ((1.0,), "InterpolationResult.__new__() missing 1 required positional argument: 'sigma'"),
    ],
)
def test_interpolation_result_constructor_errors(args, message):
    raises(TypeError, message, k.InterpolationResult, *args)


def test_interpolation_result_assignment():
    r = k.InterpolationResult(1.0, 0.1)
    r.value, r.sigma, r.is_extrapolated = 3, 0.5, True
    assert (r.value, r.sigma, r.is_extrapolated) == (3.0, 0.5, True)
    new_axes = {"x": (1, 2, 3)}
    r.extrapolated_axes = new_axes
    assert r.extrapolated_axes is new_axes
    raises(TypeError, "argument 'value': 'NoneType' object cannot be converted to 'PyDict'",
           setattr, r, "extrapolated_axes", None)
    raises(TypeError, "argument 'value': 'int' object cannot be converted to 'PyBool'",
           setattr, r, "is_extrapolated", 0)
    with pytest.raises(TypeError, match=r"^argument 'value': "):
        r.value = "x"
    assert (r.value, r.is_extrapolated, r.extrapolated_axes) == (3.0, True, new_axes)
    for name in ("value", "sigma", "is_extrapolated", "extrapolated_axes"):
        raises(AttributeError, "can't delete attribute", delattr, r, name)


# -------------------------------------------------------- build-up resolver


def flux(buildup):
    return k.calculate_flux([k.Layer(10)], k.Source("photon", 1e6), buildup=buildup)


@pytest.mark.parametrize(
    "buildup, factor",
    [
        (None, 1.0),
        (k.BuildupModel.constant(2.5), 2.5),
        (k.InterpolationResult(1.5, float("nan")), 1.5),
        (make(buildup={"flux-photon": 3, "flux-neutron": 9.0}), 3.0),
    ],
)
def test_resolver_paths(buildup, factor):
    r = flux(buildup)
    assert (r.flux, r.buildup_factor) == (VOID_FLUX * factor, factor)


def test_resolver_uses_dose_key_of_geometry_and_particle():
    b = make(buildup={"dose-ROT-photon": 2.0, "flux-photon": 5.0})
    plain = k.calculate_dose([k.Layer(10)], k.Source("photon", 1e6), "ROT")
    built = k.calculate_dose([k.Layer(10)], k.Source("photon", 1e6), "ROT", buildup=b)
    assert built.buildup_factor == 2.0 and built.dose == plain.dose * 2.0


@pytest.mark.parametrize(
    "buildup, exc, message",
    [
        (make(buildup={"flux-neutron": 1.0, "dose-AP-neutron": 1.0}), ValueError,
         "BuildupResult doesn't contain 'flux-photon'. Available: [\"dose-AP-neutron\", \"flux-neutron\"]"),
        (k.BuildupResult(), ValueError, "BuildupResult doesn't contain 'flux-photon'. Available: []"),
        (make(buildup={"b": 1.0, "Z": 1.0, "a": 1.0}), ValueError,
         "BuildupResult doesn't contain 'flux-photon'. Available: [\"Z\", \"a\", \"b\"]"),
        (2.0, TypeError, "buildup must be BuildupModel, BuildupResult, or InterpolationResult"),
        ({"flux-photon": 2.0}, TypeError, "buildup must be BuildupModel, BuildupResult, or InterpolationResult"),
    ],
)
def test_resolver_errors(buildup, exc, message):
    raises(exc, message, flux, buildup)


