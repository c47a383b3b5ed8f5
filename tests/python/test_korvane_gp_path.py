"""The G-P path of photon_dose in the standard's convention, its media and
defaults, deep lines, responses, and the study layer's material names."""
import ast
import json
import math
import re
import warnings
from pathlib import Path

import numpy as np
import pytest

import korvane
import korvane_core as kc
from korvane.attenuation import mu_coherent, mu_core, mu_gp

IRON = kc.Material({"Fe": 1.0}, 7.874)
LEAD = kc.Material({"Pb": 1.0}, 11.35)
WATER = kc.Material({"H2O": 1.0}, 1.0)
CO60 = kc.Source("photon", [(1173.228e3, 0.9985), (1332.492e3, 0.999826)])


def coefficient(energy):
    """ICRP 116 AP effective dose per fluence (Sv cm2) as the module applies it."""
    return kc.calculate_dose([kc.Layer(1.0)], kc.Source("photon", energy), "AP").dose * 4 * math.pi


# ------------------------------------------------------------ coherent convention

# Mass attenuation without coherent scattering, NIST XCOM (Berger, Hubbell,
# Seltzer et al., NIST Standard Reference Database 8): iron at 100 keV
# 3.34e-1 cm2/g (coherent 3.77e-2), lead at 1 MeV 6.803e-2 cm2/g. With
# coherent, Hubbell and Seltzer (NISTIR 5632, NIST SRD 126): iron 7.704e-2 and
# 6.699e-2 cm2/g at 0.6 and 0.8 MeV, lead 1.248e-1 and 8.870e-2.
def loglog(e, e0, v0, e1, v1):
    return v0 * (v1 / v0) ** (math.log(e / e0) / math.log(e1 / e0))


@pytest.mark.parametrize(
    "material, energy, thickness, mu_rho_without_coherent",
    [
        (IRON, 100e3, 10.0, 3.34e-1),
        (LEAD, 1e6, 5.0, 6.803e-2),
    ],
)
def test_uncollided_dose_leaves_coherent_scattering_out(material, energy, thickness, mu_rho_without_coherent):
    # Hand calculation: the uncollided fluence through the published
    # attenuation without coherent scattering, times the dose per fluence.
    r = 100.0
    tau = mu_rho_without_coherent * material.density * thickness
    hand = coefficient(energy) * math.exp(-tau) / (4 * math.pi * r * r)
    d = korvane.photon_dose([kc.Layer(thickness, material)], kc.Source("photon", energy), distance_cm=r)
    # data sets differ by about 1 % in mu: allow 1 % of the optical thickness
    assert abs(math.log(d.uncollided_dose / hand)) < 0.01 * tau
    assert d.lines[0].optical_thickness == pytest.approx(tau, rel=0.01)
    # the module's convention keeps half of coherent scattering: further off
    core = kc.calculate_dose([kc.Layer(thickness, material), kc.Layer(r - thickness)],
                             kc.Source("photon", energy), "AP").dose
    assert abs(math.log(core / hand)) > abs(math.log(d.uncollided_dose / hand))
    # and buildup=None is still exactly the module
    assert korvane.photon_dose([kc.Layer(thickness, material)], kc.Source("photon", energy), distance_cm=r,
                               buildup=None).dose == core


@pytest.mark.parametrize(
    "material, thickness, with_coherent",
    [
        (LEAD, 5.0, loglog(662e3, 0.6e6, 1.248e-1, 0.8e6, 8.870e-2)),
        (IRON, 10.0, loglog(662e3, 0.6e6, 7.704e-2, 0.8e6, 6.699e-2)),
    ],
)
def test_cs137_lines_through_lead_and_iron(material, thickness, with_coherent):
    e = 662e3
    # the split: the module's mu plus half the coherent part is the published total
    total = float(mu_core(material, e) + 0.5 * mu_coherent(material, e)) / material.density
    assert total == pytest.approx(with_coherent, rel=0.015)
    d = korvane.photon_dose([kc.Layer(thickness, material)], kc.Source("photon", e), distance_cm=100)
    tau = float(mu_gp(material, e)) * thickness
    hand = coefficient(e) * math.exp(-tau) / (4 * math.pi * 100.0**2)
    assert d.uncollided_dose == pytest.approx(hand, rel=1e-9)
    assert d.lines[0].buildup_factor == pytest.approx(korvane.gp_buildup(material, e, tau), rel=1e-12)
    # more transmitted than the module's exponential says
    core = kc.calculate_dose([kc.Layer(thickness, material), kc.Layer(100 - thickness)], kc.Source("photon", e),
                             "AP").dose
    assert d.uncollided_dose / core == pytest.approx(math.exp(0.5 * float(mu_coherent(material, e)) * thickness))
    assert d.uncollided_dose > core


