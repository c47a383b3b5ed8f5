"""Write the fluence-to-response tables of korvane (python/korvane/data/response_*.tsv).

The published values are read from the data files OpenMC's Python package ships
(``openmc.data.dose``), which reproduce the publications' tables:

- ICRP Publication 74 (1996), Table A.21: ambient dose equivalent per photon
  fluence, H*(10)/Phi, pSv cm^2, 10 keV - 10 MeV;
- ICRP Publication 74 (1996), Table A.42: ambient dose equivalent per neutron
  fluence, H*(10)/Phi, pSv cm^2, 1 meV - 20 MeV;
- NIST Standard Reference Database 126 (J. H. Hubbell and S. M. Seltzer, Tables
  of X-Ray Mass Attenuation Coefficients and Mass Energy-Absorption
  Coefficients), Table 4, air (dry, near sea level): mass energy-absorption
  coefficient mu_en/rho, cm^2/g, 1 keV - 20 MeV. The air kerma per fluence is
  E * mu_en/rho (photons of energy E, charged-particle equilibrium).

    /work/venvs/omc312/bin/python tools/responses/build_responses.py [OUTDIR]

OUTDIR defaults to python/korvane/data. Needs the ``openmc`` package. With
--compare it also prints E * mu_en/rho against the air kerma per fluence of
ICRP 116 (the ratio of its Tables A.1 effective dose per fluence and per air
kerma): within 0.5 % from 10 keV to 2 MeV (but 4 % high at 70 keV, between
NIST's 60 and 80 keV points), the ICRP value higher above that
by the bremsstrahlung share (E * mu_tr/rho is kerma, E * mu_en/rho collision
kerma).
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

import numpy as np

REPO = Path(__file__).resolve().parents[2]
J_PER_MEV = 1.602176634e-13
# E [MeV] * mu_en/rho [cm^2/g] -> air kerma per fluence [pGy cm^2]: J/MeV * 1000 g/kg * 1e12 pGy/Gy.
PGY_CM2_PER_MEV_CM2_G = J_PER_MEV * 1.0e3 * 1.0e12


def _openmc_table(relative: str) -> np.ndarray:
    import openmc.data.dose as dose

    path = Path(dose.__file__).parent / relative
    # Two lines of title, then the column heading; values after that.
    return np.loadtxt(path, skiprows=3, encoding="utf-8")


def _air_mu_en() -> tuple[np.ndarray, np.ndarray]:
    """NIST-126 mu_en/rho of dry air (MeV, cm^2/g), absorption edges as repeated energies."""
    import openmc.data

    f = openmc.data.mass_energy_absorption_coefficient("air")
    # OpenMC nudges the lower point of an edge down by one ulp; restore the published energy.
    energy_mev = np.array([float(f"{x * 1e-6:.6g}") for x in f.x])
    return energy_mev, np.asarray(f.y, dtype=float)


def _check(name: str, energy: np.ndarray, values: np.ndarray) -> None:
    if np.any(np.diff(energy) < 0) or np.any(values <= 0) or not np.all(np.isfinite(values)):
        raise SystemExit(f"{name}: energies not ascending or values not positive")


def _write(path: Path, header: list[str], columns: list[str], rows) -> None:
    lines = [f"# {h}".rstrip() for h in header]
    lines.append("\t".join(columns))
    lines.extend("\t".join(rows_item) for rows_item in rows)
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")
    print(f"wrote {path} ({len(lines) - len(header) - 1} rows)")


def build(outdir: Path) -> None:
    built_by = "Built by tools/responses/build_responses.py from the tables OpenMC's Python package ships."
    photon = _openmc_table("icrp74/photons_H10.txt")
    _check("photon H*(10)", photon[:, 0], photon[:, 1])
    _write(outdir / "response_photon_h10.tsv",
           ["Ambient dose equivalent per fluence H*(10)/Phi for photons, pSv cm^2.",
            "Source: ICRP Publication 74 (1996), Conversion Coefficients for use in Radiological",
            "Protection against External Radiation, Ann. ICRP 26(3-4), Table A.21.",
            built_by],
           ["energy_MeV", "h10_pSv_cm2"],
           ((f"{e:g}", f"{v:g}") for e, v in photon[:, :2]))

    neutron = _openmc_table("icrp74/neutrons_H10.txt")
    _check("neutron H*(10)", neutron[:, 0], neutron[:, 1])
    _write(outdir / "response_neutron_h10.tsv",
           ["Ambient dose equivalent per fluence H*(10)/Phi for neutrons, pSv cm^2.",
            "Source: ICRP Publication 74 (1996), Conversion Coefficients for use in Radiological",
            "Protection against External Radiation, Ann. ICRP 26(3-4), Table A.42.",
            built_by],
           ["energy_MeV", "h10_pSv_cm2"],
           ((f"{e:.3g}", f"{v:g}") for e, v in neutron[:, :2]))

    energy, mu_en = _air_mu_en()
    _check("air mu_en/rho", energy, mu_en)
    kerma = energy * mu_en * PGY_CM2_PER_MEV_CM2_G
    _write(outdir / "response_photon_air_kerma.tsv",
           ["Air kerma per fluence K/Phi for photons, pGy cm^2, = E * mu_en/rho(dry air).",
            "Source of mu_en/rho: NIST Standard Reference Database 126 (J. H. Hubbell and S. M. Seltzer,",
            "Tables of X-Ray Mass Attenuation Coefficients and Mass Energy-Absorption Coefficients),",
            "Table 4, Air, Dry (near sea level). 1 MeV = 1.602176634e-13 J. A repeated energy is an",
            "absorption edge (argon K shell): the first row holds the value below it, the second above.",
            built_by],
           ["energy_MeV", "mu_en_rho_cm2_g", "air_kerma_pGy_cm2"],
           ((f"{e:.6g}", f"{m:.4g}", f"{k:.6g}") for e, m, k in zip(energy, mu_en, kerma)))


def compare_air_kerma() -> None:
    """Print E * mu_en/rho against ICRP 116's air kerma per fluence (its effective dose per
    fluence over its effective dose per air kerma, AP), at the energies both tabulate."""
    from openmc.data import dose_coefficients

    energy, mu_en = _air_mu_en()
    e1, per_fluence = dose_coefficients("photon", "AP")
    e2, per_kerma = dose_coefficients("photon kerma", "AP")
    print("| E (MeV) | E mu_en/rho (pGy cm^2) | ICRP 116 E/Phi / (E/K) | ratio |")
    print("| --- | --- | --- | --- |")
    for e in sorted(set(e1) & set(e2)):
        e_mev = e * 1e-6
        if not energy[0] <= e_mev <= energy[-1]:
            continue
        i = min(np.searchsorted(energy, e_mev, side="right") - 1, len(energy) - 2)
        t = np.log(e_mev / energy[i]) / np.log(energy[i + 1] / energy[i])
        ours = e_mev * PGY_CM2_PER_MEV_CM2_G * mu_en[i] * (mu_en[i + 1] / mu_en[i]) ** t
        theirs = per_fluence[list(e1).index(e)] / per_kerma[list(e2).index(e)]
        print(f"| {e_mev:g} | {ours:.4g} | {theirs:.4g} | {ours / theirs:.4f} |")


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("outdir", nargs="?", default=str(REPO / "python" / "korvane" / "data"))
    parser.add_argument("--compare", action="store_true",
                        help="also print the air kerma against ICRP 116's (3-digit ratio)")
    args = parser.parse_args(argv)
    build(Path(args.outdir))
    if args.compare:
        compare_air_kerma()
    return 0


if __name__ == "__main__":
    sys.exit(main())
