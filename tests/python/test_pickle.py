"""Every value class pickles and unpickles to an object with the same state,
and calculations on unpickled objects give identical results and errors."""
import copy
import math
import pickle

import pytest

import korvane_core as kc

WATER = kc.Material({"H2O": 1.0}, 1.0)
STEEL = kc.Material({"Fe": 0.7, "Cr": 0.2, "Ni": 0.1}, 7.9, "mass")
ATOM = kc.Material({"H": 2, "O": 1}, 1.0, "atom")
PHOTON = kc.Source("photon", 662000)
NEUTRON = kc.Source("neutron", 2e6)


def state(obj):
    """Everything observable about a value, as plain data."""
    if isinstance(obj, kc.Material):
        return ("Material", obj.__reduce__()[1], repr(obj))
    if isinstance(obj, kc.Layer):
        return ("Layer", obj.thickness, state(obj.material) if obj.has_material else None, repr(obj))
    if isinstance(obj, kc.BuildupResult):
        return ("BuildupResult", obj.to_dict(), repr(obj))
    if isinstance(obj, kc.InterpolationResult):
        return ("InterpolationResult", obj.value, obj.sigma, obj.is_extrapolated, obj.extrapolated_axes, repr(obj))
    if isinstance(obj, kc.BuildupFit):
        return ("BuildupFit", obj.axis_names, obj.axis_ranges, obj.available_quantities, repr(obj))
    if isinstance(obj, kc.GridDiagnostics):
        return tuple(getattr(obj, a) for a in
                     ("n_bins", "min_bin_width_cm", "max_bin_width_cm", "bins_in_voids", "total_thickness_cm"))
    if isinstance(obj, kc.WeightWindowPlan):
        return (obj.r_grid, obj.energy_bounds, obj.lower_bounds, obj.tau_total, repr(obj))
    return (type(obj).__name__, obj.__reduce__()[1], repr(obj))


def round_trip(obj, protocol=pickle.HIGHEST_PROTOCOL):
    return pickle.loads(pickle.dumps(obj, protocol=protocol))


def make_fit():
    points, results = [], []
    for t in (1.0, 2.0, 4.0, 8.0):
        r = kc.BuildupResult()
        r.buildup = {"dose-AP-photon": 1 + 0.4 * t, "flux-photon": 1 + 0.5 * t}
        r.pk = {"dose-AP-photon": 1e-6 / t, "flux-photon": 2e-6 / t}
        r.mc_std_dev = {"dose-AP-photon": 1e-8 * t}
        points.append({"t": t})
        results.append(r)
    return kc.BuildupFit(points, results), points, results


def plan():
    layers = [kc.Layer(30, WATER), kc.Layer(10, STEEL)]
    p = kc.build_weight_windows_maybe(layers, NEUTRON, kc.Quantity.flux(), "neutron")
    assert p is not None
    return p


def scaled_result():
    r = kc.BuildupResult.from_dict({"mc": {"flux-neutron": 2}, "pk": {"flux-neutron": 4.0},
                                    "buildup": {"flux-neutron": 0.5}, "optical_thickness": 3.5})
    return r.scale(1e9)


