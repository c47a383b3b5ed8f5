"""G-P build-up factors against the standard's own sample values, the
equivalent-atomic-number path against the tabulated media, the limits, and
the tool that regenerates the shipped tables."""
import math
import subprocess
import sys
from pathlib import Path

import pytest

import korvane
import korvane_core as kc

REPO = Path(__file__).resolve().parents[2]
SHARED = REPO.parent / "shared"


# ANSI/ANS-6.4.3 sample values at 1 MeV (../shared/buildup/README.md).
@pytest.mark.parametrize(
    "medium, expected",
    [
        ("water", (2.103, 7.582, 26.435)),
        ("lead", (1.367, 2.206, 3.495)),
        ("iron", (1.841, 5.321, 15.733)),
    ],
)
def test_standard_sample_values_at_1_mev(medium, expected):
    got = [korvane.gp_buildup(medium, 1e6, x) for x in (1, 4, 10)]
    assert got == pytest.approx(expected, abs=5e-4)


def test_b_coefficient_is_the_value_at_one_mean_free_path():
    # b is the build-up at 1 mfp, at every tabulated energy of every medium
    for medium, (_, table) in korvane.buildup._standard_tables().items():
        for e, row in zip(table.energies_mev, table.rows):
            assert korvane.gp_buildup(medium, e * 1e6, 1.0) == pytest.approx(row[0], rel=1e-9), (medium, e)


@pytest.mark.parametrize("medium", ["water", "Lead", "CONCRETE", " air "])
def test_zero_depth_gives_one_and_names_are_case_insensitive(medium):
    assert korvane.gp_buildup(medium, 5e5, 0) == 1.0
    assert korvane.gp_buildup(medium, 5e5, 3) == korvane.gp_buildup(medium.strip().lower(), 5e5, 3)


def test_between_tabulated_energies_the_factor_lies_between_its_neighbours():
    for e in (0.55e6, 0.7e6, 1.25e6, 7e6):
        lo, hi = {0.55e6: (0.5e6, 0.6e6), 0.7e6: (0.6e6, 0.8e6), 1.25e6: (1e6, 1.5e6), 7e6: (6e6, 8e6)}[e]
        for x in (1, 5, 20):
            a, b = korvane.gp_buildup("water", lo, x), korvane.gp_buildup("water", hi, x)
            assert min(a, b) <= korvane.gp_buildup("water", e, x) <= max(a, b)


def test_the_k_edge_of_lead_is_kept():
    # below the K edge (88 keV) lead hardly builds up; just above it does
    assert korvane.gp_buildup("lead", 88e3, 5) < 1.3
    assert korvane.gp_buildup("lead", 89e3, 5) > 3


@pytest.mark.parametrize(
    "energy, mfp, message",
    [
        (1.4e4, 1.0, "15 keV to 15 MeV"),
        (1.6e7, 1.0, "15 keV to 15 MeV"),
    ],
)
def test_outside_the_standard_is_refused_naming_the_limit(energy, mfp, message):
    with pytest.raises(ValueError, match=message) as info:
        korvane.gp_buildup("water", energy, mfp)
    assert isinstance(info.value, korvane.BuildupRangeError)


def test_beyond_40_mfp_is_continued_bounded_with_a_warning():
    # The G-P form itself explodes there (iron at 20.6 keV: 5e16 at 100 mfp);
    # the continuation B(40) (x/40)^s, s <= 2, stays polynomial.
    with pytest.warns(korvane.BuildupRangeWarning, match="40 mean free paths"):
        b100 = korvane.gp_buildup("iron", 20.6e3, 100.0)
    b40 = korvane.gp_buildup("iron", 20.6e3, 40.0)
    assert b40 <= b100 <= b40 * (100 / 40) ** 2
    with pytest.warns(korvane.BuildupRangeWarning):
        deep = korvane.gp_buildup("water", 1e6, [40.0, 41.0, 400.0])
    assert deep[0] == pytest.approx(korvane.gp_buildup("water", 1e6, 40.0))
    assert deep[0] < deep[1] < deep[2] <= deep[0] * 100


@pytest.mark.parametrize("mfp", [-0.1, float("nan")])
def test_negative_or_nan_depth_is_refused(mfp):
    with pytest.raises(ValueError, match="mfp"):
        korvane.gp_buildup("water", 1e6, mfp)


def test_range_ends_are_accepted():
    assert korvane.gp_buildup("iron", 1.5e4, 40) > 1
    assert korvane.gp_buildup("iron", 1.5e7, 40) > 1


def test_unknown_medium_lists_close_names():
    with pytest.raises(KeyError, match="watr|water"):
        korvane.gp_buildup("watr", 1e6, 1)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: korvane.gp_buildup(42, 1e6, 1), "^medium must be .* not int$"),
        (lambda: korvane.gp_buildup(None, 1e6, 1), "^medium must be .* not NoneType$"),
        (lambda: korvane.gp_medium(3.5), "^medium must be .* not float$"),
        (lambda: korvane.layered_buildup(["water", None], 1e6, [1.0, 1.0]), "^medium must be .* not NoneType$"),
        (lambda: korvane.equivalent_z(None), "^material must be a korvane_core.Material, not NoneType$"),
        (lambda: korvane.equivalent_z("water"), "^material must be a korvane_core.Material, not str$"),
        (lambda: korvane.buildup.matching_standard_medium(None), "^material must be a korvane_core.Material"),
    ],
)
def test_wrong_argument_types_name_the_argument(call, message):
    with pytest.raises(TypeError, match=message):
        call()


