"""Neutron sources by name, neutron doses with secondary photons, and the
warnings of nuclide_source for sources whose dose its lines miss."""

import json
import math
import warnings

import numpy as np
import pytest

import korvane
import korvane_core as kc

WATER = kc.Material({"H2O": 1.0}, 1.0)
# NIST ordinary concrete, as examples/shielding.py (the README's D-T room) has it
CONCRETE = kc.Material(
    {"H": 0.0221, "C": 0.002484, "O": 0.574930, "Na": 0.015208, "Mg": 0.001266,
     "Al": 0.019953, "Si": 0.304627, "K": 0.010045, "Ca": 0.042951, "Fe": 0.006435},
    2.3,
)
DT_ROOM = [kc.Layer(30.0, WATER), kc.Layer(100.0, CONCRETE)]


def _has_responses():
    try:
        import korvane.responses  # noqa: F401
    except ImportError:
        return False
    return True


needs_responses = pytest.mark.skipif(not _has_responses(), reason="korvane.responses not available")


# ------------------------------------------------------------------ Cf-252


def test_cf252_emission_per_microgram_and_per_decay():
    # Published: 2.314e6 n/s per ug (Martin, Knauer, Balo 2000); per decay the
    # SF branch 3.092 % times nu-bar 3.7676.
    per_ug = korvane.neutron_source("Cf-252", mass_g=1e-6)
    assert per_ug.strength == pytest.approx(2.314e6, rel=1e-12)
    per_decay = korvane.neutron_source("Cf-252", activity_bq=1.0)
    assert per_decay.strength == pytest.approx(0.03092 * 3.7676, rel=1e-12)
    # The two published figures agree through the specific activity of
    # Cf-252 (half-life 2.645 y, 252.0816 g/mol) computed here.
    atoms = 1e-6 / 252.0816 * 6.02214076e23
    activity = atoms * math.log(2) / (2.645 * 365.25 * 86400)
    from_decay = korvane.neutron_source("Cf-252", activity_bq=activity).strength
    assert from_decay == pytest.approx(2.314e6, rel=3e-3)
    # by curie: 1 Ci = 3.7e10 Bq
    assert korvane.neutron_source("252Cf", activity_ci=1.0).strength == pytest.approx(3.7e10 * 0.116494, rel=1e-4)


def _watt_mean_mev(a, b):
    """Mean energy of exp(-E/a) sinh(sqrt(bE)) by direct quadrature on a fine grid."""
    e = np.linspace(0.0, 60.0, 600_001)
    f = np.exp(-e / a) * np.sinh(np.sqrt(b * e))
    return np.trapezoid(e * f, e) / np.trapezoid(f, e)


def test_watt_spectrum_mean_energy_is_that_of_cf252():
    src = korvane.neutron_source("Cf-252", strength=1.0)
    # ISO 8529-1 gives 2.13 MeV for the fluence-averaged energy of Cf-252.
    assert src.mean_energy_ev / 1e6 == pytest.approx(2.13, rel=5e-3)
    assert src.mean_energy_ev / 1e6 == pytest.approx(_watt_mean_mev(1.18, 1.03419), rel=1e-4)
    assert sum(g.fraction for g in src.groups) == pytest.approx(1.0, abs=1e-12)
    assert all(g.e_low_ev <= g.energy_ev <= g.e_high_ev for g in src.groups)
    assert src.source.particle == "neutron" and len(src.source.energy) == len(src.groups)


def test_ambe_reference_spectrum():
    src = korvane.neutron_source("Am-Be", strength=1e6)
    # ISO 8529-1: fluence-averaged energy of 241Am-Be 4.16 MeV; spectrum ends at 11 MeV
    assert src.mean_energy_ev / 1e6 == pytest.approx(4.16, rel=5e-3)
    assert max(g.e_high_ev for g in src.groups) == pytest.approx(11e6)
    assert src.photons is not None and src.photons.source.energy == pytest.approx(4.439e6)
    assert src.photons.strength == pytest.approx(0.575e6)
    # by activity: 70 neutrons per 1e6 alpha decays (Knoll, Table 1.4)
    assert korvane.neutron_source("AmBe", activity_ci=1.0).strength == pytest.approx(3.7e10 * 7.0e-5)
    assert korvane.neutron_source("PuBe", activity_bq=1e9).strength == pytest.approx(1e9 * 5.7e-5)


@needs_responses
@pytest.mark.parametrize("name, published_psv_cm2", [("Cf-252", 385.0), ("AmBe", 391.0)])
def test_spectrum_averaged_ambient_dose_coefficients(name, published_psv_cm2):
    # ISO 8529-3:1998: spectrum-averaged h*(10) 385 pSv cm2 for Cf-252 and
    # 391 for Am-Be (the 2023 edition: 393 and 387 for small and large Am-Be
    # sources); here the ICRP-74 coefficients of the responses table folded
    # with our spectra.
    from korvane.responses import fluence_to_response

    src = korvane.neutron_source(name, strength=1.0)
    h = sum(g.fraction * float(fluence_to_response("neutron", "H*(10)", g.energy_ev)) for g in src.groups)
    assert h * 1e12 == pytest.approx(published_psv_cm2, rel=0.02)


