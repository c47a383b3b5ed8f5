"""Physics checks of the compiled-in data against published references that
nobody here computed, so that a lost photon or a smeared edge cannot pass
unnoticed:

- photon attenuation of water, concrete, iron, tungsten, lead and uranium
  against the NIST tables of Hubbell and Seltzer, and the K edges of W, Pb
  and U from both sides;
- the thermal capture line of hydrogen against the evaluated thermal
  capture cross-section;
- the energy balance of thermal capture: the photon energy emitted per
  capture against the neutron separation energy of the compound nucleus
  from the registry's atomic masses, per nuclide and for natural nickel and
  tungsten;
- the strongest thermal capture lines of Mn55 and Ni58 against the measured
  partial cross-sections of EGAF.

The photon checks run through the module; the secondary-gamma checks read
the committed source tables (the module keeps its gamma accessors internal).
"""

from __future__ import annotations

import bisect
import csv
import math
import sys
from pathlib import Path

import pytest

from korvane_core import Layer, Material, Source, calculate_flux

REPO = Path(__file__).resolve().parents[2]
NUCDATA = REPO.parent / "shared" / "nucdata"
DATA = REPO / "data"
sys.path[:0] = [str(REPO / "tools" / "common"), str(REPO / "tools" / "gamma")]

import gamma_format  # noqa: E402  (standard library only)

needs_nucdata = pytest.mark.skipif(not (NUCDATA / "photoat").is_dir(), reason="raw nuclear data not available")

AVOGADRO = 6.02214076e23
U_KEV = 931494.10242  # keV per u (CODATA 2018)
NEUTRON_MASS_U = 1.00866491595  # CODATA 2018


def registry():
    """(nuclide masses in u, natural element masses in u) from the registry table."""
    masses, elements = {}, {}
    with open(DATA / "nuclides.tsv", newline="") as handle:
        rows = csv.DictReader((line for line in handle if not line.startswith("#")), delimiter="\t")
        for row in rows:
            masses[row["nuclide"]] = float(row["mass_u"])
            if row["abundance"]:
                elements[row["symbol"]] = elements.get(row["symbol"], 0.0) + float(row["mass_u"]) * float(
                    row["abundance"])
    return masses, elements


MASSES, ELEMENT_MASSES = registry()


def interpolate(xs, ys, x):
    """The module's lookup rule: log-log where all four values are positive,
    linear otherwise; a query on a grid point takes the interval starting there."""
    if not xs[0] <= x <= xs[-1]:
        return None
    i = len(xs) - 2 if x == xs[-1] else bisect.bisect_right(xs, x) - 1
    x0, x1, y0, y1 = xs[i], xs[i + 1], ys[i], ys[i + 1]
    if x == x0:
        return y0
    if min(x0, x1, y0, y1) <= 0:
        return y0 + (x - x0) / (x1 - x0) * (y1 - y0)
    return math.exp(math.log(y0) + math.log(x / x0) / math.log(x1 / x0) * math.log(y1 / y0))


# ------------------------------------------------------- photon attenuation

# Hubbell, J.H. and Seltzer, S.M., "Tables of X-Ray Mass Attenuation
# Coefficients and Mass Energy-Absorption Coefficients from 1 keV to 20 MeV for
# Elements Z = 1 to 92 and 48 Additional Substances of Dosimetric Interest",
# NISTIR 5632 (1995; NIST Standard Reference Database 126, 2004), Tables 3
# and 4: mu/rho in cm2/g including coherent scattering, at MeV.
MU_RHO_NIST = {
    "water": {0.03: 0.3756, 0.05: 0.2269, 0.08: 0.1837, 0.1: 0.1707, 0.15: 0.1505, 0.3: 0.1186,
              0.5: 0.09687, 1.0: 0.07072, 2.0: 0.04942, 5.0: 0.03031, 10.0: 0.02219, 15.0: 0.01941},
    "concrete": {0.03: 0.9601, 0.05: 0.3412, 0.08: 0.2014, 0.1: 0.1738, 0.15: 0.1436, 0.3: 0.1097,
                 0.5: 0.08915, 1.0: 0.06495, 2.0: 0.04557, 5.0: 0.02908, 10.0: 0.02278, 15.0: 0.02096},
    "iron": {0.03: 8.176, 0.05: 1.958, 0.08: 0.5952, 0.1: 0.3717, 0.15: 0.1964, 0.3: 0.1099,
             0.5: 0.08414, 1.0: 0.05995, 2.0: 0.04265, 5.0: 0.03146, 10.0: 0.02994, 15.0: 0.03092},
    "tungsten": {0.03: 22.73, 0.05: 5.949, 0.08: 7.810, 0.1: 4.438, 0.15: 1.581, 0.3: 0.3238,
                 0.5: 0.1378, 1.0: 0.06618, 2.0: 0.04433, 5.0: 0.04103, 10.0: 0.04747, 15.0: 0.05384},
    "lead": {0.03: 30.32, 0.05: 8.041, 0.08: 2.419, 0.1: 5.549, 0.15: 2.014, 0.3: 0.4031,
             0.5: 0.1614, 1.0: 0.07102, 2.0: 0.04606, 5.0: 0.04272, 10.0: 0.04972, 15.0: 0.05658},
    "uranium": {0.03: 41.28, 0.05: 11.21, 0.08: 3.395, 0.1: 1.954, 0.15: 2.591, 0.3: 0.5192,
                0.5: 0.1976, 1.0: 0.07896, 2.0: 0.04878, 5.0: 0.04463, 10.0: 0.05195, 15.0: 0.05927},
}