CASES = {
    "material": lambda: WATER,
    "material atom mode": lambda: ATOM,
    "material bad fraction mode": lambda: kc.Material({"Fe": 1}, 7.9, "volume"),
    "material unknown key": lambda: kc.Material({"Xx": 1}, 1.0),
    "mixed material with zero shares": lambda: kc.Material.volume_mix(WATER, 0, STEEL, 1),
    "layer": lambda: kc.Layer(2.5, STEEL),
    "void layer": lambda: kc.Layer(7),
    "mono source": lambda: PHOTON,
    "spectrum source": lambda: kc.Source("neutron", [(1e6, 0.25), (1.4e7, 0.75)]),
    "empty spectrum": lambda: kc.Source("photon", []),
    "model none": kc.BuildupModel.none,
    "model linear": lambda: kc.BuildupModel.linear(0.5),
    "model polynomial": lambda: kc.BuildupModel.polynomial([0.5, 0.25, -1e-3]),
    "model empty polynomial": lambda: kc.BuildupModel.polynomial([]),
    "model taylor": lambda: kc.BuildupModel.taylor(10, 0.1, -0.05),
    "model constant": lambda: kc.BuildupModel.constant(2.5),
    "flux result": lambda: kc.calculate_flux([kc.Layer(10, WATER)], PHOTON),
    "dose result scaled": lambda: kc.calculate_dose([kc.Layer(10, WATER)], PHOTON, "AP").scale(3.7e10),
    "secondary gamma result": lambda: kc.calculate_secondary_photon_dose([kc.Layer(20, WATER)], NEUTRON, "AP").scale(5),
    "buildup result": scaled_result,
    "interpolation result": lambda: kc.InterpolationResult(1.5, float("nan"), True, {"t": (10.0, 1.0, 5.0)}),
    "buildup fit": lambda: make_fit()[0],
    "quantity flux": kc.Quantity.flux,
    "quantity dose": lambda: kc.Quantity.dose("ROT"),
    "quantity secondary photon dose": lambda: kc.Quantity.secondary_photon_dose("ap"),
    "weight-window plan": plan,
    "grid diagnostics": lambda: kc.grid_diagnostics([0.0, 1.0, 3.0, 6.0], [kc.Layer(3), kc.Layer(3, WATER)]),
}


def test_every_class_is_covered():
    covered = {type(make()).__name__ for make in CASES.values()}
    classes = {n for n in dir(kc) if isinstance(getattr(kc, n), type)}
    assert covered == classes


@pytest.mark.parametrize("make", CASES.values(), ids=CASES.keys())
@pytest.mark.parametrize("protocol", [0, 2, pickle.HIGHEST_PROTOCOL])
def test_round_trip_keeps_the_state(make, protocol):
    obj = make()
    copy_ = round_trip(obj, protocol)
    assert type(copy_) is type(obj)
    assert copy_ is not obj
    assert copy_ == obj and not copy_ != obj
    # the same through every attribute (a NaN sigma compares by its text)
    assert repr(state(copy_)) == repr(state(obj))
    if type(obj).__hash__ is not None:
        assert hash(copy_) == hash(obj)


@pytest.mark.parametrize("make", CASES.values(), ids=CASES.keys())
def test_copy_module_uses_the_same_protocol(make):
    obj = make()
    assert repr(state(copy.deepcopy(obj))) == repr(state(obj))


def outcome(fn, *args):
    try:
        r = fn(*args)
    except Exception as e:  # the error is part of the outcome
        return ("error", type(e).__name__, str(e))
    return ("ok", repr(r), getattr(r, "dose", None), getattr(r, "flux", None))


CALCULATIONS = {
    "photon dose": (kc.calculate_dose, [kc.Layer(5, WATER), kc.Layer(2, STEEL)], PHOTON, "AP"),
    "neutron flux with build-up": (kc.calculate_flux, [kc.Layer(30, ATOM)], NEUTRON, kc.BuildupModel.linear(0.3)),
    "secondary photons": (kc.calculate_secondary_photon_dose, [kc.Layer(40, WATER), kc.Layer(5, STEEL)], NEUTRON, "ISO"),
    "bad fraction mode": (kc.calculate_dose, [kc.Layer(1, kc.Material({"Fe": 1}, 7.9, "volume"))], PHOTON, "AP"),
    "unknown key": (kc.calculate_dose, [kc.Layer(1, kc.Material({"Xx": 1}, 1.0))], PHOTON, "AP"),
    "zero-share mix": (kc.calculate_transmission, [kc.Layer(1, kc.Material.volume_mix(WATER, 0, STEEL, 1))], PHOTON),
    "empty spectrum": (kc.calculate_dose, [kc.Layer(1, WATER)], kc.Source("photon", []), "AP"),
    "build-up result key": (kc.calculate_dose, [kc.Layer(1, WATER)], PHOTON, "AP", scaled_result()),
}


