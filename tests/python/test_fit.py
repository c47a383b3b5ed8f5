"""BuildupFit: gathering points and Monte Carlo results, quantity selection,
fitting, interpolation with extrapolation warnings, and feeding the result
back into the calculations."""

import math
import warnings

import pytest

import korvane_core as k

NEUTRON = "dose-AP-neutron"
COUPLED = "dose-AP-coupled-photon"
TOTAL = "dose-AP-total"

NO_QUANTITY = (
    "BuildupFit has no quantity with all-points non-zero build-up values. Either MC tallies "
    "returned 0 (re-run with more particles or use variance reduction), or the points dropped per "
    "quantity differ (this implementation requires the same kept-set across quantities)."
)
T10_WARNING = "Extrapolating: t=10 is outside simulated range [1, 5]. Build-up factor may be inaccurate."


def result(**entries):
    """A BuildupResult; each keyword is a quantity key with '_' for '-' mapped
    to (buildup, pk, mc_std_dev), None leaving that dict without the key."""
    r = k.BuildupResult()
    buildup, pk, sd = {}, {}, {}
    for name, (b, p, s) in entries.items():
        key = name.replace("_", "-")
        for d, v in ((buildup, b), (pk, p), (sd, s)):
            if v is not None:
                d[key] = v
    r.buildup, r.pk, r.mc_std_dev = buildup, pk, sd
    return r


def single(key, b, pk=1.0, sd=0.01):
    r = k.BuildupResult()
    r.buildup, r.pk, r.mc_std_dev = {key: b}, {key: pk}, {key: sd}
    return r


def t_fit(values, key=NEUTRON, ts=(1, 2, 3, 4, 5)):
    return k.BuildupFit([{"t": t} for t in ts], [single(key, v) for v in values])


def raises(exc, message, fn, *args, **kwargs):
    with pytest.raises(exc) as info:
        fn(*args, **kwargs)
    assert str(info.value) == message


# ------------------------------------------------------------ construction


@pytest.mark.parametrize(
    "points, results, exc, message",
    [
        ([{"t": 1}], [single(NEUTRON, 1.1)], ValueError, "Need at least 2 data points for interpolation"),
        ([{"t": 1}, {"t": 2}], [single(NEUTRON, 1.1)], ValueError,
         "points (2) and results (1) must have same length"),
        # The lengths are compared before the count.
        ([{"t": 1}], [], ValueError, "points (1) and results (0) must have same length"),
        ([{"b": 1, "a": 2}, {"a": 1, "c": 2}], [single(NEUTRON, 1.1)] * 2, ValueError,
         'All points must have the same axes. Expected ["a", "b"], got ["a", "c"]'),
        ([{"t": 1}, {"t": 2, "u": 3}], [single(NEUTRON, 1.1)] * 2, ValueError,
         'All points must have the same axes. Expected ["t"], got ["t", "u"]'),
        ("tt", [], TypeError, "argument 'points': Can't extract `str` to `Vec`"),
        ([{"t": 1}, 5], [], TypeError, "argument 'points': 'int' object cannot be converted to 'PyDict'"),
        ([{"t": 1}, {"t": 2}], [single(NEUTRON, 1.1), {}], TypeError,
         "argument 'results': 'dict' object cannot be converted to 'BuildupResult'"),
        # Type errors of the points come before those of the results.
        (3, 4, TypeError, "argument 'points': 'int' object cannot be converted to 'Sequence'"),
        ([{1: 1}, {1: 2}], [single(NEUTRON, 1.1)] * 2, TypeError,
         "'int' object cannot be converted to 'PyString'"),
        # A bad value at the first point is raised before the axes of the
        # second point are compared.
        ([{"t": "x"}, {"u": 2}], [single(NEUTRON, 1.1)] * 2, TypeError, "must be real number, not str"),
        # Inputs no fit can use are refused, naming the point: they used to
        # pass and turn the fit into nonsense flagged as a good answer.
        ([{"t": 1}, {"t": math.nan}, {"t": 3}], [single(NEUTRON, 1.1)] * 3, ValueError,
         "BuildupFit point 1 {'t': nan}: axis 't' is NaN (must be finite)"),
        ([{"t": 1}, {"t": 2}, {"t": -math.inf}], [single(NEUTRON, 1.1)] * 3, ValueError,
         "BuildupFit point 2 {'t': -inf}: axis 't' is -inf (must be finite)"),
        ([{"t": 1}, {"t": 2}, {"t": 3}], [single(NEUTRON, 1.1), single(NEUTRON, -0.5), single(NEUTRON, 1.3)],
         ValueError, "BuildupFit point 1 {'t': 2}: build-up 'dose-AP-neutron' is -0.5 (must be finite and >= 0)"),
        ([{"t": 1}, {"t": 2}], [single(NEUTRON, 1.1), single(NEUTRON, 0)], ValueError, NO_QUANTITY),
        ([{"t": 1}, {"t": 2}], [single(NEUTRON, 1.1), single("flux-neutron", 1.2)], ValueError, NO_QUANTITY),
    ],
)
def test_constructor_errors(points, results, exc, message):
    raises(exc, message, k.BuildupFit, points, results)


