"""Capture photons from the measured thermal-capture gamma rays of EGAF.

The EGAF lines (`egaf.py`) give the photons emitted per thermal capture.
Each becomes a line whose production cross-section is that number times a
capture cross-section sigma_c(E): for an evaluated nuclide the evaluation's
own, for a surrogate the donor's capture curve rescaled to EGAF's sigma0 at
0.0253 eV. Above thermal energies the same per-capture spectrum is an
approximation (the primary lines shift with the neutron energy and the
feeding of the levels changes with the resonance spins).

EGAF's lines are those measured as discrete peaks; the rest of the capture
energy (unresolved primary transitions to the quasi-continuum and the
cascades through levels whose decay was not observed) is missing from them:
Mn55's lines carry 75 % of its separation energy, those of the heavy
nuclides 12-45 %. That remainder, S_n less the line energy per capture, is
given as one continuum component beside the lines (`remainder_term`), so
that every capture emits S_n in photons.
"""

from __future__ import annotations

import numpy as np

from egaf import CaptureData
from gamma_endf import Tab1
from gamma_terms import ContinuumTerm, LineTerm, Product, Spectrum

THERMAL_EV = 0.0253

# The capture state of an EGAF file is its highest level when that lies above
# this energy (every neutron separation energy of the targets does); files
# without one (W180: only the cascade of an isomer) get no remainder.
MIN_CAPTURE_STATE_EV = 2e6

# Shape of the remainder's spectrum: a density falling linearly from E = 0 to
# zero at S_n (mean S_n / 3, between the mean energies of a statistical
# cascade, about 1-2 MeV, and of a primary transition), on points 10 % apart
# from 10 keV (the run-time attenuates each bin at its mid-energy).
REMAINDER_LOWEST_EV = 1e4
REMAINDER_STEP = 1.1
# The energy balance of the lines is left as measured when the remainder is
# below this fraction of S_n.
REMAINDER_MIN_FRACTION = 1e-3


def capture_state_ev(data: CaptureData) -> float | None:
    """S_n of the compound nucleus as the EGAF file gives it: the energy of
    its capture state (its highest level), or None without one."""
    if not data.levels_kev:
        return None
    top = max(data.levels_kev) * 1e3
    return top if top >= MIN_CAPTURE_STATE_EV else None


def remainder_spectrum(sn_ev: float) -> tuple[np.ndarray, np.ndarray, float]:
    """(outgoing energies, density per eV, mean energy by the run-time's
    trapezoid rule) of the remainder: p(E) proportional to S_n - E on
    [0, S_n], normalised so that its trapezoidal integral is 1."""
    count = int(np.ceil(np.log(sn_ev / REMAINDER_LOWEST_EV) / np.log(REMAINDER_STEP)))
    e = np.concatenate([[0.0], np.geomspace(REMAINDER_LOWEST_EV, sn_ev, count + 1)])
    p = sn_ev - e
    widths = e[1:] - e[:-1]
    area = np.sum(widths * (p[1:] + p[:-1]) / 2)
    p = p / area
    mean = float(np.sum(widths * (p[1:] + p[:-1]) / 2 * (e[1:] + e[:-1]) / 2))
    return e, p, mean


def line_terms(data: CaptureData, capture: Tab1) -> list[LineTerm]:
    """One line per EGAF gamma energy: photons per capture x capture(E)."""
    return [LineTerm(energy, Product([capture], per_capture), "EGAF")
            for energy, per_capture in data.per_capture()]


def remainder_term(data: CaptureData, capture: Tab1, sn_ev: float | None) -> tuple[ContinuumTerm | None, float]:
    """The continuum carrying S_n less the line energy per capture (None
    when there is no capture state or nothing is missing), and the number
    of its photons per capture."""
    if sn_ev is None:
        return None, 0.0
    missing = sn_ev - data.energy_per_capture_ev()
    if missing <= REMAINDER_MIN_FRACTION * sn_ev:
        return None, 0.0
    e_out, density, mean = remainder_spectrum(sn_ev)
    photons = missing / mean
    spectra = [Spectrum(float(e_in), e_out, density) for e_in in (capture.x[0], capture.x[-1])]
    return ContinuumTerm([Product([capture], photons)], spectra, "EGAF remainder"), photons


def rescaled(capture: Tab1, sigma0_b: float) -> Tab1:
    """A capture curve times the constant that brings it to sigma0 at 0.0253 eV."""
    at_thermal = float(capture([THERMAL_EV])[0])
    if not at_thermal > 0:
        raise ValueError("capture cross-section is zero at 0.0253 eV")
    return Tab1(capture.x, capture.y * (sigma0_b / at_thermal), list(capture.nbt), list(capture.law))


def capture_terms(data: CaptureData, capture: Tab1, sn_ev: float | None):
    """(line terms, continuum terms, remainder photons per capture) of the
    EGAF capture photons on a capture cross-section curve."""
    lines = line_terms(data, capture)
    remainder, photons = remainder_term(data, capture, sn_ev)
    return lines, [remainder] if remainder is not None else [], photons