def test_mu_functions_are_vectorised():
    e = np.array([[1e5, 3e5], [1e6, 3e6]])
    g, c = mu_gp(IRON, e), mu_core(IRON, e)
    assert g.shape == c.shape == (2, 2)
    assert np.all(g < c)
    assert float(mu_gp(IRON, 1e5)) / 7.874 == pytest.approx(3.34e-1, rel=0.01)  # XCOM, as above
    assert float(mu_coherent(IRON, 1e5)) / 7.874 == pytest.approx(3.77e-2, rel=0.02)
    with pytest.raises(ValueError, match="energy"):
        mu_gp(IRON, [1e5, -1.0])
    with pytest.raises(TypeError):
        mu_gp("iron", 1e5)


# ------------------------------------------------------------ build-up medium


def test_air_beyond_a_shield_never_decides_the_factor():
    air = korvane.material("air")
    lead_only = korvane.photon_dose([kc.Layer(5, LEAD)], CO60, distance_cm=200)
    with_room = korvane.photon_dose([kc.Layer(5, LEAD), kc.Layer(195, air)], CO60)
    for rule in ("gp", "gp-layered"):
        d = korvane.photon_dose([kc.Layer(5, LEAD), kc.Layer(195, air)], CO60, buildup=rule)
        assert d.buildup_medium == "lead"
        assert d.lines[0].buildup_factor == pytest.approx(lead_only.lines[0].buildup_factor, rel=0.01)
    # 195 cm of air attenuates by about 2 %, it does not multiply the dose by 2.5
    assert with_room.dose / lead_only.dose == pytest.approx(0.98, abs=0.01)
    # a stack of gases alone still gets build-up in the gas
    assert korvane.photon_dose([kc.Layer(500, air)], CO60).buildup_medium == "air"
    assert korvane.buildup.default_buildup_medium([LEAD, air, None]) is not None
    assert korvane.buildup.default_buildup_medium([LEAD, air, None]).density == LEAD.density
    assert korvane.buildup.default_buildup_medium([air, None]) is None


@pytest.mark.parametrize(
    "medium, name",
    [
        ("water", "water"),
        (kc.Material({"H2O": 1.0}, 1.0), "water"),
        (kc.Material({"H": 0.111, "O": 0.889}, 1.0), "water"),  # within 1 % of the mass
        ("Water, Liquid", "water"),
        ("air", "air"),
        ("Air (dry, near sea level)", "air"),
        ("ordinary concrete", "concrete"),
        ("Concrete, Ordinary (NBS 04)", "concrete"),
        ("W", "tungsten"),
        (kc.Material({"Pb": 0.995, "Sb": 0.005}, 11.3), "lead"),
        ("Concrete, Ordinary (NIST)", "Concrete, Ordinary (NIST) (equivalent Z)"),
        (kc.Material({"H": 0.13, "O": 0.87}, 1.0), "Material(H, O) (equivalent Z)"),
        ("stainless steel 304", "stainless steel 304 (equivalent Z)"),
    ],
)
def test_materials_matching_a_standard_medium_use_its_coefficients(medium, name):
    m = korvane.gp_medium(medium)
    assert m.name == name
    if m.standard:
        for e in (3e4, 1e5, 5e5, 1e6, 5e6):
            assert m.buildup(e, 10.0) == korvane.gp_buildup(name, e, 10.0)