def test_constructor_binding():
    raises(TypeError, "BuildupFit.__new__() missing 1 required positional argument: 'results'",
           k.BuildupFit, [])
    raises(TypeError, "BuildupFit.__new__() got an unexpected keyword argument 'point'",
           k.BuildupFit, point=[], results=[])
    fit = k.BuildupFit(results=(single(NEUTRON, 1.1), single(NEUTRON, 1.3)), points=({"t": 1}, {"t": 2}))
    assert fit.available_quantities == [NEUTRON]
    assert k.BuildupFit.__doc__.startswith(
        "Analytical-form fit of build-up factor across a set of MC points.")
    assert k.BuildupFit.__text_signature__ == "(points, results)"
    assert k.BuildupFit.interpolate.__text_signature__ == "($self, quantity=None, warn=True, **kwargs)"


def test_quantity_selection():
    points = [{"t": 1}, {"t": 2}, {"t": 3}]
    results = [
        # flux-photon is zero at one point and dropped; dose-PA-neutron is
        # missing from the last result; ints count as floats.
        result(flux_neutron=(2, 1, 0.1), dose_AP_neutron=(1.1, 1, None), flux_photon=(1.5, 1, 0.1),
               dose_PA_neutron=(1.2, 1, 0.1)),
        result(flux_neutron=(3, 1, 0.1), dose_AP_neutron=(1.2, None, None), flux_photon=(0.0, 1, 0.1),
               dose_PA_neutron=(1.3, 1, 0.1)),
        result(flux_neutron=(4, 1, 0.1), dose_AP_neutron=(1.3, 0, 0.1), flux_photon=(1.7, 1, 0.1)),
    ]
    fit = k.BuildupFit(points, results)
    assert fit.available_quantities == ["dose-AP-neutron", "flux-neutron"]


def _grid_fit(pk, sd):
    points = [{"a": a, "b": b} for a in (1, 2, 3) for b in (1, 2, 3)]
    values = [1 + 0.3 * p["a"] + 0.1 * p["b"] ** 2 for p in points]
    return k.BuildupFit(points, [result(q=(v, pk, sd)) for v in values]), points, values


@pytest.mark.parametrize(
    "pk, sd, same_as",
    [
        # mc_std_dev / pk is floored at 1e-10.
        (2.0, -1.0, (2.0, 0.0)),
        # A missing standard deviation reads as 0.01.
        (1.0, None, (1.0, 0.01)),
        (4.0, None, (4.0, 0.01)),
        # Without a positive point-kernel value the point sigma is 0.01.
        (0.0, 5.0, (1.0, 0.01)),
        (None, 5.0, (1.0, 0.01)),
        (-3.0, 5.0, (1.0, 0.01)),
    ],
)
def test_point_sigma_rules(pk, sd, same_as):
    fit, _, _ = _grid_fit(pk, sd)
    reference, _, _ = _grid_fit(*same_as)
    for query in ({"a": 1.5, "b": 2.5}, {"a": 2.9, "b": 1.2}):
        assert fit.interpolate(**query).value == reference.interpolate(**query).value


