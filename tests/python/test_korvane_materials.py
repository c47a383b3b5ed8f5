"""Materials by name from the PNNL-15870 Rev. 2 compendium."""
import math

import pytest

import korvane
import korvane_core as kc


# Densities and one composition figure per alias as PNNL-15870 Rev. 2 lists them.
@pytest.mark.parametrize(
    "alias, name, density, element, fraction",
    [
        ("water", "Water, Liquid", 0.997, "H", 0.111902),
        ("ordinary concrete", "Concrete, Ordinary (NBS 04)", 2.35, "Si", 0.315092),
        ("lead", "Lead", 11.35, "Pb", 1.0),
        ("iron", "Iron", 7.874, "Fe", 1.0),
        ("polyethylene", "Polyethylene, Non-borated", 0.93, "H", 0.143724),
        ("borated polyethylene", "Polyethylene, Borated", 1.0, "B", 0.1),
        ("stainless steel 304", "Steel, Stainless 304", 8.03, "Cr", 0.19),
        ("air", "Air (dry, near sea level)", 0.001205, "N", 0.755268),
    ],
)
def test_aliases_give_the_compendium_entries(alias, name, density, element, fraction):
    m = korvane.material(alias)
    assert isinstance(m, kc.Material)
    assert m.density == density
    assert m.fraction == "mass"
    assert m.composition[element] == pytest.approx(fraction, abs=1e-6)
    assert math.fsum(m.composition.values()) == pytest.approx(1.0, abs=1e-5)
    assert korvane.material(name).__reduce__() == m.__reduce__()


@pytest.mark.parametrize("name", ["WATER", "  Water,   Liquid ", "steel, stainless 304", "Ordinary Concrete"])
def test_names_match_case_and_blank_insensitively(name):
    assert korvane.material(name).density > 0


def test_density_override():
    assert korvane.material("lead", density=11.0).density == 11.0
    with pytest.raises(ValueError, match="density"):
        korvane.material("lead", density=0)
    with pytest.raises(ValueError, match="density"):
        korvane.material("lead", density=float("inf"))


def test_unknown_name_lists_the_closest_names():
    with pytest.raises(KeyError) as info:
        korvane.material("leed")
    assert "'Lead'" in str(info.value)
    with pytest.raises(KeyError) as info:
        korvane.material("stainless 316")
    assert "Steel, Stainless 316L" in str(info.value)
    with pytest.raises(TypeError):
        korvane.material(None)


def test_material_names_filter():
    names = korvane.material_names()
    assert len(names) == 411 and names == sorted(names)
    steels = korvane.material_names("stainless")
    assert "Steel, Stainless 304" in steels and all("stainless" in n.lower() for n in steels)
    assert korvane.material_names("no such thing") == []


def test_every_compendium_material_resolves_to_nuclides():
    failures = {}
    for name in korvane.material_names():
        try:
            fractions = korvane.material(name).nuclide_mass_fractions()
            assert math.fsum(fractions.values()) == pytest.approx(1.0)
        except Exception as e:  # collected to show them all at once
            failures[name] = e
    assert failures == {}


def test_enriched_elements_become_nuclides():
    u = korvane.material("Uranium, Low Enriched (LEU)")
    assert set(u.composition) == {"U234", "U235", "U236", "U238"}
    assert 0.02 < u.composition["U235"] < 0.05
    d2o = korvane.material("heavy water")
    assert "H2" in d2o.composition


def test_materials_work_in_a_calculation():
    layers = [kc.Layer(10, korvane.material("ordinary concrete")), kc.Layer(1, korvane.material("lead"))]
    r = kc.calculate_dose(layers, kc.Source("photon", 662e3), "AP")
    assert 0 < r.transmission_fraction < 1