def test_equality_is_by_value():
    assert kc.Material({"H2O": 1.0}, 1.0) == WATER
    assert kc.Material({"H2O": 1.0}, 1.01) != WATER
    assert kc.Material({"H2O": 1.0}, 1.0, "atom") != WATER
    assert kc.Layer(3, WATER) == kc.Layer(3.0, kc.Material({"H2O": 1}, 1))
    assert kc.Layer(3, WATER) != kc.Layer(3, STEEL) and kc.Layer(3) != kc.Layer(3, WATER)
    assert kc.Source("photon", 1e6) != kc.Source("neutron", 1e6)
    assert kc.BuildupModel.linear(1) == kc.BuildupModel.linear(1.0) != kc.BuildupModel.constant(1)
    assert kc.Quantity.dose("AP") != kc.Quantity.secondary_photon_dose("AP")
    assert len({kc.Layer(1, WATER), kc.Layer(1, WATER), kc.Layer(2, WATER)}) == 2
    # not equal to other types, and no ordering
    assert WATER != "Material" and kc.Layer(1) != 1.0
    with pytest.raises(TypeError):
        kc.Layer(1) < kc.Layer(2)


def test_mutable_results_compare_by_value_but_do_not_hash():
    a, b = kc.BuildupResult(), kc.BuildupResult()
    assert a == b
    b.mc = {"flux-neutron": 1.0}
    assert a != b
    a.mc = {"flux-neutron": 1}  # an int equal to the float
    assert a == b
    nan = float("nan")
    assert kc.InterpolationResult(1.0, nan) == kc.InterpolationResult(1.0, nan)
    assert kc.InterpolationResult(1.0, nan) != kc.InterpolationResult(1.0, nan, True)
    for obj in (a, kc.InterpolationResult(1.0, 0.0)):
        with pytest.raises(TypeError):
            hash(obj)


def test_fits_are_equal_when_made_from_equal_inputs():
    assert make_fit()[0] == make_fit()[0]
    fit, points, results = make_fit()
    results[1].buildup = {"dose-AP-photon": 5.0, "flux-photon": 1.5}
    assert kc.BuildupFit(points, results) != fit
    assert hash(make_fit()[0]) == hash(fit)


@pytest.mark.parametrize("call", CALCULATIONS.values(), ids=CALCULATIONS.keys())
def test_calculations_on_unpickled_objects_are_identical(call):
    fn, *args = call
    assert outcome(fn, *round_trip(args)) == outcome(fn, *args)


def test_unpickled_material_keeps_its_mass_fractions_exactly():
    for m in (WATER, STEEL, ATOM, kc.Material.mass_mix(WATER, 1, STEEL, 3)):
        assert round_trip(m).nuclide_mass_fractions() == m.nuclide_mass_fractions()


def test_fit_is_pickled_by_points_and_results_and_predicts_identically():
    fit, points, results = make_fit()
    cls, (pts, res) = fit.__reduce__()
    assert cls is kc.BuildupFit
    assert pts == points
    assert [r.buildup for r in res] == [r.buildup for r in results]
    assert [r.pk for r in res] == [r.pk for r in results]
    assert [r.mc_std_dev for r in res] == [r.mc_std_dev for r in results]
    # later changes to the caller's results do not reach the pickle
    results[0].buildup = {"flux-photon": 99.0}
    copy_ = round_trip(fit)
    for t in (0.5, 1.0, 3.3, 8.0, 12.0):
        for q in fit.available_quantities:
            a = fit.interpolate(q, warn=False, t=t)
            b = copy_.interpolate(q, warn=False, t=t)
            assert (a.value, a.is_extrapolated, a.extrapolated_axes) == (b.value, b.is_extrapolated, b.extrapolated_axes)


