"""Shield-model classes (Layer, Source, BuildupModel) and the result classes
CalcResult and SecondaryGammaResult."""

import math

import pytest

import korvane_core as k


def raises(exc, message, fn, *args, **kwargs):
    with pytest.raises(exc) as info:
        fn(*args, **kwargs)
    assert str(info.value) == message
    return info.value


# ---------------------------------------------------------------- Layer


def test_layer_void_and_with_material():
    void = k.Layer(5)
    assert (repr(void), void.thickness, void.has_material, void.material) == (
        "Layer(thickness=5, void)", 5.0, False, None)
    assert repr(k.Layer(2.5)) == "Layer(thickness=2.5, void)"

    water = k.Material({"H2O": 1.0}, 1.0)
    layer = k.Layer(10, material=water)
    assert repr(layer) == "Layer(thickness=10, material=...)"
    assert layer.has_material is True
    # Every access hands out a fresh copy of the layer's material.
    first, second = layer.material, layer.material
    assert isinstance(first, k.Material) and first is not second and first is not water
    assert first.density == 1.0


@pytest.mark.parametrize(
    "args, exc, message",
    [
        ((0.0,), ValueError, "invalid layer thickness: 0 (must be > 0)"),
        ((-1,), ValueError, "invalid layer thickness: -1 (must be > 0)"),
        ((float("nan"),), ValueError, "invalid layer thickness: NaN (must be > 0)"),
        # A wrong material type is reported before the thickness is validated.
        ((-1, 5), TypeError, "argument 'material': 'int' object cannot be converted to 'Material'"),
        ((), TypeError, "Layer.__new__() missing 1 required positional argument: 'thickness'"),
        ((1, None, 2), TypeError, "Layer.__new__() takes from 1 to 2 positional arguments but 3 were given"),
    ],
)
def test_layer_errors(args, exc, message):
    raises(exc, message, k.Layer, *args)


def test_layer_thickness_conversion_is_reported_first():
    with pytest.raises(TypeError) as info:
        k.Layer("x", 5)
    assert str(info.value).startswith("argument 'thickness': ")
    raises(TypeError, "Layer.__new__() got an unexpected keyword argument 'width'", k.Layer, 1, width=2)


def test_layer_is_read_only_and_documented():
    layer = k.Layer(1)
    with pytest.raises(AttributeError):
        layer.thickness = 2
    assert k.Layer.__text_signature__ == "(thickness, material=None)"
    assert k.Layer.thickness.__doc__ == "Get the layer thickness in cm."
    assert k.Layer.has_material.__doc__ == "Check if this layer has a material (False = void)."
    assert k.Layer.material.__doc__ == "Get the material (None for void layers)."


# --------------------------------------------------------------- Source


@pytest.mark.parametrize(
    "particle, energy, expected_energy, expected_repr",
    [
        ("photon", 662000, 662000.0, "Source(particle='photon', energy=662000 eV)"),
        ("neutron", 14.1e6, 14.1e6, "Source(particle='neutron', energy=14100000 eV)"),
        # whole eV, ties to even
        ("photon", 2.5, 2.5, "Source(particle='photon', energy=2 eV)"),
        ("photon", 3.5, 3.5, "Source(particle='photon', energy=4 eV)"),
        ("photon", 1234.56, 1234.56, "Source(particle='photon', energy=1235 eV)"),
        ("neutron", -5.0, -5.0, "Source(particle='neutron', energy=-5 eV)"),
        ("neutron", True, 1.0, "Source(particle='neutron', energy=1 eV)"),
        ("neutron", [(1e6, 0.5), (2e6, 0.5)], [(1e6, 0.5), (2e6, 0.5)],
         "Source(particle='neutron', energy=2 lines)"),
        ("photon", ((1, 2),), [(1.0, 2.0)], "Source(particle='photon', energy=1 lines)"),
        ("neutron", [], [], "Source(particle='neutron', energy=0 lines)"),
    ],
)
def test_source_energy_forms(particle, energy, expected_energy, expected_repr):
    s = k.Source(particle, energy)
    assert s.particle == particle
    assert s.energy == expected_energy
    assert type(s.energy) is type(expected_energy)
    assert repr(s) == expected_repr


def test_source_spectrum_is_kept_as_given_and_returned_as_new_list():
    s = k.Source("photon", [(2e6, 3), (1e6, 0)])
    got = s.energy
    assert got == [(2e6, 3.0), (1e6, 0.0)] and all(type(p) is tuple for p in got)
    got.clear()
    assert len(s.energy) == 2


ENERGY_SHAPE = "energy must be a float or list of (energy_eV, weight) tuples"


