"""The calculation entry functions: argument binding, conversion order,
messages, and the point-kernel results they return."""
import inspect
import math

import pytest

import korvane_core as kc
from korvane_core import BuildupModel, BuildupResult, InterpolationResult, Layer, Material, Source

GEOMS = '["AP", "PA", "RLAT", "LLAT", "ROT", "ISO"]'
VOID_FLUX = 7.957747154594767e-4  # 1 / (4 pi 10^2)


@pytest.fixture(scope="module")
def water():
    return Material({"H2O": 1.0}, 1.0)


@pytest.fixture(scope="module")
def iron():
    return Material({"Fe": 1.0}, 7.874)


@pytest.fixture(scope="module")
def shield(iron):
    return [Layer(10.0, iron)]


SIGNATURES = [
    ("calculate_neutron_transmission_fraction", "(layers, energy_ev)"),
    ("calculate_photon_transmission_fraction", "(layers, energy_ev)"),
    ("calculate_neutron_uncollided_flux", "(layers, energy_ev, buildup=None)"),
    ("calculate_photon_uncollided_flux", "(layers, energy_ev, buildup=None)"),
    ("calculate_neutron_dose_rate", "(layers, energy_ev, geometry, buildup=None)"),
    ("calculate_photon_dose_rate", "(layers, energy_ev, geometry, buildup=None)"),
    ("calculate_secondary_photon_dose", "(layers, source, geometry, neutron_buildup=None)"),
    ("calculate_transmission", "(layers, source)"),
    ("calculate_flux", "(layers, source, buildup=None)"),
    ("calculate_dose", "(layers, source, geometry, buildup=None)"),
]


@pytest.mark.parametrize("name,sig", SIGNATURES)
def test_text_signatures_and_docstring_layout(name, sig):
    fn = getattr(kc, name)
    assert str(inspect.signature(fn)) == sig
    doc = fn.__doc__
    assert doc.splitlines()[1] == "" and "Args:\n    layers: List of Layer objects defining the shield geometry." in doc
    assert "\n\nReturns:\n    " in doc


def test_docstring_key_sentences():
    assert kc.calculate_neutron_transmission_fraction.__doc__.startswith(
        "Calculate neutron transmission fraction through layers.\n\n"
        "Returns a float in [0, 1] representing exp(-Σ(Σ_r,i × t_i)),\n"
        "the pure material attenuation without geometric spreading.\n\n"
    )
    flux_doc = kc.calculate_neutron_uncollided_flux.__doc__
    assert "Returns 1 / (4πR²) × exp(-Σ(Σ_r,i × t_i)) × B, normalised to a unit source." in flux_doc
    assert "Apply an absolute strength via `CalcResult.scale(strength)` post-hoc." in flux_doc
    assert flux_doc.endswith(
        "Returns:\n    CalcResult with flux (uncollided), transmission_fraction, optical_thickness,\n"
        "    buildup_factor, and total_distance_cm."
    )
    assert "    buildup: Optional BuildupModel, BuildupResult, or InterpolationResult." in kc.calculate_dose.__doc__
    assert "    energy_ev: Photon energy in eV, or list of (energy_eV, weight) tuples." in (
        kc.calculate_photon_dose_rate.__doc__
    )


@pytest.mark.parametrize("name", ["calculate_neutron_dose_rate", "calculate_photon_dose_rate", "calculate_dose"])
def test_dose_docstrings_name_the_unit_a_strength_gives(name):
    # Sv per source particle times particles per second is Sv per second.
    doc = getattr(kc, name).__doc__
    assert (
        "Apply an absolute source strength via `CalcResult.scale(strength)` to land\n"
        "in the unit you want (Sv/s for particles/sec, Sv/hr for particles/hr,\n"
        "Sv/shot for particles/shot, etc.).\n\n"
    ) in doc
    assert "Sv/hr for particles/sec" not in doc
    # The result's own account of the unit agrees.
    assert "particles/sec gives Sv/s, particles/hr gives Sv/hr" in kc.CalcResult.dose.__doc__


