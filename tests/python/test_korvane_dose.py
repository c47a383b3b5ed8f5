"""korvane.photon_dose and korvane.thickness_for_dose."""
import json
import math

import pytest

import korvane
import korvane_core as kc

WATER = kc.Material({"H2O": 1.0}, 1.0)
LEAD = kc.Material({"Pb": 1.0}, 11.35)
CO60 = kc.Source("photon", [(1173.228e3, 0.9985), (1332.492e3, 0.999826)])
MEV = kc.Source("photon", 1e6)


class NuclideLike:
    """The source protocol: a core source and a strength in photons per second."""

    def __init__(self, source, strength):
        self.source = source
        self.strength = strength


def mu(material, energy):
    """Linear attenuation coefficient (1/cm) of the core's photon data."""
    return -math.log(kc.calculate_photon_transmission_fraction([kc.Layer(1.0, material)], energy))


# ---------------------------------------------------------------- photon_dose


def test_without_buildup_it_is_exactly_the_core_dose():
    layers = [kc.Layer(3, WATER), kc.Layer(2, LEAD)]
    d = korvane.photon_dose(layers, CO60, buildup=None)
    core = kc.calculate_dose(layers, CO60, "AP")
    assert d.dose == core.dose and d.uncollided_dose == core.dose
    assert [ln.buildup_factor for ln in d.lines] == [1.0, 1.0]
    assert math.fsum(ln.dose for ln in d.lines) == pytest.approx(core.dose, rel=1e-12)


def test_ten_mean_free_paths_of_water_build_up_26_times():
    # ten mean free paths of the standard's attenuation (coherent scattering left out)
    t = 10 / float(korvane.attenuation.mu_gp(WATER, 1e6))
    d = korvane.photon_dose([kc.Layer(t, WATER)], MEV, buildup="gp", buildup_medium="water")
    assert d.lines[0].optical_thickness == pytest.approx(10, rel=1e-12)
    assert d.dose / d.uncollided_dose == pytest.approx(26.435, abs=1e-3)  # ANSI/ANS-6.4.3 sample value


def test_each_line_has_its_own_depth_and_factor():
    layers = [kc.Layer(5, LEAD)]
    d = korvane.photon_dose(layers, CO60, distance_cm=100)
    w = [0.9985 / 1.998326, 0.999826 / 1.998326]
    for line, (energy, weight), wn in zip(d.lines, CO60.energy, w):
        r = kc.calculate_dose(layers + [kc.Layer(95)], kc.Source("photon", energy), "AP")
        tau = 5 * float(korvane.attenuation.mu_gp(LEAD, energy))  # the standard's mean free paths
        assert line.energy_ev == energy
        assert line.weight == pytest.approx(wn, rel=1e-15)
        assert line.optical_thickness == pytest.approx(tau, rel=1e-12)
        assert line.optical_thickness < r.optical_thickness
        assert line.buildup_factor == pytest.approx(korvane.gp_buildup("lead", energy, tau), rel=1e-12)
        uncollided = r.dose * math.exp(r.optical_thickness - tau)
        assert line.dose == pytest.approx(uncollided * line.buildup_factor * wn, rel=1e-12)
    assert d.dose == pytest.approx(math.fsum(ln.dose for ln in d.lines), rel=1e-15)
    assert d.lines[0].optical_thickness > d.lines[1].optical_thickness  # softer line, deeper in mfp


def test_distance_adds_the_void_beyond_the_shield():
    at_1m = korvane.photon_dose([kc.Layer(5, LEAD)], MEV, distance_cm=100, buildup=None)
    explicit = kc.calculate_dose([kc.Layer(5, LEAD), kc.Layer(95)], MEV, "AP")
    assert at_1m.dose == explicit.dose
    assert at_1m.distance_cm == 100
    # the detector on the surface of a shield as thick as the distance
    assert korvane.photon_dose([kc.Layer(100, WATER)], MEV, distance_cm=100).distance_cm == 100
    with pytest.raises(ValueError, match="inside the shield"):
        korvane.photon_dose([kc.Layer(5, LEAD)], MEV, distance_cm=4)