# Compositions by mass as the same report's Table 2 gives them ("Water,
# Liquid" and "Concrete, Ordinary").
MATERIALS = {
    "water": {"H": 0.111894, "O": 0.888106},
    "concrete": {"H": 0.0221, "C": 0.002484, "O": 0.57493, "Na": 0.015208, "Mg": 0.001266,
                 "Al": 0.019953, "Si": 0.304627, "K": 0.010045, "Ca": 0.042951, "Fe": 0.006435},
    "iron": {"Fe": 1.0},
    "tungsten": {"W": 1.0},
    "lead": {"Pb": 1.0},
    "uranium": {"U": 1.0},
}

# Below a heavy element's K edge the evaluated photoelectric cross-section
# (EPICS2023) lies under the report's (Scofield 1973 without renormalisation),
# the more so the nearer the edge: about -5 % right under the K edges of W, Pb
# and U, lead at 80 keV (K edge 88.0 keV) -2.6 %, uranium at 80 and 100 keV
# (K edge 115.6 keV) -1.2 % and -2.6 %. These points are held to 3 %; every
# other point, off the edges, to 1 %.
NEAR_K_EDGE = {("lead", 0.08), ("uranium", 0.08), ("uranium", 0.1)}

Z_OF = {"H": 1, "C": 6, "O": 8, "Na": 11, "Mg": 12, "Al": 13, "Si": 14, "K": 19, "Ca": 20, "Fe": 26,
        "W": 74, "Pb": 82, "U": 92}


def coherent_tables():
    """Coherent scattering (MF23/MT502, barns per atom) of the elements used
    here, from the evaluated photo-atomic files the photon table is built on."""
    import endf_io

    tables = {}
    for symbol, z in Z_OF.items():
        path = NUCDATA / "photoat" / f"photoat-{z:03d}_{symbol}_000.endf.xz"
        reader = endf_io.Reader(endf_io.read_sections(str(path))[(23, 502)])
        reader.cont()
        tables[symbol] = reader.tab1()
    return tables


@pytest.fixture(scope="module")
def coherent():
    return coherent_tables()


def module_mu_rho(composition: dict[str, float], energy_ev: float) -> float:
    """mu/rho (cm2/g) the module attenuates with: the optical thickness of
    1 cm of the material at unit density."""
    layers = [Layer(1.0, Material(composition, 1.0))]
    return calculate_flux(layers, Source("photon", energy_ev)).optical_thickness


def coherent_mu_rho(composition: dict[str, float], energy_ev: float, coherent) -> float:
    return sum(w * coherent[s].value(energy_ev, "right") * 1e-24 * AVOGADRO / ELEMENT_MASSES[s]
               for s, w in composition.items())


@needs_nucdata
@pytest.mark.parametrize("material", sorted(MU_RHO_NIST))
def test_photon_attenuation_matches_the_nist_tables(material, coherent):
    composition = MATERIALS[material]
    off = {}
    for mev, reference in MU_RHO_NIST[material].items():
        energy = mev * 1e6
        # The module counts half of coherent scattering; the report all of it.
        full = module_mu_rho(composition, energy) + coherent_mu_rho(composition, energy, coherent) / 2
        tolerance = 0.03 if (material, mev) in NEAR_K_EDGE else 0.01
        if abs(full / reference - 1) > tolerance:
            off[mev] = f"{full:.5g} vs {reference} ({(full / reference - 1) * 100:+.2f} %)"
    assert not off, off