@pytest.mark.parametrize(
    "call,exc,msg",
    [
        (lambda L, s: kc.calculate_dose(L, s), TypeError,
         "calculate_dose() missing 1 required positional argument: 'geometry'"),
        (lambda L, s: kc.calculate_dose(L), TypeError,
         "calculate_dose() missing 2 required positional arguments: 'source' and 'geometry'"),
        (lambda L, s: kc.calculate_dose(), TypeError,
         "calculate_dose() missing 3 required positional arguments: 'layers', 'source', and 'geometry'"),
        (lambda L, s: kc.calculate_dose(L, s, "AP", x=1), TypeError,
         "calculate_dose() got an unexpected keyword argument 'x'"),
        (lambda L, s: kc.calculate_dose(L, s, "AP", layers=L), TypeError,
         "calculate_dose() got multiple values for argument 'layers'"),
        (lambda L, s: kc.calculate_dose(L, s, "AP", None, 5), TypeError,
         "calculate_dose() takes from 3 to 4 positional arguments but 5 were given"),
        (lambda L, s: kc.calculate_transmission(L, s, 3), TypeError,
         "calculate_transmission() takes 2 positional arguments but 3 were given"),
        (lambda L, s: kc.calculate_dose(L, s, "ap"), ValueError,
         f'invalid geometry "ap": must be one of {GEOMS}'),
        (lambda L, s: kc.calculate_photon_transmission_fraction(L, "1e6"), TypeError,
         "energy_ev must be a float or list of (energy_eV, weight) tuples"),
        (lambda L, s: kc.calculate_photon_transmission_fraction(L, [(1e6, 1.0, 2.0)]), TypeError,
         "energy_ev must be a float or list of (energy_eV, weight) tuples"),
        (lambda L, s: kc.calculate_photon_transmission_fraction("abc", 1e6), TypeError,
         "argument 'layers': Can't extract `str` to `Vec`"),
        (lambda L, s: kc.calculate_photon_transmission_fraction([1], 1e6), TypeError,
         "argument 'layers': 'int' object cannot be converted to 'Layer'"),
        (lambda L, s: kc.calculate_photon_transmission_fraction(5, 1e6), TypeError,
         "argument 'layers': 'int' object cannot be converted to 'Sequence'"),
        (lambda L, s: kc.calculate_flux(L, 1.0), TypeError,
         "argument 'source': 'float' object cannot be converted to 'Source'"),
        (lambda L, s: kc.calculate_dose(L, s, 5), TypeError,
         "argument 'geometry': 'int' object cannot be converted to 'PyString'"),
        (lambda L, s: kc.calculate_photon_uncollided_flux(L, 1e6, buildup=2.0), TypeError,
         "argument 'buildup': 'float' object cannot be converted to 'BuildupModel'"),
        (lambda L, s: kc.calculate_flux(L, s, buildup=2.0), TypeError,
         "buildup must be BuildupModel, BuildupResult, or InterpolationResult"),
        (lambda L, s: kc.calculate_photon_transmission_fraction(L, -1), ValueError,
         "invalid energy: -1 eV (must be > 0)"),
        (lambda L, s: kc.calculate_photon_transmission_fraction(L, 0), ValueError,
         "invalid energy: 0 eV (must be > 0)"),
        (lambda L, s: kc.calculate_photon_uncollided_flux(L, []), ValueError,
         "invalid energy: 0 eV (must be > 0)"),
        # geometry is validated before energy_ev is looked at
        (lambda L, s: kc.calculate_neutron_dose_rate(L, "x", "iso"), ValueError,
         f'invalid geometry "iso": must be one of {GEOMS}'),
        (lambda L, s: kc.calculate_neutron_dose_rate(L, "x", "ISO"), TypeError,
         "energy_ev must be a float or list of (energy_eV, weight) tuples"),
        # layers are converted before energy_ev
        (lambda L, s: kc.calculate_neutron_dose_rate("abc", "x", "ISO"), TypeError,
         "argument 'layers': Can't extract `str` to `Vec`"),
        (lambda L, s: kc.calculate_photon_dose_rate(L, 5e3, "AP"), ValueError,
         "energy 5000 eV is outside data range [10000, 10000000000] for nuclide photon dose AP"),
        (lambda L, s: kc.calculate_dose(L, s, "AP", BuildupResult()), ValueError,
         "BuildupResult doesn't contain 'dose-AP-photon'. Available: []"),
    ],
)
def test_argument_and_value_errors(shield, call, exc, msg):
    src = Source("photon", 1e6)
    with pytest.raises(exc) as info:
        call(shield, src)
    assert str(info.value) == msg
    assert type(info.value) is exc