def test_gp_media_are_the_standards_26():
    media = korvane.gp_media()
    assert len(media) == 26
    assert {"water", "concrete", "air", "lead", "uranium", "beryllium"} <= set(media)


# --------------------------------------------------- equivalent atomic number


def test_water_material_through_zeq_is_close_to_tabulated_water():
    # Measured: within 5.2 % from 1 to 15 MeV and 1 to 20 mfp (7.9 % at
    # 6 MeV and 40 mfp, where the standard's water row is irregular); hydrogen raises the
    # Compton share, so the equivalent element is a little lighter than the
    # standard's water behaves, and the factor a little higher (more so at
    # low energies: +19 % at 100 keV and 10 mfp).
    # (water itself now takes the standard's water table: the rule is forced here)
    water = korvane.buildup._zeq_table(kc.Material({"H2O": 1.0}, 1.0), "water by Zeq")
    for energy in (1e6, 1.5e6, 3e6, 6e6, 1e7, 1.5e7):
        for x in (1, 4, 10, 20):
            zeq = korvane.buildup._evaluate(water, energy, x)
            tab = korvane.gp_buildup("water", energy, x)
            assert zeq == pytest.approx(tab, rel=0.06), (energy, x)


def test_concrete_material_through_zeq_is_close_to_tabulated_concrete():
    # the standard's own concrete, its coefficients forced through the Zeq rule:
    # measured within 9.7 % (0.5 MeV, 40 mfp), 1 % from 2 MeV up
    concrete = korvane.buildup._zeq_table(korvane.material("ordinary concrete"), "concrete by Zeq")
    for energy in (0.5e6, 1e6, 2e6, 5e6, 1e7):
        for x in (1, 10, 40):
            assert korvane.buildup._evaluate(concrete, energy, x) == pytest.approx(
                korvane.gp_buildup("concrete", energy, x), rel=0.10
            ), (energy, x)


def test_water_equivalent_atomic_number_lies_between_hydrogen_and_oxygen_neighbours():
    zeq = korvane.equivalent_z(kc.Material({"H2O": 1.0}, 1.0))
    assert len(zeq) == 25
    assert all(6.0 < z < 8.0 for z in zeq.values())


def test_a_pure_standard_element_gets_its_own_coefficients():
    lead = kc.Material({"Pb": 1.0}, 11.35)
    for e in (3e4, 89e3, 0.3e6, 1e6, 1e7):
        for x in (0.5, 7, 33):
            assert korvane.gp_buildup(lead, e, x) == korvane.gp_buildup("lead", e, x)


def test_a_mixture_of_two_standard_elements_falls_between_them():
    fe, cu = kc.Material({"Fe": 1}, 7.87), kc.Material({"Cu": 1}, 8.96)
    mix = kc.Material.mass_mix(fe, 1, cu, 1)
    for e in (0.2e6, 1e6, 5e6):
        a, b = korvane.gp_buildup(fe, e, 10), korvane.gp_buildup(cu, e, 10)
        assert min(a, b) <= korvane.gp_buildup(mix, e, 10) <= max(a, b)


def test_a_compendium_name_is_a_medium_too():
    assert korvane.gp_buildup("stainless steel 304", 1e6, 5) == korvane.gp_buildup(
        korvane.material("stainless steel 304"), 1e6, 5
    )


def test_material_errors_reach_the_caller():
    with pytest.raises(ValueError, match="unknown element: Xx"):
        korvane.gp_buildup(kc.Material({"Xx": 1}, 1.0), 1e6, 1)


# --------------------------------------------------------------------- tables


@pytest.mark.skipif(not (SHARED / "nucdata" / "photoat").is_dir(), reason="raw data not available")
def test_tool_regenerates_the_shipped_tables():
    tool = REPO / "tools" / "buildup" / "build_gp_tables.py"
    out = subprocess.run([sys.executable, str(tool), "--check", "--shared", str(SHARED),
                          "--out", str(REPO / "python" / "korvane" / "data")],
                         capture_output=True, text=True)
    assert out.returncode == 0, out.stdout + out.stderr


def test_compton_table_is_physical():
    energies, elements = korvane.buildup._compton_table()
    assert len(energies) == 25 and len(elements) == 100
    assert elements["Pb"][0] == 82 and elements["Pb"][1] == pytest.approx(207.2, rel=1e-3)
    for z, weight, inc, tot in elements.values():
        assert all(0 < i < t for i, t in zip(inc, tot))
    # Compton scattering is most of the attenuation in light elements at 1 MeV
    k = energies.index(1.0)
    c = elements["C"]
    assert c[2][k] / c[3][k] > 0.99
    # and little of it in lead at 100 keV (photoelectric absorption)
    k = energies.index(0.1)
    pb = elements["Pb"]
    assert pb[2][k] / pb[3][k] < 0.05