# K edges: the evaluation's edge energy (listed twice in its total), and the
# report's values just below and above the edge (at its own edge energy).
K_EDGES = [
    # element, EPICS2023 edge (eV), NIST below, NIST above
    ("W", 69529.0, 2.552, 11.23),
    ("Pb", 88011.0, 1.910, 7.683),
    ("U", 115610.0, 1.378, 4.893),
]


@needs_nucdata
@pytest.mark.parametrize("symbol, edge, below, above", K_EDGES)
def test_k_edges_are_sharp_from_both_sides(symbol, edge, below, above, coherent):
    composition = {symbol: 1.0}

    def full(energy):
        return module_mu_rho(composition, energy) + coherent_mu_rho(composition, energy, coherent) / 2

    # A hundredth of an eV below the edge the attenuation is the low side's,
    # at the edge (and above) the high side's: no interpolation across the jump.
    # Right under the edge EPICS2023's photoelectric cross-section is 5 % below
    # the report's (see NEAR_K_EDGE); above it the two agree to 1-2 %.
    assert full(edge - 0.01) == pytest.approx(below, rel=0.06)
    assert full(edge) == pytest.approx(above, rel=0.03)
    assert full(edge * 1.001) == pytest.approx(above, rel=0.03)
    assert module_mu_rho(composition, edge) / module_mu_rho(composition, edge - 0.01) > 3.5


def test_cadmium_109_line_in_lead_sees_the_k_edge():
    # 88.03 keV lies 19 eV above lead's K edge (88.011 keV in the evaluation,
    # 88.0045 keV in the report). Interpolated across the edge it would be
    # attenuated by 3.6 cm2/g; the report gives 7.68 just above the edge.
    mu = module_mu_rho({"Pb": 1.0}, 88030.0)
    assert 7.2 < mu < 7.7
    # 1 mm of lead lets through exp(-mu rho t) = 1.9e-4 of the line, not 1.7e-2.
    t = math.exp(-calculate_flux([Layer(0.1, Material({"Pb": 1.0}, 11.35))],
                                         Source("photon", 88030.0)).optical_thickness)
    assert 1e-4 < t < 3e-4


# ------------------------------------------------------- secondary gammas


@pytest.fixture(scope="module")
def gamma_records():
    return {r["key"]: r for r in gamma_format.read_records(DATA / gamma_format.GAMMA_TABLE)}


@pytest.fixture(scope="module")
def thermal_rows():
    with open(DATA / "gamma_thermal.tsv", newline="") as handle:
        rows = csv.DictReader((line for line in handle if not line.startswith("#")), delimiter="\t")
        return {r["key"]: r for r in rows}


THERMAL = 0.0253


def continuum_spectrum_at(component, energy):
    """The outgoing spectrum the run-time lookup picks at a neutron energy
    (below the first incident energy: the first spectrum)."""
    spectra = component["spectra"]
    if len(spectra) == 1 or energy <= spectra[0]["e_in"]:
        s = spectra[0]
        return s["e_out"], s["values"]
    if energy >= spectra[-1]["e_in"]:
        s = spectra[-1]
        return s["e_out"], s["values"]
    k = max(i for i in range(len(spectra) - 1) if spectra[i]["e_in"] <= energy)
    a, b = spectra[k], spectra[k + 1]
    finer = b if len(b["e_out"]) > len(a["e_out"]) else a
    w = (energy - a["e_in"]) / (b["e_in"] - a["e_in"])
    out = []
    for e in finer["e_out"]:
        va = interpolate(a["e_out"], a["values"], e) or 0.0
        vb = interpolate(b["e_out"], b["values"], e) or 0.0
        out.append(va + (vb - va) * w)
    return finer["e_out"], out


def photon_energy_at(record, energy):
    """Photon energy emitted (eV x barns) at a neutron energy: lines E x sigma,
    continua sigma x the trapezoidal integral of E x spectrum."""
    total = 0.0
    lines = record["lines"]
    if lines is not None:
        for e_gamma, xs in zip(lines["energies"], lines["xs"]):
            total += e_gamma * (interpolate(lines["grid"], xs, energy) or 0.0)
    for component in record["continua"]:
        sigma = interpolate(component["xs_grid"], component["xs"], energy) or 0.0
        if sigma <= 0:
            continue
        e, v = continuum_spectrum_at(component, energy)
        total += sigma * sum((e[j + 1] - e[j]) * (v[j] + v[j + 1]) / 2 * (e[j] + e[j + 1]) / 2
                             for j in range(len(e) - 1))
    return total


