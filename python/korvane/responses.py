"""Fluence-to-response coefficients: what a dose of a photon or neutron field is reported as.

Four responses, per unit fluence of particles of energy E:

- ``"effective"``: effective dose, Sv cm^2, ICRP Publication 116 for an
  irradiation ``geometry`` (AP, PA, LLAT, RLAT, ROT, ISO), exactly the
  coefficient ``korvane_core`` uses (taken from the module, so the two never
  differ). Photons 10 keV - 10 GeV, neutrons 1 meV - 10 GeV.
- ``"H*(10)"``: ambient dose equivalent, Sv cm^2, ICRP Publication 74 (1996),
  Table A.21 (photons, 10 keV - 10 MeV) and Table A.42 (neutrons, 1 meV -
  20 MeV). What survey meters read and most dose limits are set in.
- ``"air kerma"`` (photons only): Gy cm^2, E * mu_en/rho of dry air with the
  mass energy-absorption coefficients of NIST Standard Reference Database 126
  (Hubbell and Seltzer), 1 keV - 20 MeV: the collision kerma, the quantity
  exposure and the exposure build-up factors of ANSI/ANS-6.4.3 refer to. It
  agrees with the air kerma per fluence of ICRP 74 Table A.1 within 0.5 % from
  0.1 to 2 MeV and 3 % from 10 keV to 3 MeV; above 3 MeV the tabulated
  kerma (E * mu_tr/rho) is higher by the share of the electrons' energy lost to
  bremsstrahlung (1-3 %, 3.2 % at 10 MeV). ICRP 116's air kerma per fluence
  (its effective dose per fluence over its effective dose per air kerma)
  agrees within 0.5 % from 10 keV to 2 MeV, except at 70 keV, where the log-log
  line between NIST's 60 and 80 keV points runs 4 % above it.
- ``"exposure"`` (photons only): R cm^2, the air kerma divided by
  0.00876 Gy/R (W/e of dry air, 33.97 J/C, times 2.58e-4 C/kg per R).

Tables are interpolated log-log between tabulated energies (the rule the
module uses); an energy outside a table raises ValueError naming the range.
The table files are ``korvane/data/response_*.tsv`` (written by
``tools/responses/build_responses.py``; their headers name the sources).
"""

from __future__ import annotations

import math
import threading
from functools import lru_cache
from importlib import resources
from typing import Any, NamedTuple

import numpy as np
import numpy.typing as npt

import korvane_core as _kc

__all__ = [
    "RESPONSES",
    "PARTICLES",
    "GEOMETRIES",
    "GY_PER_R",
    "response_unit",
    "check_response",
    "fluence_to_response",
]

RESPONSES = ("effective", "H*(10)", "air kerma", "exposure")
PARTICLES = ("photon", "neutron")
GEOMETRIES = ("AP", "PA", "LLAT", "RLAT", "ROT", "ISO")
GY_PER_R = 0.00876
"""Air kerma per roentgen, Gy/R: exposure = air kerma / GY_PER_R."""

_UNITS = {"effective": "Sv", "H*(10)": "Sv", "air kerma": "Gy", "exposure": "R"}
_PARTICLE_RESPONSES = {"photon": RESPONSES, "neutron": ("effective", "H*(10)")}
_PICO = 1.0e-12


def _fold(name: str) -> str:
    return " ".join(name.replace("-", " ").replace("_", " ").lower().split())


_BY_FOLDED = {_fold(r): r for r in RESPONSES}


def response_unit(response: str) -> str:
    """Unit of a response's dose: "Sv" (effective, H*(10)), "Gy" (air kerma) or "R" (exposure)."""
    return _UNITS[_canonical(response)]


def _canonical(response: Any) -> str:
    if isinstance(response, str):
        found = _BY_FOLDED.get(_fold(response))
        if found is not None:
            return found
    raise ValueError(f"unknown response {response!r}; choose one of {', '.join(map(repr, RESPONSES))}")


def _particle(particle: Any) -> str:
    if isinstance(particle, str) and particle.strip().lower() in PARTICLES:
        return particle.strip().lower()
    raise ValueError(f"unknown particle {particle!r}; choose 'photon' or 'neutron'")


def check_response(particle: str, response: str) -> str:
    """The canonical name of ``response`` for ``particle``; ValueError if there is none.

    Names match case-insensitively, with "-" or "_" for a space ("air-kerma",
    "h*(10)"). Neutrons have "effective" and "H*(10)" only.
    """
    p = _particle(particle)
    r = _canonical(response)
    if r not in _PARTICLE_RESPONSES[p]:
        raise ValueError(f"response {r!r} is not defined for {p}s; "
                         f"choose one of {', '.join(map(repr, _PARTICLE_RESPONSES[p]))}")
    return r


class _Table(NamedTuple):
    energy_ev: npt.NDArray[np.float64]
    value: npt.NDArray[np.float64]  # response unit * cm^2
    source: str