def test_keyword_call_fails_like_positional(water):
    layers = [Layer(10, water)]
    src = Source("neutron", 25e6)
    msgs = []
    for call in (lambda: kc.calculate_flux(layers, src, None),
                 lambda: kc.calculate_flux(layers=layers, source=src, buildup=None)):
        with pytest.raises(ValueError) as info:
            call()
        msgs.append(str(info.value))
    assert msgs[0] == msgs[1] == "energy 25000000 eV is outside data range [0.00001, 20000000] for nuclide H1"


def test_void_layer_and_empty_stack():
    r = kc.calculate_photon_uncollided_flux([Layer(10)], 1e6)
    assert r.flux == VOID_FLUX and r.dose is None
    assert (r.optical_thickness, r.transmission_fraction, r.buildup_factor) == (0.0, 1.0, 1.0)
    assert (r.total_distance_cm, r.source_strength) == (10.0, 1.0)
    assert repr(r) == "CalcResult(flux=7.958e-4, transmission=1.000e0, source_strength=1.000e0)"
    assert kc.calculate_photon_transmission_fraction([Layer(10)], 1e6) == 1.0
    assert kc.calculate_transmission([], Source("photon", 1e6)) == 1.0


# With no layer the detector sits on the source: flux and dose would be
# infinite, so every flux and dose entry point refuses the empty stack.
@pytest.mark.parametrize(
    "call",
    [
        lambda: kc.calculate_flux([], Source("photon", 1e6)),
        lambda: kc.calculate_dose([], Source("photon", [(1e6, 1.0), (2e6, 1.0)]), "AP"),
        lambda: kc.calculate_photon_uncollided_flux([], 1e6),
        lambda: kc.calculate_neutron_uncollided_flux([], [(1e6, 1.0)]),
        lambda: kc.calculate_photon_dose_rate([], 1e6, "ISO"),
        lambda: kc.calculate_neutron_dose_rate([], 1e6, "AP"),
        lambda: kc.calculate_secondary_photon_dose([], Source("neutron", 1e6), "AP"),
    ],
)
def test_flux_and_dose_refuse_an_empty_stack(call):
    with pytest.raises(ValueError, match=r"^no layers: flux and dose need the detector at a distance > 0 cm"):
        call()


def test_split_layers_equal_one_layer(iron):
    one = kc.calculate_photon_uncollided_flux([Layer(10, iron)], 1e6)
    two = kc.calculate_photon_uncollided_flux([Layer(5, iron), Layer(5, iron)], 1e6)
    assert two.total_distance_cm == one.total_distance_cm == 10.0
    assert two.optical_thickness == pytest.approx(one.optical_thickness, rel=1e-14)


def test_buildup_models_multiply_flux(shield):
    base = kc.calculate_photon_uncollided_flux(shield, 1e6)
    tau = base.optical_thickness
    cases = [
        (BuildupModel.linear(1.0), 1 + tau),
        (BuildupModel.constant(0.0), 0.0),
        (BuildupModel.polynomial([0.5, 1.0]), 1 + 0.5 * tau + tau * tau),
        (BuildupModel.taylor(1, 0, 0), 1.0),
        (InterpolationResult(1.5, 0.0), 1.5),
    ]
    for model, b in cases:
        r = kc.calculate_flux(shield, Source("photon", 1e6), model)
        assert r.buildup_factor == pytest.approx(b, rel=1e-14)
        assert r.flux == pytest.approx(base.flux * b, rel=1e-14)
        assert (r.optical_thickness, r.transmission_fraction) == (tau, base.transmission_fraction)