@pytest.mark.parametrize("medium", ["water", "lead", kc.Material({"Fe": 0.7, "Cr": 0.2, "Ni": 0.1}, 7.9)])
def test_unchecked_forms_agree_with_gp_buildup(medium):
    # factor (one line, no checks) and line_coefficients (the G-P form's
    # inputs per line) serve the dose paths; both must give gp_buildup's values,
    # beyond 40 mfp too, and one medium stays one object.
    m = korvane.gp_medium(medium)
    assert korvane.gp_medium(medium) is m
    energies = [2e4, 88e3, 662e3, 1e6, 1.5e7]
    depths = [0.0, 0.5, 7.0, 40.0, 55.0]
    with pytest.warns(korvane.BuildupRangeWarning):
        want = korvane.gp_buildup(m, [[e] for e in energies], depths)
    got = [m.factor(e, x) for e in energies for x in depths]
    assert got == pytest.approx(want.ravel().tolist(), rel=1e-12)
    b, c, a, xk, d, b40, s = m.line_coefficients(energies)
    assert b.shape == (5,) and b == pytest.approx([m.factor(e, 1.0) for e in energies], rel=1e-12)
    assert b40 == pytest.approx([m.factor(e, 40.0) for e in energies], rel=1e-12)
    assert ((0.0 <= s) & (s <= 2.0)).all()


def test_photon_dose_names_the_medium_and_the_rule():
    concrete = korvane.material("ordinary concrete")
    d = korvane.photon_dose([kc.Layer(30, concrete)], CO60, distance_cm=100, buildup="gp")
    assert (d.buildup, d.buildup_medium) == ("gp", "concrete")
    d = korvane.photon_dose([kc.Layer(5, LEAD), kc.Layer(30, concrete)], CO60, distance_cm=100)
    assert (d.buildup, d.buildup_medium) == ("gp-layered", "lead | concrete")
    data = d.to_dict()
    assert (data["buildup"], data["buildup_medium"], data["response"], data["unit"]) == (
        "gp-layered", "lead | concrete", "effective", "Sv")


# ------------------------------------------------------------ deep lines


def test_lines_deep_beyond_40_mfp_neither_decide_nor_print_absurd_factors():
    # Tc-99m behind 2-4 cm of iron: the 140.5 keV line carries the dose; the
    # iron K x-rays (18-21 keV) lie hundreds of mfp deep.
    tc = kc.Source("photon", [(140.5e3, 0.89), (18.3e3, 0.06), (20.6e3, 0.01)])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for t in (2.0, 3.0, 4.0):
            d = korvane.photon_dose([kc.Layer(t, IRON)], tc, distance_cm=100)
            assert math.isfinite(d.dose) and d.dose > 0
            assert d.lines[0].dose == pytest.approx(d.dose, rel=1e-12)
            for line in d.lines[1:]:
                b = line.buildup_factor
                assert math.isnan(b) or 1.0 <= b < 10.0, line
            assert "inf" not in repr(d)
            assert json.loads(json.dumps(d.to_dict())) == d.to_dict()
        # a target that needs the soft lines to be deep is reachable
        t = korvane.thickness_for_dose(IRON, tc, 1e-25, distance_cm=100)
    assert korvane.photon_dose([kc.Layer(t, IRON)], tc, distance_cm=100).dose == pytest.approx(1e-25, rel=1e-5)


def test_a_deep_line_that_carries_the_dose_warns():
    t = 45 / float(mu_gp(WATER, 1e6))
    with pytest.warns(korvane.BuildupRangeWarning, match="carries 100 % of the dose"):
        d = korvane.photon_dose([kc.Layer(t, WATER)], kc.Source("photon", 1e6))
    b40 = korvane.gp_buildup("water", 1e6, 40.0)
    assert b40 < d.lines[0].buildup_factor < b40 * (45 / 40) ** 2


# ------------------------------------------------------------ solver