@pytest.mark.parametrize("name, energy_ev", [("D-T", 14.1e6), ("dd", 2.45e6)])
def test_generators_are_monoenergetic(name, energy_ev):
    src = korvane.neutron_source(name, strength=1e10)
    assert src.source.energy == energy_ev and src.strength == 1e10 and src.photons is None


@pytest.mark.parametrize("name, kwargs, error, match", [
    ("Cf-253", {"strength": 1.0}, KeyError, "known: Cf-252, AmBe"),
    ("D-T", {"activity_bq": 1.0}, TypeError, "strength="),
    ("AmBe", {"mass_g": 1.0}, TypeError, "not a mass"),
    ("Cf-252", {}, TypeError, "exactly one"),
    ("Cf-252", {"mass_g": 1e-6, "strength": 1.0}, TypeError, "exactly one"),
    ("Cf-252", {"mass_g": -1.0}, ValueError, "positive"),
    ("Cf-252", {"activity_bq": float("nan")}, ValueError, "positive"),
])
def test_neutron_source_refuses(name, kwargs, error, match):
    with pytest.raises(error, match=match):
        korvane.neutron_source(name, **kwargs)


def test_neutron_source_to_dict_is_json():
    d = json.loads(json.dumps(korvane.neutron_source("AmBe", activity_ci=1).to_dict()))
    assert d["name"] == "AmBe" and len(d["groups"]) == 52 and d["photons"]["lines"][0][0] == 4.439e6
    assert any("Knoll" in r for r in d["references"])


# ---------------------------------------------------------------- warnings


@pytest.mark.parametrize("nuclide, category, text", [
    ("Cf-252", korvane.NeutronEmitterWarning, "neutron_source"),
    ("Cm-244", korvane.NeutronEmitterWarning, "spontaneous fission"),
    ("Sr-90", korvane.BremsstrahlungWarning, "bremsstrahlung"),
    ("Y-90", korvane.BremsstrahlungWarning, "bremsstrahlung"),
])
def test_nuclide_source_warns_where_lines_miss_the_dose(nuclide, category, text):
    with pytest.warns(category, match=text):
        try:
            korvane.nuclide_source(nuclide, activity_bq=1e9)
        except ValueError:  # a nuclide without lines still warns first
            pass
    assert issubclass(category, UserWarning)


def test_no_warning_for_a_gamma_emitter():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        korvane.nuclide_source("Co-60", activity_ci=1)


# ----------------------------------------------------------- neutron dose


def test_dt_room_matches_the_core():
    # The README's D-T room: 1e10 n/s behind 30 cm water + 100 cm concrete, 2 m.
    src = korvane.neutron_source("D-T", strength=1e10)
    d = korvane.neutron_dose(DT_ROOM, src, distance_cm=200)
    core = kc.calculate_secondary_photon_dose(DT_ROOM + [kc.Layer(70.0)], kc.Source("neutron", 14.1e6), "AP").scale(1e10)
    assert d.neutron_dose == pytest.approx(core.neutron_dose, rel=1e-12)
    assert d.secondary_photon_dose == pytest.approx(core.secondary_photon_dose, rel=1e-12)
    assert d.dose == pytest.approx(core.total_dose, rel=1e-12)
    assert d.rate("uSv/h") == pytest.approx(core.total_dose * 3.6e9, rel=1e-12)
    # the same source as a bare core Source with a strength
    same = korvane.neutron_dose(DT_ROOM, kc.Source("neutron", 14.1e6), distance_cm=200, strength=1e10)
    assert same.dose == d.dose


def test_spectrum_is_the_weighted_sum_of_its_energies():
    spectrum = kc.Source("neutron", [(1e6, 3.0), (14.1e6, 1.0)])
    stack = DT_ROOM + [kc.Layer(70.0)]
    d = korvane.neutron_dose(DT_ROOM, spectrum, distance_cm=200, geometry="ROT")
    parts = [(0.75, kc.calculate_secondary_photon_dose(stack, kc.Source("neutron", 1e6), "ROT")),
             (0.25, kc.calculate_secondary_photon_dose(stack, kc.Source("neutron", 14.1e6), "ROT"))]
    assert d.neutron_dose == pytest.approx(sum(w * r.neutron_dose for w, r in parts), rel=1e-12)
    assert d.secondary_photon_dose == pytest.approx(sum(w * r.secondary_photon_dose for w, r in parts), rel=1e-12)
    assert [g.weight for g in d.groups] == [0.75, 0.25]
    off = korvane.neutron_dose(DT_ROOM, spectrum, distance_cm=200, geometry="ROT", secondary=False)
    assert off.secondary_photon_dose == 0.0 and off.dose == off.neutron_dose == d.neutron_dose