def test_source_and_energy_families_agree(shield):
    a = kc.calculate_dose(shield, Source("photon", 662000), "AP")
    b = kc.calculate_photon_dose_rate(shield, 662000, "AP")
    assert (a.dose, a.flux, a.optical_thickness) == (b.dose, b.flux, b.optical_thickness)
    m = BuildupModel.linear(0.5)
    c = kc.calculate_flux(shield, Source("photon", 662000), buildup=m)
    d = kc.calculate_photon_uncollided_flux(shield, 662000, buildup=m)
    assert (c.flux, c.buildup_factor) == (d.flux, d.buildup_factor)
    assert kc.calculate_transmission(shield, Source("neutron", 2e6)) == (
        kc.calculate_neutron_transmission_fraction(shield, 2e6))


def test_buildup_result_resolved_by_quantity_key(shield):
    br = BuildupResult()
    br.buildup = {"flux-photon": 2.0, "dose-AP-photon": 3}
    assert kc.calculate_flux(shield, Source("photon", 1e6), br).buildup_factor == 2.0
    assert kc.calculate_dose(shield, Source("photon", 1e6), "AP", br).buildup_factor == 3.0
    with pytest.raises(ValueError, match=r"^BuildupResult doesn't contain 'flux-neutron'\. "
                                         r'Available: \["dose-AP-photon", "flux-photon"\]$'):
        kc.calculate_flux(shield, Source("neutron", 1e6), br)


def test_spectrum_normalisation(shield):
    a = kc.calculate_photon_dose_rate(shield, [(1e6, 2), (2e6, 2)], "AP")
    b = kc.calculate_photon_dose_rate(shield, [(1e6, 0.5), (2e6, 0.5)], "AP")
    assert (a.dose, a.flux, a.optical_thickness) == (b.dose, b.flux, b.optical_thickness)
    m1 = kc.calculate_photon_dose_rate(shield, 1e6, "AP")
    m2 = kc.calculate_photon_dose_rate(shield, 2e6, "AP")
    assert a.dose == pytest.approx(0.5 * (m1.dose + m2.dose), rel=1e-14)
    assert a.transmission_fraction == pytest.approx(
        0.5 * (m1.transmission_fraction + m2.transmission_fraction), rel=1e-14)
    for spectrum, msg in [
        ([(1e6, 1), (0, 0)], "invalid energy: 0 eV (must be > 0)"),
        ([(1e6, 1), (2e6, -1)], "invalid energy: 0 eV (must be > 0)"),
        ([(1e6, 1), (-3, 0)], "invalid energy: -3 eV (must be > 0)"),
    ]:
        for fn in (kc.calculate_photon_transmission_fraction, kc.calculate_photon_uncollided_flux):
            with pytest.raises(ValueError) as info:
                fn(shield, spectrum)
            assert str(info.value) == msg


INF = math.inf
WEIGHTS_NAN = "invalid spectrum weights: they sum to NaN (must be finite and > 0)"
WEIGHTS_INF = "invalid spectrum weights: they sum to inf (must be finite and > 0)"
ENERGY_0 = "invalid energy: 0 eV (must be > 0)"