def test_solved_layer_appearing_does_not_make_the_dose_jump():
    # 5 cm of lead fixed inside, water solved: the dose at t -> 0 is the dose at 0
    inner = [kc.Layer(5, LEAD)]
    src = kc.Source("photon", 1e6)
    for rule in ("gp", "gp-layered"):
        medium = WATER if rule == "gp" else None
        at = [korvane.photon_dose(inner + ([kc.Layer(t, WATER)] if t else []), src, buildup=rule,
                                  buildup_medium=medium).dose for t in (0.0, 1e-6)]
        assert at[1] == pytest.approx(at[0], rel=1e-5), rule
        target = 0.5 * at[0]
        t = korvane.thickness_for_dose(WATER, src, target, inner=inner, buildup=rule)
        got = korvane.photon_dose(inner + [kc.Layer(t, WATER)], src, buildup=rule, buildup_medium=medium).dose
        assert got == pytest.approx(target, rel=1e-5)


def test_solver_refuses_a_nan_dose(monkeypatch):
    import korvane.dose as dose_module

    real = dose_module.photon_dose

    def nan_beyond_a_cm(layers, *args, **kwargs):
        d = real(layers, *args, **kwargs)
        if sum(layer.thickness for layer in layers) > 1.0:
            return dose_module.PhotonDose._fast(math.nan, *[getattr(d, f) for f in (
                "uncollided_dose", "lines", "strength", "geometry", "buildup", "buildup_medium", "distance_cm",
                "response")])
        return d

    monkeypatch.setattr(dose_module, "photon_dose", nan_beyond_a_cm)
    with pytest.raises(ValueError, match="NaN"):
        korvane.thickness_for_dose(LEAD, kc.Source("photon", 1e6), 1e-20, distance_cm=50)


def test_unreachable_targets_speak_the_response_unit():
    src = kc.Source("photon", 1e6)
    with pytest.raises(ValueError, match=r"not reachable.* Sv/s"):
        korvane.thickness_for_dose(LEAD, src, 1.0, distance_cm=100, strength=1e6)
    with pytest.raises(ValueError, match=r"not reachable.* Gy/s"):
        korvane.thickness_for_dose(LEAD, src, 1.0, distance_cm=100, strength=1e6, response="air kerma")
    with pytest.raises(ValueError, match=r"not reachable.* R\b"):
        korvane.thickness_for_dose(LEAD, src, 1.0, distance_cm=100, response="exposure")


def test_empty_stack_without_distance_is_refused():
    with pytest.raises(ValueError, match="at least one layer or a distance_cm"):
        korvane.photon_dose([], kc.Source("photon", 1e6))
    with pytest.raises(ValueError, match="at least one layer or a distance_cm"):
        korvane.photon_dose([], kc.Source("photon", 1e6), buildup=None)


def test_misspelt_medium_suggests_distinct_names():
    with pytest.raises(KeyError) as info:
        korvane.photon_dose([kc.Layer(5, LEAD)], CO60, buildup="gp", buildup_medium="concret")
    text = str(info.value)
    assert "concrete" in text
    names = ast.literal_eval(re.search(r"closest names: (\[.*?\])", text).group(1))
    assert names and len(names) == len({n.lower() for n in names})


# ------------------------------------------------------------ responses


def test_responses_scale_each_lines_uncollided_fluence():
    layers = [kc.Layer(3, LEAD)]
    ref = korvane.photon_dose(layers, CO60, distance_cm=100)
    for response, unit in (("H*(10)", "Sv"), ("air kerma", "Gy"), ("exposure", "R")):
        d = korvane.photon_dose(layers, CO60, distance_cm=100, response=response, strength=10.0)
        assert d.response == response and d.unit == unit + "/s"
        for line, ref_line in zip(d.lines, ref.lines):
            per_fluence = float(korvane.responses.fluence_to_response("photon", response, line.energy_ev))
            fluence = ref_line.dose / ref_line.buildup_factor / coefficient(line.energy_ev)
            assert line.dose == pytest.approx(10.0 * fluence * per_fluence * line.buildup_factor, rel=1e-9)
            assert line.buildup_factor == ref_line.buildup_factor
    with pytest.raises(ValueError, match="response"):
        korvane.photon_dose(layers, CO60, response="kerma")