def test_buildup_medium_defaults_to_the_outermost_material_layer():
    layers = [kc.Layer(10, WATER), kc.Layer(2, LEAD), kc.Layer(3)]
    default = korvane.photon_dose(layers, MEV, buildup="gp")
    lead = korvane.photon_dose(layers, MEV, buildup="gp", buildup_medium="lead")
    assert default.dose == lead.dose
    water = korvane.photon_dose(layers, MEV, buildup="gp", buildup_medium="water")
    assert water.dose > lead.dose
    void = korvane.photon_dose([kc.Layer(10)], MEV)
    assert void.dose == void.uncollided_dose and void.buildup_medium is None


def test_core_buildup_objects_are_applied_as_the_core_applies_them():
    layers = [kc.Layer(4, WATER)]
    model = kc.BuildupModel.linear(1.0)
    d = korvane.photon_dose(layers, CO60, buildup=model)
    core = kc.calculate_dose(layers, CO60, "AP", model)
    assert d.dose == core.dose
    assert d.uncollided_dose == kc.calculate_dose(layers, CO60, "AP").dose
    assert [ln.buildup_factor for ln in d.lines] == [1 + ln.optical_thickness for ln in d.lines]
    with pytest.raises(ValueError, match="buildup must be"):
        korvane.photon_dose(layers, CO60, buildup="taylor")


@pytest.mark.parametrize("buildup", ["gp", "gp-layered"])
@pytest.mark.parametrize(
    "first, second",
    [
        (kc.Material({"H": 2, "O": 1}, 1.0, "atom"), kc.Material({"H": 2, "O": 1}, 1.0, "mass")),
        (kc.Material({"Fe": 1}, 7.874), kc.Material({"Fe": 1}, 7.8)),
        (kc.Material({"Fe": 0.9, "Ni": 0.1}, 8.0), kc.Material({"Fe": 0.9, "Cr": 0.1}, 8.0)),
    ],
)
def test_stacks_built_anew_each_call_are_told_apart_by_value(first, second, buildup):
    # What a stack needs is kept between calls by the values of its layers,
    # so a sweep that builds new layers each time reuses it: materials that
    # differ only in the fraction kind, the density or one element must
    # still get their own answers, in either order, and equal values the same.
    def dose(material, thickness=10.0):
        layers = [kc.Layer(thickness, material), kc.Layer(2.0, WATER)]
        return korvane.photon_dose(layers, CO60, distance_cm=50.0, buildup=buildup).dose

    a, b = dose(first), dose(second)
    assert a != b
    assert dose(second) == b and dose(first) == a
    assert dose(first, 10.5) < a
    layers = [kc.Layer(10.0, first), kc.Layer(2.0, WATER)]
    assert korvane.photon_dose(layers, CO60, distance_cm=50.0, buildup=buildup).dose == a


def test_strength_scales_both_doses():
    one = korvane.photon_dose([kc.Layer(3, LEAD)], CO60, distance_cm=50)
    many = korvane.photon_dose([kc.Layer(3, LEAD)], CO60, distance_cm=50, strength=3.7e10)
    assert many.dose == pytest.approx(one.dose * 3.7e10, rel=1e-14)
    assert many.uncollided_dose == pytest.approx(one.uncollided_dose * 3.7e10, rel=1e-14)
    assert many.strength == 3.7e10


def test_source_objects_bring_their_strength():
    obj = NuclideLike(CO60, 7.4e10)
    by_object = korvane.photon_dose([kc.Layer(3, LEAD)], obj, distance_cm=100)
    by_argument = korvane.photon_dose([kc.Layer(3, LEAD)], CO60, distance_cm=100, strength=7.4e10)
    assert by_object.dose == by_argument.dose
    with pytest.raises(ValueError, match="strength comes from the source object"):
        korvane.photon_dose([kc.Layer(3, LEAD)], obj, strength=2.0)