@pytest.mark.parametrize(
    "args, exc, message",
    [
        (("gamma", 1e6), ValueError, "particle must be 'neutron' or 'photon', got 'gamma'"),
        (("Neutron", 1e6), ValueError, "particle must be 'neutron' or 'photon', got 'Neutron'"),
        # The particle is checked before the energy shape.
        (("gamma", "x"), ValueError, "particle must be 'neutron' or 'photon', got 'gamma'"),
        ((5, 1e6), TypeError, "argument 'particle': 'int' object cannot be converted to 'PyString'"),
        (("photon", "1e6"), TypeError, ENERGY_SHAPE),
        (("photon", {1e6: 1.0}), TypeError, ENERGY_SHAPE),
        (("photon", [[1e6, 1.0]]), TypeError, ENERGY_SHAPE),
        (("photon", [(1e6, 1.0, 2.0)]), TypeError, ENERGY_SHAPE),
        (("photon", [(1e6, "a")]), TypeError, ENERGY_SHAPE),
        (("photon", None), TypeError, ENERGY_SHAPE),
        (("photon",), TypeError, "Source.__new__() missing 1 required positional argument: 'energy'"),
    ],
)
def test_source_errors(args, exc, message):
    raises(exc, message, k.Source, *args)


# --------------------------------------------------------- BuildupModel


def test_buildup_model_has_no_constructor():
    raises(TypeError, "No constructor defined for BuildupModel", k.BuildupModel)
    assert k.BuildupModel.__doc__ == "Build-up factor model."


@pytest.mark.parametrize(
    "model, text",
    [
        (k.BuildupModel.none(), "BuildupModel.none()"),
        (k.BuildupModel.linear(1), "BuildupModel.linear(a=1)"),
        (k.BuildupModel.linear(a=-0.25), "BuildupModel.linear(a=-0.25)"),
        (k.BuildupModel.polynomial([0.5, 1]), "BuildupModel.polynomial(coeffs=[0.5, 1.0])"),
        (k.BuildupModel.polynomial(()), "BuildupModel.polynomial(coeffs=[])"),
        (k.BuildupModel.polynomial([1e-5, 2e16]), "BuildupModel.polynomial(coeffs=[1e-5, 2e16])"),
        (k.BuildupModel.taylor(10, 0.1, -0.05), "BuildupModel.taylor(a=10, alpha1=0.1, alpha2=-0.05)"),
        (k.BuildupModel.constant(2.5), "BuildupModel.constant(value=2.5)"),
        (k.BuildupModel.constant(1e-7), "BuildupModel.constant(value=0.0000001)"),
    ],
)
def test_buildup_model_reprs(model, text):
    assert repr(model) == text


@pytest.mark.parametrize(
    "fn, args, message",
    [
        (k.BuildupModel.polynomial, ("12",), "argument 'coeffs': Can't extract `str` to `Vec`"),
        (k.BuildupModel.linear, (), "BuildupModel.linear() missing 1 required positional argument: 'a'"),
        (k.BuildupModel.taylor, (1, 2),
         "BuildupModel.taylor() missing 1 required positional argument: 'alpha2'"),
        (k.BuildupModel.none, (1,), "BuildupModel.none() takes 0 positional arguments but 1 was given"),
    ],
)
def test_buildup_model_argument_errors(fn, args, message):
    raises(TypeError, message, fn, *args)


@pytest.mark.parametrize("value, shown", [(float("nan"), "NaN"), (float("inf"), "inf"), (-3, "-3"), (-0.5, "-0.5")])
def test_constant_buildup_must_be_a_finite_non_negative_number(value, shown):
    message = f"invalid build-up factor: {shown} (must be finite and >= 0)"
    raises(ValueError, message, k.BuildupModel.constant, value)
    raises(ValueError, message, k.BuildupModel._restore, "constant", [value])
    assert k.BuildupModel.constant(0).__reduce__()[1] == ("constant", [0.0])


def test_buildup_model_docstrings():
    docs = {
        "none": ("()", "No build-up correction (B = 1)."),
        "linear": ("(a)", "Linear build-up: B = 1 + a * mu_t."),
        "polynomial": ("(coeffs)", "Polynomial build-up: B = 1 + a1*(mu_t) + a2*(mu_t)^2 + ..."),
        "taylor": ("(a, alpha1, alpha2)",
                   "Taylor build-up: B = A*exp(-alpha1*mu_t) + (1-A)*exp(-alpha2*mu_t)."),
        "constant": ("(value)", "Constant build-up: B = value (fixed scalar, e.g. from MC-computed buildup;\n"
                                "finite and >= 0)."),
    }
    for name, (sig, doc) in docs.items():
        fn = getattr(k.BuildupModel, name)
        assert (fn.__text_signature__, fn.__doc__) == (sig, doc)


# ----------------------------------------------------------- CalcResult


@pytest.fixture
def flux_result():
    # A void shell: flux 1/(4 pi 10^2), no dose.
    return k.calculate_photon_uncollided_flux([k.Layer(10)], 1e6)


def test_calc_result_fields_and_repr(flux_result):
    r = flux_result
    assert (r.flux, r.dose, r.buildup_factor, r.total_distance_cm, r.source_strength) == (
        7.957747154594767e-4, None, 1.0, 10.0, 1.0)
    assert (r.optical_thickness, r.transmission_fraction) == (0.0, 1.0)
    assert repr(r) == "CalcResult(flux=7.958e-4, transmission=1.000e0, source_strength=1.000e0)"
    raises(TypeError, "No constructor defined for CalcResult", k.CalcResult)
    with pytest.raises(AttributeError):
        r.flux = 1.0