def test_hydrogen_capture_line_at_thermal(gamma_records):
    # Thermal capture of hydrogen: 0.3326(7) b (S.F. Mughabghab, Atlas of
    # Neutron Resonances, 5th ed., 2006); every capture emits the one
    # 2223 keV photon.
    lines = gamma_records["H1"]["lines"]
    i = min(range(len(lines["energies"])), key=lambda k: abs(lines["energies"][k] - 2.2233e6))
    assert lines["energies"][i] == pytest.approx(2.2233e6, rel=1e-4)
    assert interpolate(lines["grid"], lines["xs"][i], THERMAL) == pytest.approx(0.332, rel=0.01)


def separation_energy_ev(key: str) -> float | None:
    """S_n of the compound nucleus of a target from the registry's masses,
    where the registry has both the target and the compound nucleus."""
    symbol = key.rstrip("0123456789")
    if "_" in key or symbol == key:
        return None
    compound = f"{symbol}{int(key[len(symbol):]) + 1}"
    if key not in MASSES or compound not in MASSES:
        return None
    return (MASSES[key] + NEUTRON_MASS_U - MASSES[compound]) * U_KEV * 1e3


# Nuclides whose thermal photon energy per capture lies more than 15 % from
# the separation energy, and why. In each the compiled photons follow the
# evaluation: the shortfall or excess is the evaluation's own (checked against
# the raw MF6/MT102 sums for Ca40, Ca42 and Pb204).
SHORT = "the evaluation's capture photons carry only part of the capture energy"
ENERGY_BALANCE_EXCEPTIONS = {
    "Ca40": SHORT + " (MF6/MT102: 5.51 of 8.36 MeV)",
    "Ca42": SHORT + " (MF6/MT102: 3.89 of 7.93 MeV)",
    "Ca43": SHORT, "Ca44": SHORT, "Ca46": SHORT, "Ca48": SHORT,
    "Pb204": SHORT + " (MF6/MT102: 2.95 of 6.73 MeV)",
    "Kr86": SHORT + " (a capture continuum of 39 %)",
    "Ni63": SHORT, "Si31": SHORT, "Si32": SHORT,
    "Pb207": SHORT + " (ENDF/B-VII.1 as processed to HDF5: 63 %)",
    "Ag118_m1": "isomeric target; the evaluation gives a 49.8 keV line at 15 photons per capture",
    "Te131_m1": "isomeric target; the evaluation gives a 182 keV line at 12 photons per capture",
}


def other_thermal_photons(row) -> str | None:
    """Why a record's thermal photons are not capture's alone: thermal fission
    (prompt fission photons, about 7 MeV per fission, come on top) or thermal
    charged-particle emission (B10's 478 keV photon of (n,alpha1) at 3600 b
    against 0.4 b of capture), where either exceeds 1 % of capture."""
    capture = float(row["capture_b"])
    if float(row["fission_b"]) > 0.01 * capture:
        return "fission"
    if float(row["charged_b"]) > 0.01 * capture:
        return "charged particles"
    return None


def energy_balance(gamma_records, thermal_rows):
    """{key: (photon energy per capture / S_n, S_n source)} for every record with capture photons."""
    out = {}
    for key, row in thermal_rows.items():
        capture = float(row["capture_b"])
        if capture <= 0:
            continue
        sn = separation_energy_ev(key)
        source = "registry"
        if sn is None and row["q_capture_ev"]:
            sn, source = float(row["q_capture_ev"]), "evaluation Q"
        if not sn:
            continue
        out[key] = (photon_energy_at(gamma_records[key], THERMAL) / capture / sn, source)
    return out


def test_registry_separation_energies_agree_with_the_evaluations(thermal_rows):
    # Cross-check of the reference: S_n from the registry's masses against
    # the capture Q value each evaluation states (within 0.5 % for all but two
    # older evaluations: Lu175 -1.5 %, Ne20 -1.4 %).
    checked = 0
    for key, row in thermal_rows.items():
        sn = separation_energy_ev(key)
        if sn is None or not row["q_capture_ev"]:
            continue
        checked += 1
        assert float(row["q_capture_ev"]) == pytest.approx(sn, rel=0.02), key
    assert checked > 100


