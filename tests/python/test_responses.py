"""korvane.responses: fluence-to-response coefficients against the published tables."""
import math

import numpy as np
import pytest

import korvane
import korvane_core as kc
from korvane.responses import (
    GY_PER_R,
    RESPONSES,
    check_response,
    fluence_to_response,
    response_unit,
)

MEV = 1.0e6
PICO = 1.0e-12


# ICRP Publication 74 (1996), Table A.21 (photons) and Table A.42 (neutrons):
# H*(10)/Phi in pSv cm^2 at tabulated energies (MeV).
@pytest.mark.parametrize("particle, energy_mev, h10", [
    ("photon", 0.010, 0.061),
    ("photon", 0.030, 0.81),
    ("photon", 0.100, 0.61),
    ("photon", 0.600, 3.44),
    ("photon", 1.0, 5.20),
    ("photon", 10.0, 25.6),
    ("neutron", 2.53e-8, 10.6),
    ("neutron", 1.0e-3, 7.9),
    ("neutron", 1.0, 416.0),
    ("neutron", 14.0, 520.0),
    ("neutron", 20.0, 600.0),
])
def test_h10_at_tabulated_energies(particle, energy_mev, h10):
    assert fluence_to_response(particle, "H*(10)", energy_mev * MEV) == pytest.approx(h10 * PICO, rel=1e-9)


# ICRP Publication 74 (1996), Table A.1: air kerma free-in-air per photon fluence, pGy cm^2.
ICRP74_AIR_KERMA = [
    (0.010, 7.43), (0.015, 3.12), (0.020, 1.68), (0.030, 0.721), (0.040, 0.429),
    (0.050, 0.323), (0.060, 0.289), (0.080, 0.307), (0.10, 0.371), (0.15, 0.599),
    (0.20, 0.856), (0.30, 1.38), (0.40, 1.89), (0.50, 2.38), (0.60, 2.84),
    (0.80, 3.69), (1.0, 4.47), (1.5, 6.14), (2.0, 7.55), (3.0, 9.96),
    (4.0, 12.1), (5.0, 14.1), (6.0, 16.1), (8.0, 20.1), (10.0, 24.0),
]


@pytest.mark.parametrize("energy_mev, kerma", ICRP74_AIR_KERMA)
def test_air_kerma_agrees_with_icrp74(energy_mev, kerma):
    """E * mu_en/rho (NIST) against ICRP 74's kerma: 0.5 % at 0.1-2 MeV, 3 % below; above
    3 MeV the table's kerma carries the bremsstrahlung share that mu_en leaves out."""
    ratio = float(fluence_to_response("photon", "air kerma", energy_mev * MEV)) / (kerma * PICO)
    if 0.1 <= energy_mev <= 2.0:
        assert ratio == pytest.approx(1.0, abs=0.005)
    elif energy_mev < 0.1:
        assert ratio == pytest.approx(1.0, abs=0.03)
    else:
        assert 0.965 < ratio < 1.003


def test_air_kerma_is_e_times_mu_en_of_air():
    # NIST SRD 126, Table 4, dry air: mu_en/rho = 0.02789 cm^2/g at 1 MeV, 0.02966 at 0.5 MeV.
    for e_mev, mu_en in ((1.0, 0.02789), (0.5, 0.02966)):
        expected = e_mev * 1.602176634e-13 * mu_en * 1e3  # J * cm^2/g * g/kg = Gy cm^2
        assert fluence_to_response("photon", "air kerma", e_mev * MEV) == pytest.approx(expected, rel=1e-6)
    e = np.geomspace(1e4, 1e7, 7)
    np.testing.assert_allclose(fluence_to_response("photon", "exposure", e),
                               fluence_to_response("photon", "air kerma", e) / GY_PER_R)


def test_log_log_between_points():
    # Halfway in ln E between 1 and 1.5 MeV lies the geometric mean of the neighbours.
    e = math.sqrt(1.0 * 1.5) * MEV
    assert fluence_to_response("photon", "H*(10)", e) == pytest.approx(math.sqrt(5.20 * 6.90) * PICO)