def test_two_axis_spline_smoothing_follows_the_point_sigma():
    # A vanishing point sigma pins the spline to the training values; the
    # default 0.01 smooths it off them.
    for (pk, sd), hits in (((2.0, 0.0), True), ((1.0, 0.01), False)):
        fit, points, values = _grid_fit(pk, sd)
        worst = max(abs(fit.interpolate(**p).value / v - 1) for p, v in zip(points, values))
        assert (worst < 1e-12) == hits, worst


# --------------------------------------------------------------- fitting


def test_shin_ishii_recovers_known_parameters():
    a, alpha1, alpha2 = 1.6, -0.08, 0.15
    truth = lambda x: a * math.exp(-alpha1 * x) + (1 - a) * math.exp(-alpha2 * x)  # noqa: E731
    ts = [1, 2, 3, 4, 5, 6]
    fit = k.BuildupFit([{"t": t} for t in ts], [single(NEUTRON, truth(t), pk=2.0, sd=0.02 * truth(t)) for t in ts])
    # Noiseless data: the training values, the values between them and the
    # value well outside (which only the right parameters give) come back
    # within 1e-6 relative.
    for t in ts + [1.5, 3.3, 5.9]:
        assert fit.interpolate(t=t).value == pytest.approx(truth(t), rel=1e-6)
    assert fit.interpolate(t=15, warn=False).value == pytest.approx(truth(15), rel=1e-5)
    assert fit.interpolate(t=0, warn=False).value == pytest.approx(1.0, abs=1e-12)


def test_total_is_sum_of_parts():
    ts = [1, 2, 3, 4, 5]
    neutron = [1.0 + 0.2 * t for t in ts]
    coupled = [0.05 * t ** 1.2 * (1 - math.exp(-t)) for t in ts]
    # The total's own values are deliberately unrelated to the parts: when
    # both parts are fitted it is their sum, not a fit of its own data.
    results = [result(dose_AP_neutron=(n, 1, 0.01), dose_AP_coupled_photon=(c, 1, 0.01), dose_AP_total=(5.0, 1, 0.01))
               for n, c in zip(neutron, coupled)]
    fit = k.BuildupFit([{"t": t} for t in ts], results)
    assert fit.available_quantities == [COUPLED, NEUTRON, TOTAL]
    for t in (1, 2.5, 5):
        parts = fit.interpolate(NEUTRON, t=t).value + fit.interpolate(COUPLED, t=t).value
        assert fit.interpolate(TOTAL, t=t).value == parts
    # The coupled-photon form starts at exactly zero.
    assert fit.interpolate(COUPLED, warn=False, t=0).value == 0.0

    # Without the coupled-photon part the total keeps its own fit.
    alone = k.BuildupFit([{"t": t} for t in ts],
                         [result(dose_AP_neutron=(n, 1, 0.01), dose_AP_total=(5.0, 1, 0.01)) for n in neutron])
    assert alone.interpolate(TOTAL, t=3).value == pytest.approx(5.0, rel=1e-6)


# ---------------------------------------------------------- interpolation