def test_calc_result_scale_replaces_strength(flux_result):
    r = flux_result
    once = r.scale(1e6).scale(2e6)
    direct = r.scale(2e6)
    assert (once.flux, once.source_strength) == (direct.flux, direct.source_strength) == (r.flux * 2e6, 2e6)
    assert (once.optical_thickness, once.transmission_fraction, once.total_distance_cm) == (0.0, 1.0, 10.0)
    assert once.dose is None and r.source_strength == 1.0
    assert repr(r.scale(strength=2)) == "CalcResult(flux=1.592e-3, transmission=1.000e0, source_strength=2.000e0)"
    with pytest.raises(TypeError, match=r"^argument 'strength': "):
        r.scale("x")
    raises(TypeError, "CalcResult.scale() missing 1 required positional argument: 'strength'", r.scale)


def test_calc_result_scale_with_dose():
    r = k.calculate_photon_dose_rate([k.Layer(10)], 1e6, "AP")
    s = r.scale(3.0).scale(4.0)
    # factor = new strength / current strength, applied to the scaled values
    assert s.dose == (r.dose * 3.0) * (4.0 / 3.0) and s.flux == (r.flux * 3.0) * (4.0 / 3.0)
    assert s.dose == pytest.approx(r.dose * 4.0, rel=1e-15) and s.source_strength == 4.0
    assert repr(r).startswith("CalcResult(flux=7.958e-4, dose=")


@pytest.mark.parametrize(
    "strength, exc, message",
    [
        (0, ValueError, "invalid source strength: 0 (must be > 0)"),
        (-2.5, ValueError, "invalid source strength: -2.5 (must be > 0)"),
        (float("nan"), ValueError, "invalid source strength: NaN (must be > 0)"),
    ],
)
def test_result_scale_errors(flux_result, strength, exc, message):
    raises(exc, message, flux_result.scale, strength)


def test_calc_result_docstrings():
    assert k.CalcResult.__doc__ == "Result of a flux or dose calculation."
    assert k.CalcResult.scale.__text_signature__ == "($self, strength)"
    assert k.CalcResult.scale.__doc__.endswith("replaces the previous strength rather than compounding.")
    assert k.CalcResult.optical_thickness.__doc__ == "Total optical thickness (sum of \u03a3_r,i \u00d7 t_i)."
    assert k.CalcResult.source_strength.__doc__ == (
        "Source strength baked into `flux` and `dose`. 1.0 means per source\nparticle (unscaled).")


# ------------------------------------------------ SecondaryGammaResult


def test_secondary_gamma_result():
    raises(TypeError, "No constructor defined for SecondaryGammaResult", k.SecondaryGammaResult)
    r = k.calculate_secondary_photon_dose([k.Layer(10)], k.Source("neutron", 1e6), "AP")
    assert r.secondary_photon_dose == 0.0 and r.total_dose == r.neutron_dose > 0
    assert (r.total_distance_cm, r.source_strength) == (10.0, 1.0)
    mantissa, exponent = f"{r.neutron_dose:.3e}".split("e")
    n = f"{mantissa}e{int(exponent)}"
    assert repr(r) == f"SecondaryGammaResult(neutron={n}, gamma=0.000e0, total={n}, source_strength=1.000e0)"

    s = r.scale(10).scale(1e3)
    f = 1e3 / 10
    assert (s.neutron_dose, s.total_dose, s.source_strength) == (r.neutron_dose * 10 * f, r.total_dose * 10 * f, 1e3)
    assert s.total_distance_cm == 10.0 and r.source_strength == 1.0
    raises(ValueError, "invalid source strength: -1 (must be > 0)", r.scale, -1)
    assert k.SecondaryGammaResult.scale.__text_signature__ == "($self, strength)"
    assert k.SecondaryGammaResult.__doc__ == "Result of a coupled neutron \u2192 gamma dose calculation."


# ------------------------------------------------ argument converters


LAYERS = [k.Layer(1.0)]


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda: k.calculate_transmission("abc", k.Source("photon", 1e6)), TypeError,
         "argument 'layers': Can't extract `str` to `Vec`"),
        (lambda: k.calculate_transmission((k.Layer(1), 1), k.Source("photon", 1e6)), TypeError,
         "argument 'layers': 'int' object cannot be converted to 'Layer'"),
        (lambda: k.calculate_transmission(LAYERS, 1e6), TypeError,
         "argument 'source': 'float' object cannot be converted to 'Source'"),
        (lambda: k.calculate_photon_transmission_fraction(LAYERS, "1e6"), TypeError,
         "energy_ev must be a float or list of (energy_eV, weight) tuples"),
        (lambda: k.calculate_photon_transmission_fraction(LAYERS, [[1e6, 1.0]]), TypeError,
         "energy_ev must be a float or list of (energy_eV, weight) tuples"),
        (lambda: k.calculate_photon_uncollided_flux(LAYERS, 1e6, buildup=2.0), TypeError,
         "argument 'buildup': 'float' object cannot be converted to 'BuildupModel'"),
    ],
)
def test_argument_conversion_errors(call, exc, message):
    raises(exc, message, call)