# ------------------------------------------------------------ material names


@pytest.mark.parametrize(
    "name, element, density",
    [("W", "W", 19.3), ("Pb", "Pb", 11.35), ("Fe", "Fe", 7.874), ("Cu", "Cu", 8.96), ("C", "C", 2.0)],
)
def test_element_symbols_are_the_elements(name, element, density):
    m = korvane.material(name)
    assert m.density == density
    assert max(m.composition, key=m.composition.get) == element


@pytest.mark.parametrize("name", ["X", "j", "(", ")", "-", "", " ", "w", "Co"])
def test_one_character_and_unknown_names_are_refused(name):
    with pytest.raises(KeyError, match="unknown material"):
        korvane.material(name)


def test_acronyms_still_resolve():
    assert korvane.material("B-110").density == korvane.material("Bone Equivalent Plastic, B-110").density
    assert korvane.material("TEG").density == korvane.material("Tissue Equivalent-Gas, Propane Based (TEG: PB)").density


# ------------------------------------------------------------ layered rule

MEASURED = Path(__file__).resolve().parents[2] / "bench" / "results" / "openmc_layered.json"


def _measured_cases():
    return json.loads(MEASURED.read_text(encoding="utf-8"))["cases"]


def test_layered_rule_against_openmc():
    # Exposure build-up of two- and three-layer spheres (lead/water,
    # water/lead, iron/concrete, concrete/lead, water/lead/concrete; 0.662 and
    # 1.25 MeV; 4, 6 and 8 mfp), OpenMC (bench/bench_openmc_layered.py).
    # Measured (bench/compare_layered_rules.py): Broder's sum is never below
    # OpenMC (1.03 to 3.52 x), within 13 % where the media are alike
    # (iron/concrete) or the light medium is outside a thin heavy one at
    # 1.25 MeV, up to 3.52 x with a light medium inside a heavy one (water
    # then lead, 8 mfp at 0.662 MeV); the outermost medium alone reads up to
    # 23 % low there.
    for case in _measured_cases():
        if len(case["layers"]) < 2:
            continue
        media = [layer["gp_medium"] for layer in case["layers"]]
        taus = [layer["mfp"] for layer in case["layers"]]
        mc, sd = case["buildup_mc"], case["buildup_mc_sd"]
        b = korvane.layered_buildup(media, case["energy_ev"], taus)
        assert mc - 3 * sd <= b <= 3.6 * mc, case["shield"]
        if case["shield"] == "iron/concrete":
            assert b == pytest.approx(mc, rel=0.13)
        outer = korvane.gp_buildup(media[-1], case["energy_ev"], sum(taus))
        if case["shield"] in ("water/lead", "concrete/lead"):
            assert outer < mc - 3 * sd  # the former default reads low there


def test_photon_dose_applies_the_layered_rule_per_line():
    concrete = korvane.material("ordinary concrete")
    layers = [kc.Layer(5, LEAD), kc.Layer(30, concrete)]
    d = korvane.photon_dose(layers, CO60, distance_cm=200)
    for line in d.lines:
        e = line.energy_ev
        taus = [5 * float(mu_gp(LEAD, e)), 30 * float(mu_gp(concrete, e))]
        assert line.optical_thickness == pytest.approx(sum(taus), rel=1e-12)
        assert line.buildup_factor == pytest.approx(korvane.layered_buildup(["lead", "concrete"], e, taus), rel=1e-12)
    # one medium: the layered rule is that medium's factor
    single = korvane.photon_dose([kc.Layer(5, LEAD)], CO60, distance_cm=200)
    assert single.dose == pytest.approx(korvane.photon_dose([kc.Layer(5, LEAD)], CO60, distance_cm=200,
                                                            buildup="gp").dose, rel=1e-14)
    b = korvane.layered_buildup(["lead", "water"], np.array([0.662e6, 1.25e6]), [np.array([2.0, 3.0]), 2.0])
    assert b.shape == (2,)
    assert b[0] == pytest.approx(korvane.layered_buildup(["lead", "water"], 0.662e6, [2.0, 2.0]))