def test_bare_source_flux_is_inverse_square():
    src = korvane.neutron_source("Cf-252", strength=1.0)
    d = korvane.neutron_dose([kc.Layer(100.0)], src)
    assert math.fsum(g.flux for g in d.groups) == pytest.approx(1 / (4 * math.pi * 100.0**2), rel=1e-9)
    assert d.secondary_photon_dose == 0.0


@needs_responses
def test_ambient_dose_equivalent_of_a_bare_cf252_source():
    # 1 ug of Cf-252 at 1 m, no shield: H*(10) rate = S / (4 pi r^2) * h*(10)
    # with the spectrum-averaged h*(10) = 385 pSv cm2 of ISO 8529-3:1998.
    src = korvane.neutron_source("Cf-252", mass_g=1e-6)
    d = korvane.neutron_dose([kc.Layer(100.0)], src, response="H*(10)")
    expected = 2.314e6 / (4 * math.pi * 1e4) * 385e-12 * 3.6e9
    assert d.rate("uSv/h") == pytest.approx(expected, rel=0.02)
    assert d.response == "H*(10)"
    with pytest.raises(ValueError, match="air kerma|neutron"):
        korvane.neutron_dose([kc.Layer(100.0)], src, response="air kerma")


def test_neutron_dose_refuses_photons_and_double_strength():
    with pytest.raises(ValueError, match="neutron source"):
        korvane.neutron_dose(DT_ROOM, kc.Source("photon", 1e6))
    with pytest.raises(ValueError, match="strength"):
        korvane.neutron_dose(DT_ROOM, korvane.neutron_source("D-T", strength=1e10), strength=2.0)
    # weights that sum to zero: the core's own message, not a division by zero
    with pytest.raises(ValueError, match=r"^invalid energy: 0 eV \(must be > 0\)$"):
        korvane.neutron_dose(DT_ROOM, kc.Source("neutron", [(1e6, 0.0), (2e6, 0.0)]))


def test_ambe_adds_its_own_photons():
    src = korvane.neutron_source("AmBe", strength=1e7)
    d = korvane.neutron_dose([kc.Layer(10.0, WATER)], src, distance_cm=100)
    gamma = korvane.photon_dose([kc.Layer(10.0, WATER)], src.photons, distance_cm=100)
    assert d.source_photon_dose == pytest.approx(gamma.dose, rel=1e-12)
    assert d.dose == pytest.approx(d.neutron_dose + d.secondary_photon_dose + d.source_photon_dose, rel=1e-12)
    without = korvane.neutron_dose([kc.Layer(10.0, WATER)], src, distance_cm=100, source_photons=False)
    assert without.source_photon_dose == 0.0
    assert json.loads(json.dumps(d.to_dict()))["source_name"] == "AmBe"


def test_thickness_for_dose_takes_a_neutron_source_and_a_rate_target():
    src = korvane.neutron_source("D-T", strength=1e10)
    t = korvane.thickness_for_dose(CONCRETE, src, (10.0, "uSv/h"), inner=[kc.Layer(30.0, WATER)], distance_cm=300)
    d = korvane.neutron_dose([kc.Layer(30.0, WATER), kc.Layer(t, CONCRETE)], src, distance_cm=300)
    assert d.rate("uSv/h") == pytest.approx(10.0, rel=1e-5)


@needs_responses
def test_thickness_for_dose_in_ambient_dose_equivalent():
    src = korvane.neutron_source("Cf-252", mass_g=1e-5)
    t = korvane.thickness_for_dose(WATER, src, (2.5, "uSv/h"), response="H*(10)", distance_cm=200)
    d = korvane.neutron_dose([kc.Layer(t, WATER)], src, distance_cm=200, response="H*(10)")
    assert d.rate("uSv/h") == pytest.approx(2.5, rel=1e-5)


def test_source_and_result_dicts_are_json():
    src = korvane.nuclide_source("Cs-137", activity_ci=1)
    d = json.loads(json.dumps(src.to_dict()))
    assert d["name"] == "Cs137" and d["strength"] == pytest.approx(src.strength)
    assert {line["member"] for line in d["lines"]} >= {"Ba137_m1"}


def test_ray_layers_follow_the_overlap_rule():
    from korvane.geometry import Model, Slab, Sphere
    from korvane.neutron import ray_layers

    m = Model(filler="air")
    m.add_shield(Slab("x", 100, 150), CONCRETE)
    m.add_shield(Sphere([125, 0, 0], 10), None)  # a cavity cut out of the wall, added last
    layers = ray_layers(m, [0, 0, 0], [200, 0, 0])
    assert [round(layer.thickness, 9) for layer in layers] == [100, 15, 20, 15, 50]
    assert [layer.has_material for layer in layers] == [True, True, False, True, True]
    assert layers[1].material == CONCRETE