def test_extrapolation_record_and_warning():
    fit = t_fit([1.2, 1.4, 1.6, 1.8, 2.0])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        r = fit.interpolate(t=10)
    assert [(w.category, str(w.message)) for w in caught] == [(UserWarning, T10_WARNING)]
    assert r.is_extrapolated is True
    assert r.extrapolated_axes == {"t": (10.0, 1.0, 5.0)}
    assert math.isnan(r.sigma) and "sigma=NaN" in repr(r)

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        quiet = fit.interpolate(t=10, warn=False)
        edge = fit.interpolate(t=5)
    assert caught == []
    assert (quiet.value, quiet.is_extrapolated, quiet.extrapolated_axes) == (r.value, True, {"t": (10.0, 1.0, 5.0)})
    assert (edge.is_extrapolated, edge.extrapolated_axes) == (False, {})

    # Warnings turned into errors stop the call with the warning itself.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning) as info:
            fit.interpolate(t=10)
        assert str(info.value) == T10_WARNING
        fit.interpolate(t=3)  # inside the range nothing is raised


def test_extrapolation_on_several_axes():
    points = [{"b": b, "a": a} for a in (0, 1) for b in (2, 4)]
    fit = k.BuildupFit(points, [single(NEUTRON, 1 + 0.1 * p["a"] + 0.2 * p["b"]) for p in points])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        r = fit.interpolate(b=0.5, a=-0.25)
        inside = fit.interpolate(a=0.5, b=4)
    assert [str(w.message) for w in caught] == [
        "Extrapolating: a=-0.25 is outside simulated range [0, 1]; b=0.5 is outside simulated range [2, 4]. "
        "Build-up factor may be inaccurate."]
    assert r.extrapolated_axes == {"a": (-0.25, 0.0, 1.0), "b": (0.5, 2.0, 4.0)}
    assert list(r.extrapolated_axes) == ["a", "b"]
    assert inside.is_extrapolated is False and inside.value > 0


def _two_quantity_fit():
    return k.BuildupFit([{"t": 1}, {"t": 5}], [result(flux_neutron=(1.2, 1, 0.01), dose_AP_neutron=(1.1, 1, 0.01)),
                                               result(flux_neutron=(2.0, 1, 0.01), dose_AP_neutron=(1.6, 1, 0.01))])


@pytest.mark.parametrize(
    "args, kwargs, exc, message",
    [
        ((), {"t": 3.0}, ValueError,
         'Fit has multiple quantities ["dose-AP-neutron", "flux-neutron"]; pass quantity= to disambiguate.'),
        (("flux-photon",), {"t": 3.0}, ValueError,
         'Quantity \'flux-photon\' not available. Available: ["dose-AP-neutron", "flux-neutron"]'),
        # The quantity is resolved before the axes are looked at.
        (("flux-photon",), {}, ValueError,
         'Quantity \'flux-photon\' not available. Available: ["dose-AP-neutron", "flux-neutron"]'),
        ((NEUTRON,), {}, ValueError, 'Expected axes ["t"], got none'),
        ((NEUTRON,), {"x": 1.0}, ValueError, 'Expected axes ["t"], got ["x"]'),
        ((NEUTRON,), {"t": 1.0, "s": 2.0}, ValueError, 'Expected axes ["t"], got ["s", "t"]'),
        ((NEUTRON,), {"t": "3"}, TypeError, "must be real number, not str"),
        ((5,), {"t": 3.0}, TypeError, "argument 'quantity': 'int' object cannot be converted to 'PyString'"),
        ((NEUTRON, 1), {"t": 3.0}, TypeError, "argument 'warn': 'int' object cannot be converted to 'PyBool'"),
        # Argument conversion comes before every other check.
        ((None, 0), {}, TypeError, "argument 'warn': 'int' object cannot be converted to 'PyBool'"),
        ((NEUTRON, True, 3), {}, TypeError,
         "BuildupFit.interpolate() takes from 0 to 2 positional arguments but 3 were given"),
        ((NEUTRON,), {"quantity": NEUTRON, "t": 1}, TypeError,
         "BuildupFit.interpolate() got multiple values for argument 'quantity'"),
    ],
)
def test_interpolate_errors(args, kwargs, exc, message):
    raises(exc, message, _two_quantity_fit().interpolate, *args, **kwargs)