@pytest.mark.parametrize(
    "source, strength, error",
    [
        (object(), 1.0, TypeError),
        (NuclideLike("Co60", 1.0), 1.0, TypeError),
        (CO60, 0.0, ValueError),
        (CO60, float("nan"), ValueError),
        (NuclideLike(CO60, -5.0), 1.0, ValueError),
        (kc.Source("neutron", 2e6), 1.0, ValueError),
    ],
)
def test_bad_sources_and_strengths_are_refused(source, strength, error):
    with pytest.raises(error):
        korvane.photon_dose([kc.Layer(1, LEAD)], source, strength=strength)


def test_core_errors_pass_through():
    with pytest.raises(ValueError, match="invalid geometry"):
        korvane.photon_dose([kc.Layer(1, LEAD)], MEV, geometry="ap")
    with pytest.raises(ValueError, match="invalid energy: 0 eV"):
        korvane.photon_dose([kc.Layer(1, LEAD)], kc.Source("photon", []))


def test_a_line_outside_the_gp_range_must_not_matter():
    # 12 keV (below the standard's 15 keV) through 1 cm of water: it matters
    soft = kc.Source("photon", [(12e3, 1.0), (1e6, 1.0)])
    with pytest.raises(korvane.BuildupRangeError, match="below the G-P range"):
        korvane.photon_dose([kc.Layer(1, WATER)], soft)
    # behind 2 cm of lead it does not, and the dose is accepted
    d = korvane.photon_dose([kc.Layer(2, LEAD)], soft)
    assert d.lines[0].dose < 1e-3 * d.dose
    # deeper than 40 mfp for the only line: continued, with a warning naming the limit
    with pytest.warns(korvane.BuildupRangeWarning, match="40 mfp"):
        korvane.photon_dose([kc.Layer(45 / mu(WATER, 1e6), WATER)], MEV)


def test_repr_and_to_dict():
    d = korvane.photon_dose([kc.Layer(5, LEAD)], CO60, distance_cm=100, strength=3.7e10)
    text = repr(d)
    assert text.startswith("PhotonDose(dose=") and "2 lines" in text
    assert len(text.splitlines()) == 4  # summary, header, two lines
    # a strength in photons/s makes the doses rates
    assert " Sv/s, uncollided_dose=" in text and "dose_Sv/s" in text
    per_photon = repr(korvane.photon_dose([kc.Layer(5, LEAD)], CO60, distance_cm=100))
    assert " Sv, uncollided_dose=" in per_photon and "Sv/s" not in per_photon
    data = d.to_dict()
    assert json.loads(json.dumps(data)) == data
    assert data["lines"][1]["energy_ev"] == 1332.492e3
    assert set(data["lines"][0]) == {"energy_ev", "weight", "optical_thickness", "buildup_factor", "dose"}


# ---------------------------------------------------------- thickness_for_dose


@pytest.mark.parametrize("material, energy", [(LEAD, 1e6), (WATER, 662e3), (kc.Material({"Fe": 1}, 7.874), 2e6)])
def test_solver_matches_the_closed_form_without_buildup(material, energy):
    source = kc.Source("photon", energy)
    d0 = korvane.photon_dose([], source, distance_cm=200).dose
    t = korvane.thickness_for_dose(material, source, d0 / 1000, distance_cm=200, buildup=None)
    assert t == pytest.approx(math.log(1000) / mu(material, energy), rel=2e-6)


def test_lead_attenuation_agrees_with_xcom():
    # NIST XCOM, lead at 1 MeV: total with coherent 7.102e-2 cm2/g, without
    # 6.803e-2 cm2/g; the core omits half of the coherent part.
    assert mu(LEAD, 1e6) / 11.35 == pytest.approx((7.102e-2 + 6.803e-2) / 2, rel=0.02)


def test_solver_with_buildup_hits_the_target():
    target = 2.5e-6 / 3600
    t = korvane.thickness_for_dose(LEAD, CO60, target, distance_cm=100, strength=3.7e10 * 1.998326)
    d = korvane.photon_dose([kc.Layer(t, LEAD)], CO60, distance_cm=100, strength=3.7e10 * 1.998326)
    assert d.dose == pytest.approx(target, rel=1e-5)
    t0 = korvane.thickness_for_dose(LEAD, CO60, target, distance_cm=100, buildup=None, strength=3.7e10 * 1.998326)
    assert t > t0  # build-up asks for more lead