def _read(filename: str, column: str) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    text = resources.files("korvane").joinpath("data", filename).read_text(encoding="utf-8")
    rows = [line.split("\t") for line in text.splitlines() if line and not line.startswith("#")]
    head, body = rows[0], rows[1:]
    e = np.array([float(r[head.index("energy_MeV")]) for r in body]) * 1.0e6
    v = np.array([float(r[head.index(column)]) for r in body])
    return e, v


@lru_cache(maxsize=None)
def _table(particle: str, response: str) -> _Table:
    if response == "H*(10)":
        e, v = _read(f"response_{particle}_h10.tsv", "h10_pSv_cm2")
        table = "A.21" if particle == "photon" else "A.42"
        return _Table(e, v * _PICO, f"ICRP 74 Table {table}")
    e, v = _read("response_photon_air_kerma.tsv", "air_kerma_pGy_cm2")
    if response == "air kerma":
        return _Table(e, v * _PICO, "E * mu_en/rho of dry air, NIST SRD 126")
    return _Table(e, v * _PICO / GY_PER_R, "air kerma (NIST SRD 126) / 0.00876 Gy/R")


def _interpolate(table: _Table, e: npt.NDArray[np.float64], what: str) -> npt.NDArray[np.float64]:
    xs, ys = table.energy_ev, table.value
    lo, hi = xs[0], xs[-1]
    bad = (e < lo) | (e > hi)
    if np.any(bad):
        first = float(e[bad].flat[0])
        raise ValueError(f"{what} ({table.source}) is tabulated for {lo:g} - {hi:g} eV; "
                         f"got {first:g} eV")
    # Interval i with xs[i] <= e < xs[i+1]; a repeated energy (an absorption
    # edge) gives the value above the edge, the top energy the last value.
    i = np.clip(np.searchsorted(xs, e, side="right") - 1, 0, len(xs) - 2)
    x0, x1, y0, y1 = xs[i], xs[i + 1], ys[i], ys[i + 1]
    with np.errstate(divide="ignore", invalid="ignore"):
        t = np.log(e / x0) / np.log(x1 / x0)
        out = y0 * np.exp(t * np.log(y1 / y0))
    out = np.where(e == x0, y0, np.where(e == x1, y1, out))
    return np.asarray(out, dtype=np.float64)


# Effective dose: the module's own coefficient, memoised per (particle, geometry)
# and energy. A void layer of radius r gives dose = coefficient / (4 pi r^2) with
# r = 1 cm (the coefficient in pSv cm^2 times 1e-12).
_EFFECTIVE: dict[tuple[str, str], dict[float, float]] = {}
_EFFECTIVE_LOCK = threading.Lock()
_MEMO_LIMIT = 200_000
_VOID = [_kc.Layer(1.0)]


def _effective(particle: str, geometry: str, e: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
    if geometry not in GEOMETRIES:
        raise ValueError(f"unknown geometry {geometry!r}; choose one of {', '.join(GEOMETRIES)}")
    key = (particle, geometry)
    with _EFFECTIVE_LOCK:
        memo = _EFFECTIVE.setdefault(key, {})
        if len(memo) > _MEMO_LIMIT:
            memo.clear()
        unique = np.unique(e)
        for energy in unique.tolist():
            if energy in memo:
                continue
            try:
                dose = _kc.calculate_dose(_VOID, _kc.Source(particle, energy), geometry).dose
            except ValueError as err:
                raise ValueError(f"effective dose (ICRP 116, {geometry}) for {particle}s at "
                                 f"{energy:g} eV: {err}") from None
            assert dose is not None
            memo[energy] = dose * 4.0 * math.pi
        values = np.array([memo[v] for v in unique.tolist()], dtype=np.float64)
    return values[np.searchsorted(unique, e)]


def fluence_to_response(particle: str, response: str, energy_ev: npt.ArrayLike,
                        geometry: str = "AP") -> npt.NDArray[np.float64]:
    """Response per unit fluence at each energy, in <unit> cm^2 (Sv, Gy or R; see ``response_unit``).

    Args:
        particle: "photon" or "neutron".
        response: one of RESPONSES (case-insensitive; see ``check_response``).
        energy_ev: energy or array of energies, eV.
        geometry: irradiation geometry of the "effective" response (AP, PA,
            LLAT, RLAT, ROT, ISO); the other responses do not depend on it.

    Returns:
        Array of the shape of ``energy_ev`` (0-d for a scalar).

    Raises:
        ValueError: unknown particle, response or geometry, a response not
            defined for the particle, an energy that is not a positive finite
            number or lies outside the response's table.
    """
    r = check_response(particle, response)
    p = _particle(particle)
    try:
        e = np.asarray(energy_ev, dtype=np.float64)
    except (TypeError, ValueError):
        raise ValueError(f"energy_ev must be a number or an array of numbers, got {energy_ev!r}") from None
    if not np.all(np.isfinite(e) & (e > 0.0)):
        bad = e[~(np.isfinite(e) & (e > 0.0))].flat[0]
        raise ValueError(f"energy_ev must be positive and finite, got {float(bad)!r}")
    if r == "effective":
        return _effective(p, geometry, e).reshape(e.shape)
    return _interpolate(_table(p, r), e, f"{r} for {p}s")