def test_quantity_selection_at_query_time():
    fit = _two_quantity_fit()
    by_keyword = fit.interpolate(quantity="flux-neutron", warn=True, t=3.0)
    assert by_keyword.value == fit.interpolate("flux-neutron", t=3).value
    assert by_keyword.value != fit.interpolate(NEUTRON, t=3.0).value
    # With one quantity it is the default.
    single_fit = t_fit([1.2, 1.4, 1.6, 1.8, 2.0])
    assert single_fit.interpolate(t=3.0).value == single_fit.interpolate(NEUTRON, t=3.0).value
    assert single_fit.interpolate(None, t=3.0).value == pytest.approx(1.6, rel=1e-3)


def test_attributes_and_repr():
    points = [{"t2": 3, "t1": 1}, {"t2": 1, "t1": 4}, {"t1": 2, "t2": 2}]
    results = [result(flux_neutron=(1.5, 1, 0.01), dose_AP_neutron=(1.2, 1, 0.01)) for _ in points]
    fit = k.BuildupFit(points, results)
    assert repr(fit) == 'BuildupFit(axes=["t1", "t2"], n_points=3, quantities=["dose-AP-neutron", "flux-neutron"])'
    assert fit.axis_names == ["t1", "t2"]
    assert fit.axis_ranges == {"t1": (1.0, 4.0), "t2": (1.0, 3.0)}
    assert fit.available_quantities == ["dose-AP-neutron", "flux-neutron"]
    # Each read hands out a new object; the fit itself cannot be changed.
    fit.axis_names.append("x")
    fit.available_quantities.clear()
    assert fit.axis_names == ["t1", "t2"] and len(fit.available_quantities) == 2
    for name in ("axis_names", "axis_ranges", "available_quantities"):
        with pytest.raises(AttributeError):
            setattr(fit, name, [])
    # Byte order, not case-insensitive or locale order.
    upper = k.BuildupFit([{"b": 1, "B": 2, "a": 3}, {"b": 2, "B": 3, "a": 4}], [single(NEUTRON, 1.1)] * 2)
    assert upper.axis_names == ["B", "a", "b"]


# ------------------------------------------------------------- end to end


@pytest.mark.skipif(not hasattr(k, "calculate_flux"), reason="calculation functions not built yet")
def test_interpolation_result_feeds_the_calculations():
    fit = k.BuildupFit(
        [{"t": t} for t in (5, 10, 20)],
        [result(flux_neutron=(b, 1, 0.01), dose_AP_neutron=(b * 1.1, 1, 0.01))
         for b in (1.4, 1.9, 3.1)])
    flux_b = fit.interpolate("flux-neutron", t=12)
    dose_b = fit.interpolate("dose-AP-neutron", t=12)
    assert 1.9 < flux_b.value < 3.1

    layers = [k.Layer(12, material=k.Material({"H2O": 1.0}, 1.0))]
    source = k.Source("neutron", 2e6)
    bare_flux = k.calculate_flux(layers, source)
    built = k.calculate_flux(layers, source, buildup=flux_b)
    assert built.flux == pytest.approx(bare_flux.flux * flux_b.value, rel=1e-12)
    assert built.buildup_factor == flux_b.value

    bare_dose = k.calculate_dose(layers, source, "AP")
    built_dose = k.calculate_dose(layers, source, "AP", dose_b)
    assert built_dose.dose == pytest.approx(bare_dose.dose * dose_b.value, rel=1e-12)

    secondary = k.calculate_secondary_photon_dose(layers, source, "AP", neutron_buildup=dose_b)
    constant = k.calculate_secondary_photon_dose(layers, source, "AP", k.BuildupModel.constant(dose_b.value))
    bare_secondary = k.calculate_secondary_photon_dose(layers, source, "AP")
    assert (secondary.neutron_dose, secondary.secondary_photon_dose, secondary.total_dose) == (
        constant.neutron_dose, constant.secondary_photon_dose, constant.total_dose)
    assert secondary.neutron_dose == pytest.approx(bare_secondary.neutron_dose * dose_b.value, rel=1e-12)