def test_fit_keeps_only_the_quantities_it_fitted():
    points = [{"a": 1, "b": 2.0}, {"a": 2, "b": 1.0}, {"a": 3, "b": 5.0}]
    results = []
    for i, p in enumerate(points):
        r = kc.BuildupResult()
        r.buildup = {"flux-neutron": 1.0 + p["a"] + p["b"], "dropped": float(i)}  # 0 at the first point
        results.append(r)
    fit = kc.BuildupFit(points, results)
    _, (pts, res) = fit.__reduce__()
    assert pts == [{"a": 1.0, "b": 2.0}, {"a": 2.0, "b": 1.0}, {"a": 3.0, "b": 5.0}]
    assert all(set(r.buildup) == {"flux-neutron"} for r in res)
    copy_ = round_trip(fit)
    assert copy_.available_quantities == ["flux-neutron"]
    assert copy_.interpolate(a=1.5, b=2.5).value == fit.interpolate(a=1.5, b=2.5).value


def test_buildup_result_copies_share_nothing():
    """copy.copy, from_dict and unpickling give results of their own: no
    change to one reaches another (they used to share their dictionaries)."""
    import copy

    r = kc.BuildupResult()
    r.mc = {"flux-neutron": 1}
    others = [copy.copy(r), copy.deepcopy(r), kc.BuildupResult.from_dict(r.to_dict()), *round_trip([r, r])]
    for other in others:
        assert other == r and other.mc is not r.mc and type(other.mc["flux-neutron"]) is int
    others[0].mc = {"flux-neutron": 5}
    assert r.mc == {"flux-neutron": 1} and all(o.mc == {"flux-neutron": 1} for o in others[1:])


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: kc.Material._restore([("Fe", 1.0)], 0.0, "mass"), ValueError, "invalid density: 0 g/cm³ (must be > 0)"),
        (lambda: kc.Material._restore([], 1.0, "mass"), ValueError, "invalid composition: fractions must be > 0"),
        (lambda: kc.Material._restore([("Fe", -0.5)], 1.0, "mass"), ValueError, "invalid composition: fractions must be > 0"),
        (lambda: kc.Material._restore([("Fe", 1.0, 2)], 1.0, "mass"), TypeError, "argument 'composition'"),
        (lambda: kc.Material._restore("Fe", 1.0, "mass"), TypeError, "argument 'composition'"),
        (lambda: kc.BuildupModel._restore("linear", [1.0, 2.0]), ValueError, "BuildupModel.linear takes 1 parameters, got 2"),
        (lambda: kc.BuildupModel._restore("cubic", []), ValueError, "unknown build-up model kind 'cubic'"),
        (lambda: kc.Quantity._restore("flux", "AP"), ValueError, "a flux quantity has no geometry"),
        (lambda: kc.Quantity._restore("current", "AP"), ValueError, "unknown quantity kind 'current'"),
        (lambda: kc.BuildupResult._restore({}, {}, [], {}, 0.0, 1.0), TypeError, "BuildupResult.pk must be a dict"),
        # _restore checks what the setters check.
        (lambda: kc.BuildupResult._restore({"q": "1"}, {}, {}, {}, 0.0, 1.0), TypeError,
         "BuildupResult.mc value at key 'q' must be float, got str"),
        (lambda: kc.BuildupResult._restore({}, {}, {}, {"q": None}, 0.0, 1.0), TypeError,
         "BuildupResult.buildup value at key 'q' must be float, got NoneType"),
        (lambda: kc.BuildupResult._restore({}, {"q": [1.0]}, {}, {}, 0.0, 1.0), TypeError,
         "BuildupResult.mc_std_dev value at key 'q' must be float, got list"),
        (lambda: kc.BuildupResult._restore({}, {}, {"q": 2**1100}, {}, 0.0, 1.0), TypeError,
         "BuildupResult.pk value at key 'q' must be float, got int"),
        (lambda: kc.BuildupResult._restore({1: 1.0}, {}, {}, {}, 0.0, 1.0), TypeError,
         "BuildupResult.mc key 1 must be str, got int"),
        (lambda: kc.BuildupResult._restore({}, {}, {}, {"q": math.nan}, 0.0, 1.0), ValueError,
         "BuildupResult.buildup value at key 'q' must be finite, got NaN"),
        # A strength of 0 (or not finite) would make scale() give inf or NaN.
        (lambda: kc.BuildupResult._restore({}, {}, {}, {}, 0.0, 0.0), ValueError,
         "BuildupResult.source_strength must be finite and > 0, got 0.0"),
        (lambda: kc.CalcResult._restore(1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 0.0), ValueError,
         "invalid source strength: 0 (must be > 0)"),
        (lambda: kc.CalcResult._restore(1.0, 1.0, 1.0, 1.0, 1.0, 1.0, math.inf), ValueError,
         "invalid source strength: inf (must be > 0)"),
        (lambda: kc.SecondaryGammaResult._restore(1.0, 1.0, 2.0, 1.0, -1.0), ValueError,
         "invalid source strength: -1 (must be > 0)"),
        (lambda: kc.Material._restore([("Fe", 1.0)], math.nan, "mass"), ValueError,
         "invalid density: NaN g/cm³ (must be > 0)"),
        (lambda: kc.Material._restore([("Fe", math.inf)], 1.0, "mass"), ValueError,
         "invalid composition: fractions must be > 0"),
        (lambda: kc.BuildupModel._restore("constant", [math.nan]), ValueError,
         "invalid build-up factor: NaN (must be finite and >= 0)"),
        (lambda: kc.WeightWindowPlan._restore([0.0, 2.0, 1.0], [1.0, 2.0], [[0.5, 0.5]], 3.0), ValueError,
         "WeightWindowPlan.r_grid must increase: [1] = 2, [2] = 1"),
        (lambda: kc.WeightWindowPlan._restore([0.0, 1.0, 2.0], [2.0, 1.0], [[0.5, 0.5]], 3.0), ValueError,
         "WeightWindowPlan.energy_bounds must increase"),
        (lambda: kc.WeightWindowPlan._restore([0.0, 1.0, 2.0], [1.0, 2.0], [[0.5]], 3.0), ValueError,
         "WeightWindowPlan.lower_bounds[0] has 1 values, expected 2 (one per radial bin)"),
        (lambda: kc.WeightWindowPlan._restore([0.0, 1.0, 2.0], [1.0, 2.0, 3.0], [[0.5, 0.5]], 3.0), ValueError,
         "WeightWindowPlan.lower_bounds has 1 rows, expected 2 (one per energy group)"),
        (lambda: kc.WeightWindowPlan._restore([0.0, math.nan], [1.0, 2.0], [[0.5]], 3.0), ValueError,
         "WeightWindowPlan.r_grid[1] is not finite: NaN"),
        (lambda: kc.GridDiagnostics._restore(-1, 0.0, 0.0, 0, 0.0), OverflowError, ""),
        (lambda: kc.GridDiagnostics._restore(1.5, 0.0, 0.0, 0, 0.0), TypeError, "argument 'n_bins'"),
        (lambda: kc.WeightWindowPlan._restore([0.0, 1.0], [1.0, 2.0], [["x"]], 3.0), TypeError, "argument 'lower_bounds'"),
        (lambda: kc.CalcResult._restore(None, 1.0), TypeError, "missing 5 required positional arguments"),
    ],
)
def test_reconstructors_refuse_what_no_object_can_hold(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert message in str(info.value)


def test_restored_flux_result_has_no_dose_and_scales_like_the_original():
    r = kc.calculate_flux([kc.Layer(10, WATER)], PHOTON).scale(2.0)
    copy_ = round_trip(r)
    assert copy_.dose is None
    assert copy_.scale(8.0).flux == r.scale(8.0).flux
    assert math.isclose(copy_.flux, r.flux, rel_tol=0, abs_tol=0)


def test_grid_diagnostics_of_any_restorable_size_pickle():
    d = kc.GridDiagnostics._restore(2**63, 0.5, 1.0, 2**64 - 1, 10.0)
    back = round_trip(d)
    assert back == d and (back.n_bins, back.bins_in_voids) == (2**63, 2**64 - 1)