def test_thermal_capture_energy_balance(gamma_records, thermal_rows):
    ratios = energy_balance(gamma_records, thermal_rows)
    assert len(ratios) > 450
    other = {k for k in ratios if other_thermal_photons(thermal_rows[k])}
    # Where fission or charged particles add their photons, capture's are a floor.
    low = {k: round(ratios[k][0], 3) for k in other if ratios[k][0] < 0.85}
    assert not low, low
    outside = {k for k, (ratio, _) in ratios.items() if abs(ratio - 1) > 0.15} - other
    report = {k: f"{ratios[k][0]:.3f} ({ratios[k][1]})" for k in sorted(outside ^ set(ENERGY_BALANCE_EXCEPTIONS))}
    assert outside == set(ENERGY_BALANCE_EXCEPTIONS), report


def natural_energy_balance(symbol, gamma_records, thermal_rows):
    """Photon energy per thermal capture in the natural element over the
    capture-weighted separation energy: sum a_i E_i / sum a_i sigma_i S_n,i
    over its isotopes (a_i atom fractions of the registry, E_i the photon
    energy of isotope i at thermal in eV x barns, sigma_i its capture).
    An isotope without a separation energy in the registry or its record
    is left out (W180, 0.12 % of tungsten: its compound nucleus W181 is not
    in the registry and EGAF lists only W181's isomeric cascade)."""
    emitted = expected = 0.0
    with open(DATA / "nuclides.tsv", newline="") as handle:
        rows = csv.DictReader((line for line in handle if not line.startswith("#")), delimiter="\t")
        isotopes = {r["nuclide"]: float(r["abundance"]) for r in rows if r["symbol"] == symbol and r["abundance"]}
    assert isotopes
    for key, abundance in isotopes.items():
        row = thermal_rows[key]  # every isotope of the element carries capture photons
        sn = separation_energy_ev(key) or (float(row["q_capture_ev"]) if row["q_capture_ev"] else None)
        if sn is None:
            continue
        emitted += abundance * photon_energy_at(gamma_records[key], THERMAL)
        expected += abundance * float(row["capture_b"]) * sn
    return emitted / expected


# Steel's manganese and nickel: Mn55 (100 % of Mn) and Ni58 (68 % of Ni) carry
# EGAF's measured capture lines; tungsten's isotopes carry them in place of
# their evaluations' capture photons.
@pytest.mark.parametrize("target", ["Mn55", "Ni58", "Ni", "W"])
def test_energy_balance_of_steel_and_tungsten_capture(target, gamma_records, thermal_rows):
    if target in ("Ni", "W"):
        ratio = natural_energy_balance(target, gamma_records, thermal_rows)
    else:
        ratio = energy_balance(gamma_records, thermal_rows)[target][0]
    assert abs(ratio - 1) <= 0.15, ratio


# EGAF (R.B. Firestone, evaluated 2003; ENSDF files of the IAEA prompt-gamma
# database): thermal capture cross-section sigma0 (b), the normalisation NR
# of its partial cross-sections (100 / abundance in percent), and the
# strongest lines as printed: energy (keV) and elemental partial cross-section
# RI (b). Photons per capture = NR x RI / sigma0.
EGAF_LINES = {
    "Mn55": (13.3, 1.0, [(7243.52, 1.36), (7057.89, 1.22), (6783.74, 0.378)]),
    "Ni58": (4.6, 1.46892, [(8998.414, 1.49), (8533.509, 0.721), (464.978, 0.843)]),
}


@pytest.mark.parametrize("target", sorted(EGAF_LINES))
def test_measured_capture_lines_at_thermal(target, gamma_records, thermal_rows):
    sigma0, normalisation, strongest = EGAF_LINES[target]
    capture = float(thermal_rows[target]["capture_b"])
    assert capture == pytest.approx(sigma0, rel=1e-6)
    lines = gamma_records[target]["lines"]
    for energy_kev, ri in strongest:
        i = min(range(len(lines["energies"])), key=lambda k: abs(lines["energies"][k] - energy_kev * 1e3))
        assert lines["energies"][i] == pytest.approx(energy_kev * 1e3, abs=1.0), energy_kev
        per_capture = interpolate(lines["grid"], lines["xs"][i], THERMAL) / capture
        assert per_capture == pytest.approx(normalisation * ri / sigma0, rel=0.01), energy_kev