def test_solver_keeps_the_fixed_layers_and_takes_names():
    inner = [kc.Layer(2), kc.Layer(1, kc.Material({"Fe": 1}, 7.874))]
    outer = [kc.Layer(0.5, LEAD)]
    target = 1e-18
    t = korvane.thickness_for_dose("ordinary concrete", MEV, target, inner=inner, outer=outer)
    layers = inner + [kc.Layer(t, korvane.material("ordinary concrete"))] + outer
    assert korvane.photon_dose(layers, MEV).dose == pytest.approx(target, rel=1e-5)


def test_neutron_sources_solve_for_neutron_plus_secondary_photon_dose():
    source = kc.Source("neutron", 2e6)
    target = 1e-18
    t = korvane.thickness_for_dose(WATER, source, target, distance_cm=300)
    r = kc.calculate_secondary_photon_dose([kc.Layer(t, WATER), kc.Layer(300 - t)], source, "AP")
    assert r.total_dose == pytest.approx(target, rel=1e-5)
    assert r.secondary_photon_dose > 0
    spectrum = kc.Source("neutron", [(1e6, 1.0), (2e6, 1.0)])
    t2 = korvane.thickness_for_dose(WATER, spectrum, target, distance_cm=300)
    parts = [kc.calculate_secondary_photon_dose([kc.Layer(t2, WATER), kc.Layer(300 - t2)], kc.Source("neutron", e),
                                                "AP").total_dose for e in (1e6, 2e6)]
    assert 0.5 * sum(parts) == pytest.approx(target, rel=1e-5)


def test_source_objects_bring_their_strength_to_the_solver():
    a = korvane.thickness_for_dose(LEAD, NuclideLike(CO60, 1e10), 1e-8, distance_cm=100)
    b = korvane.thickness_for_dose(LEAD, CO60, 1e-8, distance_cm=100, strength=1e10)
    assert a == b
    with pytest.raises(ValueError, match="strength comes from the source object"):
        korvane.thickness_for_dose(LEAD, NuclideLike(CO60, 1e10), 1e-6, strength=5.0)


def test_unreachable_targets_say_the_range_covered():
    d0 = korvane.photon_dose([], MEV, distance_cm=100).dose
    with pytest.raises(ValueError, match="not reachable") as info:
        korvane.thickness_for_dose(LEAD, MEV, 2 * d0, distance_cm=100)
    assert "doses covered" in str(info.value)
    # the layer cannot grow beyond the detector
    with pytest.raises(ValueError, match="cannot grow beyond") as info:
        korvane.thickness_for_dose(WATER, MEV, 1e-40, distance_cm=50, buildup=None)
    assert "doses covered run from" in str(info.value)
    # a line below the G-P energy range that carries the dose ends the search
    soft = kc.Source("photon", 14e3)
    with pytest.raises(ValueError, match="G-P build-up is outside its range"):
        korvane.thickness_for_dose(WATER, soft, 1e-40, distance_cm=5000)


def test_exact_target_without_the_layer_is_zero_thickness():
    d0 = korvane.photon_dose([kc.Layer(1, LEAD)], MEV, distance_cm=100).dose
    assert korvane.thickness_for_dose(WATER, MEV, d0, inner=[kc.Layer(1, LEAD)], distance_cm=100) == 0.0


@pytest.mark.parametrize("target", [0.0, -1e-9, float("nan"), float("inf")])
def test_bad_targets_are_refused(target):
    with pytest.raises(ValueError, match="target_dose"):
        korvane.thickness_for_dose(LEAD, MEV, target)


def test_study_example_answers_its_question(tmp_path):
    import os
    import subprocess
    import sys
    from pathlib import Path

    script = Path(__file__).resolve().parents[2] / "examples" / "study.py"
    env = dict(os.environ, MPLBACKEND="Agg")
    out = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, cwd=tmp_path, env=env,
                         timeout=300)
    assert out.returncode == 0, out.stderr
    rows = [line for line in out.stdout.splitlines() if "cm with G-P build-up" in line]
    assert [row.split()[0] for row in rows] == ["lead", "ordinary"]