@pytest.mark.parametrize(
    "spectrum,msg",
    [
        ([(1e6, math.nan)], WEIGHTS_NAN),
        ([(1e6, 1.0), (2e6, math.nan), (3e6, 1.0)], WEIGHTS_NAN),
        ([(1e6, INF), (2e6, -INF)], WEIGHTS_NAN),
        ([(1e6, 1.0), (2e6, INF)], WEIGHTS_INF),
        ([(1e6, 1e308), (2e6, 1e308)], WEIGHTS_INF),  # finite weights whose sum overflows
        # A sum <= 0 keeps its own message, whatever the weights are made of.
        ([], ENERGY_0),
        ([(1e6, 1.0), (2e6, -1.0)], ENERGY_0),
        ([(1e6, -INF)], ENERGY_0),
        ([(1e6, 1.0), (2e6, -INF)], ENERGY_0),
    ],
)
def test_spectrum_weights_without_a_usable_sum(shield, spectrum, msg):
    """Weights that sum to NaN or infinity are refused by every spectrum
    road, with a message about the weights (not about an energy nobody
    gave); a sum <= 0 stays an invalid energy of 0."""
    for particle in ("photon", "neutron"):
        src = Source(particle, spectrum)
        calls = [
            lambda: getattr(kc, f"calculate_{particle}_transmission_fraction")(shield, spectrum),
            lambda: getattr(kc, f"calculate_{particle}_uncollided_flux")(shield, spectrum),
            lambda: getattr(kc, f"calculate_{particle}_dose_rate")(shield, spectrum, "AP"),
            lambda: kc.calculate_transmission(shield, src),
            lambda: kc.calculate_flux(shield, src),
            lambda: kc.calculate_dose(shield, src, "ISO"),
            lambda: kc.importance_at(shield, src, kc.Quantity.dose("AP"), 5.0),
        ]
        for call in calls:
            with pytest.raises(ValueError) as info:
                call()
            assert str(info.value) == msg


def test_layers_are_copied(iron):
    layers = [Layer(10, iron)]
    before = kc.calculate_photon_transmission_fraction(layers, 1e6)
    assert kc.calculate_photon_transmission_fraction(tuple(layers), 1e6) == before


def test_scale_replaces_strength(shield):
    r = kc.calculate_photon_dose_rate(shield, 1e6, "AP")
    s = r.scale(1e6).scale(2e6)
    t = r.scale(2e6)
    assert (s.flux, s.dose, s.source_strength) == (t.flux, t.dose, 2e6)
    assert r.source_strength == 1.0
    with pytest.raises(ValueError, match=r"^invalid source strength: 0 \(must be > 0\)$"):
        r.scale(0)


# Physics sanity: would catch a unit slip (barns, Avogadro, densities, eV/MeV).
def test_iron_attenuates_1mev_photons_as_tabulated(iron):
    t = kc.calculate_photon_transmission_fraction([Layer(10, iron)], 1e6)
    assert t == pytest.approx(math.exp(-0.0596 * 7.874 * 10), rel=0.03)


def test_lead_and_water_photon_attenuation():
    lead = Material({"Pb": 1.0}, 11.35)
    # NIST XCOM mass attenuation without coherent scattering at 662 keV: ~0.1101 cm2/g (lead)
    t = kc.calculate_photon_transmission_fraction([Layer(1.0, lead)], 662e3)
    assert -math.log(t) / 11.35 == pytest.approx(0.110, rel=0.05)
    water = Material({"H2O": 1.0}, 1.0)
    t = kc.calculate_photon_transmission_fraction([Layer(1.0, water)], 1e6)
    assert -math.log(t) == pytest.approx(0.0707, rel=0.03)


def test_neutron_dose_coefficient_scale(water):
    # 1 MeV neutrons, no shield: dose = fluence x the ICRP 116 AP coefficient, 301 pSv cm2 at 1 MeV.
    r = kc.calculate_neutron_dose_rate([Layer(100)], 1e6, "AP")
    assert r.dose / r.flux * 1e12 == pytest.approx(301, rel=1e-12)


def test_docstrings_name_only_attributes_the_results_have():
    """"CalcResult with dose_rate ..." sent readers to an attribute that does
    not exist: every attribute a function's docstring says it returns is one
    of the result's own."""
    import re

    result = kc.calculate_dose([kc.Layer(1.0)], Source("photon", 1e6), "AP")
    checked = 0
    for name in dir(kc):
        doc = getattr(getattr(kc, name), "__doc__", None) or ""
        m = re.search(r"CalcResult with (.*?)(?:\n\n|\Z)", doc, re.S)
        if not m:
            continue
        text = re.sub(r"\([^)]*\)", "", m.group(1))  # "(per source particle)"
        for word in re.findall(r"[a-z]+(?:_[a-z]+)*", text):
            if word not in ("and", "other", "details", "etc"):
                assert hasattr(result, word), (name, word)
                checked += 1
    assert checked >= 10