def test_effective_is_the_module_coefficient():
    """The coefficient the core applies, for every geometry, photon and neutron."""
    r_cm = 150.0
    for particle, energies in (("photon", [1.5e4, 6.617e5, 1.25e6, 7e6]),
                               ("neutron", [0.0253, 1e3, 1e6, 1.4e7])):
        for geometry in ("AP", "PA", "LLAT", "RLAT", "ROT", "ISO"):
            got = fluence_to_response(particle, "effective", energies, geometry)
            want = [kc.calculate_dose([kc.Layer(r_cm)], kc.Source(particle, e), geometry).dose
                    * 4 * math.pi * r_cm**2 for e in energies]
            np.testing.assert_allclose(got, want, rtol=1e-12)
    # ICRP 116, Table A.1: 4.49 pSv cm^2 for 1 MeV photons, AP.
    assert fluence_to_response("photon", "effective", 1e6) == pytest.approx(4.49e-12, rel=1e-9)


# Published ambient dose equivalent rate constants of point sources, mSv m^2 h^-1 GBq^-1
# (Strahlenschutzkommission, glossary "Dosisleistungskonstante": Co-60 0.354, Cs-137 0.093,
# the latter with Ba-137m), and exposure rate constants, R m^2 h^-1 Ci^-1 (Radiological
# Health Handbook, 1970: Co-60 1.32, Cs-137 0.33).
@pytest.mark.parametrize("nuclide, response, constant, scale", [
    ("Co-60", "H*(10)", 0.354, 1e3 * 1e9),  # Sv/h per Bq -> mSv/h per GBq
    ("Cs-137", "H*(10)", 0.093, 1e3 * 1e9),
    ("Co-60", "exposure", 1.32, 3.7e10),  # R/h per Bq -> R/h per Ci
    ("Cs-137", "exposure", 0.33, 3.7e10),
])
def test_unshielded_rate_at_1m_against_gamma_constants(nuclide, response, constant, scale):
    source = korvane.nuclide_source(nuclide, activity_bq=1.0)
    energy = np.array([line.energy_ev for line in source.lines])
    weight = np.array([line.intensity for line in source.lines])
    per_decay = float(np.sum(weight * fluence_to_response("photon", response, energy)))
    rate_per_h = per_decay / (4 * math.pi * 100.0**2) * 3600.0  # at 1 m, per Bq
    assert rate_per_h * scale == pytest.approx(constant, rel=0.05)


def test_shapes_and_names():
    assert fluence_to_response("photon", "H*(10)", 1e6).shape == ()
    assert fluence_to_response("photon", "air kerma", [[1e5, 1e6]]).shape == (1, 2)
    assert float(fluence_to_response("photon", "h*(10)", 1e6)) == pytest.approx(5.2e-12)
    assert check_response("Photon", "Air-Kerma") == "air kerma"
    assert check_response("neutron", "EFFECTIVE") == "effective"
    assert [response_unit(r) for r in RESPONSES] == ["Sv", "Sv", "Gy", "R"]


@pytest.mark.parametrize("args, match", [
    (("photon", "dose", 1e6), r"unknown response 'dose'.*'effective', 'H\*\(10\)', 'air kerma', 'exposure'"),
    (("gamma", "H*(10)", 1e6), "unknown particle 'gamma'"),
    (("neutron", "air kerma", 1e6), "'air kerma' is not defined for neutrons"),
    (("neutron", "exposure", 1e6), "not defined for neutrons"),
    (("photon", "H*(10)", 5e3), r"tabulated for 10000 - 1e\+07 eV; got 5000 eV"),
    (("photon", "H*(10)", [1e6, 2e7]), r"tabulated for 10000 - 1e\+07 eV; got 2e\+07 eV"),
    (("neutron", "H*(10)", 3e7), r"tabulated for 0.001 - 2e\+07 eV"),
    (("photon", "air kerma", 500.0), "tabulated for 1000 - 2e"),
    (("photon", "effective", 5e3), "outside data range"),
    (("photon", "effective", 1e6, "FRONT"), "unknown geometry 'FRONT'"),
    (("photon", "H*(10)", -1.0), "positive and finite"),
    (("photon", "exposure", float("nan")), "positive and finite"),
    (("photon", "H*(10)", "1 MeV"), "must be a number"),
])
def test_errors(args, match):
    with pytest.raises(ValueError, match=match):
        fluence_to_response(*args)
    with pytest.raises(ValueError, match="unknown response"):
        response_unit("dose equivalent")
