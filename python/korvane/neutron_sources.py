"""Neutron sources by name: Cf-252, Am-Be, Pu-Be, D-T and D-D.

``neutron_source("Cf-252", mass_g=1e-6)`` turns "1 ug of Cf-252" into a
`NeutronSource`: a neutron spectrum on energy groups as a
`korvane_core.Source` (weights: the fraction of the neutrons in each group),
the neutron emission rate as ``strength`` (neutrons per second) and, where
known, the photons the source emits with its neutrons (``photons``).

Every published number is in ``korvane/data/neutron_sources.tsv`` and
``korvane/data/neutron_spectrum_ambe.tsv`` with its reference:

- Cf-252: spontaneous-fission branch 3.092 % and 3.7676 neutrons per fission
  (0.11649 neutrons per decay), 2.314e6 n/s per ug, half-life 2.645 y
  (Martin, Knauer and Balo, Appl. Radiat. Isot. 53 (2000) 785); Watt spectrum
  exp(-E/a) sinh(sqrt(b E)) with a = 1.18 MeV, b = 1.03419 /MeV (the Cf-252
  parameters of the MCNP manuals), mean energy 2.13 MeV as ISO 8529-1 gives.
- Am-Be: the ISO 8529-1:2001 reference spectrum (52 bins to 11 MeV, mean
  4.16 MeV); 70 neutrons per 10^6 alpha decays of Am-241 (Knoll, Radiation
  Detection and Measurement, 4th ed., Table 1.4); 0.575 photons of
  4.439 MeV per neutron from 12C* (Liu et al., Appl. Radiat. Isot. 65
  (2007) 1318).
- Pu-Be: ISO 8529-1 has no Pu-Be spectrum; the Am-Be spectrum is used (same
  9Be(alpha,n) reaction); 57 neutrons per 10^6 alpha decays of Pu-239 (Knoll,
  Table 1.4).
- D-T and D-D generators: 14.1 MeV and 2.45 MeV neutrons, by emission rate.

Yields per decay of (alpha,n) sources depend on the make of the source (grain
size, Be-to-actinide ratio) by 10-20 %: when the source certificate gives a
neutron emission rate, use ``strength=``.
"""

from __future__ import annotations

import functools
import math
from importlib import resources
from typing import Any, NamedTuple, Optional

import korvane_core

from korvane._checks import as_positive_number
from korvane.sources import BQ_PER_CI

__all__ = [
    "NeutronSource",
    "PhotonEmission",
    "SpectrumGroup",
    "cf252_neutrons_per_decay",
    "neutron_source",
    "neutron_source_names",
    "watt_mean_energy_mev",
]

_MEV = 1e6
_AVOGADRO = 6.02214076e23
_SECONDS_PER_YEAR = 365.25 * 86400.0

#: Group boundaries (MeV) of the Watt spectrum: fine where the spectrum
#: peaks (0.1-1 MeV), coarser in the tail; the last group ends at 20 MeV,
#: where the ICRP-116 coefficients of the module still apply and less than
#: 1e-5 of the Cf-252 neutrons lie beyond.
WATT_GROUP_EDGES_MEV = (
    0.0, 0.01, 0.03, 0.06, 0.1, 0.15, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0,
    1.25, 1.5, 1.75, 2.0, 2.25, 2.5, 2.75, 3.0, 3.5, 4.0, 4.5, 5.0, 5.5, 6.0, 7.0, 8.0,
    9.0, 10.0, 12.0, 14.0, 17.0, 20.0,
)


class SpectrumGroup(NamedTuple):
    """One energy group of a neutron spectrum."""

    e_low_ev: float
    e_high_ev: float
    #: the energy the group is represented by (its mean energy), eV
    energy_ev: float
    #: fraction of the emitted neutrons in the group (sums to 1)
    fraction: float


class PhotonEmission(NamedTuple):
    """Photons emitted by a neutron source itself (not made in the shield).

    ``source`` and ``strength`` make it a source object for
    :func:`korvane.photon_dose`.
    """

    source: korvane_core.Source
    #: photons per second
    strength: float
    description: str


class _Constant(NamedTuple):
    value: float
    unit: str
    reference: str


def _read(filename: str) -> list[list[str]]:
    text = resources.files(__package__).joinpath("data", filename).read_text(encoding="utf-8")
    rows = [line.split("\t") for line in text.splitlines() if line and not line.startswith("#")]
    return rows[1:]  # header


@functools.lru_cache(maxsize=None)
def _constants() -> dict[tuple[str, str], _Constant]:
    return {(r[0], r[1]): _Constant(float(r[2]), r[3], r[4]) for r in _read("neutron_sources.tsv")}


def _c(source: str, quantity: str) -> float:
    return _constants()[(source, quantity)].value


@functools.lru_cache(maxsize=None)
def _ambe_groups() -> tuple[SpectrumGroup, ...]:
    rows = [(float(a) * _MEV, float(b) * _MEV, float(p)) for a, b, p in _read("neutron_spectrum_ambe.tsv")]
    total = math.fsum(p for _, _, p in rows)
    # ISO 8529-1 gives the neutrons per bin; within a bin they are taken as
    # uniform in energy, so the bin is represented by its midpoint.
    return tuple(SpectrumGroup(lo, hi, 0.5 * (lo + hi), p / total) for lo, hi, p in rows)


def _watt_groups(a_mev: float, b_per_mev: float, edges_mev: tuple[float, ...]) -> tuple[SpectrumGroup, ...]:
    """Groups of the Watt spectrum exp(-E/a) sinh(sqrt(bE)), each with its
    share of the neutrons and its mean energy, by Gauss-Legendre quadrature
    in sqrt(E) (smooth at E = 0) on each group; the share beyond the last
    edge goes to the last group."""
    import numpy as np

    x, w = np.polynomial.legendre.leggauss(24)

    def moments(lo: float, hi: float) -> tuple[float, float]:
        # E = u^2, dE = 2u du
        ulo, uhi = math.sqrt(lo), math.sqrt(hi)
        u = 0.5 * (uhi - ulo) * x + 0.5 * (uhi + ulo)
        e = u * u
        f = np.exp(-e / a_mev) * np.sinh(np.sqrt(b_per_mev) * u) * 2.0 * u
        jac = 0.5 * (uhi - ulo)
        return float(np.sum(w * f) * jac), float(np.sum(w * f * e) * jac)

    parts = [moments(lo, hi) for lo, hi in zip(edges_mev[:-1], edges_mev[1:])]
    # tail beyond the last edge, folded into the last group
    tail = moments(edges_mev[-1], 60.0 * a_mev + edges_mev[-1])
    n0, m0 = parts[-1]
    parts[-1] = (n0 + tail[0], m0 + tail[1])
    total = math.fsum(n for n, _ in parts)
    groups = []
    for (lo, hi), (n, m) in zip(zip(edges_mev[:-1], edges_mev[1:]), parts):
        groups.append(SpectrumGroup(lo * _MEV, hi * _MEV, m / n * _MEV, n / total))
    return tuple(groups)


def watt_mean_energy_mev(a_mev: float, b_per_mev: float) -> float:
    """Mean energy of the Watt spectrum exp(-E/a) sinh(sqrt(bE)): 3a/2 + a^2 b/4 (MeV)."""
    return 1.5 * a_mev + 0.25 * a_mev * a_mev * b_per_mev


# ------------------------------------------------------------------ the source


class NeutronSource:
    """A neutron source: spectrum, emission rate, and its own photons.

    Made by :func:`neutron_source`; :func:`korvane.neutron_dose` and
    :func:`korvane.thickness_for_dose` take it directly (its ``strength`` is
    applied), and ``photons`` (when not None) goes to
    :func:`korvane.photon_dose`.

    Attributes:
        name: "Cf-252", "AmBe", "PuBe", "D-T" or "D-D".
        source: neutron `korvane_core.Source`, weights the fraction of the
            neutrons in each group (one energy for D-T and D-D).
        strength: neutrons per second.
        groups: the spectrum's groups (`SpectrumGroup`).
        mean_energy_ev: mean neutron energy of the spectrum, eV.
        activity_bq: activity of the emitting nuclide in Bq (None when the
            source was given by emission rate).
        neutrons_per_decay: neutrons per decay of the nuclide (None for
            generators).
        photons: `PhotonEmission` of the photons the source emits with its
            neutrons, or None where none are modelled (Cf-252: the prompt
            and delayed fission photons are not modelled).
        references: where the numbers come from.
    """

    __slots__ = ("name", "source", "strength", "groups", "activity_bq", "neutrons_per_decay", "photons",
                 "references")

    def __init__(self, name: str, groups: tuple[SpectrumGroup, ...], strength: float, *,
                 activity_bq: Optional[float] = None, neutrons_per_decay: Optional[float] = None,
                 photons: Optional[PhotonEmission] = None, references: tuple[str, ...] = ()) -> None:
        if not (strength > 0 and math.isfinite(strength)):
            raise ValueError(f"{name}: the neutron emission rate must be a positive finite number, got {strength!r}")
        self.name = name
        self.groups = groups
        self.strength = float(strength)
        self.activity_bq = activity_bq
        self.neutrons_per_decay = neutrons_per_decay
        self.photons = photons
        self.references = references
        if len(groups) == 1:
            self.source = korvane_core.Source("neutron", groups[0].energy_ev)
        else:
            self.source = korvane_core.Source("neutron", [(g.energy_ev, g.fraction) for g in groups])

    @property
    def mean_energy_ev(self) -> float:
        """Mean neutron energy, eV."""
        return math.fsum(g.energy_ev * g.fraction for g in self.groups)

    def to_dict(self) -> dict[str, Any]:
        """Plain dict (JSON-serialisable)."""
        return {
            "name": self.name,
            "strength": self.strength,
            "mean_energy_ev": self.mean_energy_ev,
            "activity_bq": self.activity_bq,
            "neutrons_per_decay": self.neutrons_per_decay,
            "groups": [g._asdict() for g in self.groups],
            "photons": None if self.photons is None else {
                "lines": [list(x) for x in _photon_lines(self.photons.source)],
                "strength": self.photons.strength,
                "description": self.photons.description,
            },
            "references": list(self.references),
        }

    def __repr__(self) -> str:
        extra = f", activity_bq={self.activity_bq:.6g}" if self.activity_bq is not None else ""
        photons = f", photons={self.photons.strength:.4g}/s" if self.photons is not None else ""
        return (f"NeutronSource({self.name!r}, strength={self.strength:.6g} n/s, "
                f"mean_energy={self.mean_energy_ev / _MEV:.4g} MeV, {len(self.groups)} groups{extra}{photons})")


def _photon_lines(source: korvane_core.Source) -> list[tuple[float, float]]:
    e = source.energy
    return [(e, 1.0)] if isinstance(e, float) else list(e)


# ----------------------------------------------------------------- the factory

_CANONICAL = {"cf252": "Cf-252", "ambe": "AmBe", "241ambe": "AmBe", "am241be": "AmBe", "pube": "PuBe",
              "239pube": "PuBe", "pu239be": "PuBe", "dt": "D-T", "dd": "D-D"}


def neutron_source_names() -> list[str]:
    """The names :func:`neutron_source` knows."""
    return ["Cf-252", "AmBe", "PuBe", "D-T", "D-D"]


def _canonical(name: str) -> str:
    if not isinstance(name, str):
        raise TypeError(f"neutron source name must be a str, not {type(name).__name__}")
    key = "".join(ch for ch in name.lower() if ch.isalnum())
    key = key.replace("californium", "cf").replace("americium", "am").replace("plutonium", "pu")
    key = key.replace("beryllium", "be").replace("252cf", "cf252")
    if key in _CANONICAL:
        return _CANONICAL[key]
    raise KeyError(f"unknown neutron source {name!r}; known: {', '.join(neutron_source_names())}")


def cf252_neutrons_per_decay() -> float:
    """Neutrons per decay of Cf-252: SF branch 3.092 % times nu-bar 3.7676."""
    return _c("Cf-252", "sf_branching") * _c("Cf-252", "nu_bar")


def neutron_source(
    name: str,
    *,
    activity_bq: Optional[float] = None,
    activity_ci: Optional[float] = None,
    mass_g: Optional[float] = None,
    strength: Optional[float] = None,
) -> NeutronSource:
    """A neutron source by name and amount.

    Args:
        name: "Cf-252" (also "Cf252", "252Cf"), "AmBe" ("Am-Be",
            "241Am-Be"), "PuBe" ("Pu-Be", "239Pu-Be"), "D-T" or "D-D"
            (neutron generators).
        activity_bq, activity_ci: activity of the emitting nuclide (Cf-252;
            Am-241 of an Am-Be source; Pu-239 of a Pu-Be source);
            1 Ci = 3.7e10 Bq.
        mass_g: mass of Cf-252 in grams (2.314e6 n/s per microgram).
        strength: the neutron emission rate in neutrons per second, as a
            source certificate or a generator's rating gives it. Generators
            take only this.

    Give exactly one of the four amounts.

    Returns:
        A `NeutronSource`. Spectra: Cf-252 a Watt spectrum (a = 1.18 MeV,
        b = 1.03419 /MeV, mean 2.13 MeV) on 36 groups to 20 MeV; Am-Be and
        Pu-Be the ISO 8529-1 Am-Be reference spectrum (52 bins to 11 MeV,
        mean 4.16 MeV); D-T 14.1 MeV; D-D 2.45 MeV. Am-Be and Pu-Be carry
        0.575 photons of 4.439 MeV per neutron in ``photons``.

    Raises:
        KeyError: unknown name (the message lists the known ones).
        TypeError: no amount, several, or one the source cannot take
            (a mass for Am-Be, an activity for a generator).
        ValueError: an amount that is not a positive finite number.

    References: see the module docstring and ``data/neutron_sources.tsv``.
    """
    canonical = _canonical(name)
    given = {k: v for k, v in (("activity_bq", activity_bq), ("activity_ci", activity_ci),
                               ("mass_g", mass_g), ("strength", strength)) if v is not None}
    if len(given) != 1:
        what = "none" if not given else " and ".join(given)
        raise TypeError(f"{canonical}: give exactly one of activity_bq, activity_ci, mass_g or strength (got {what})")
    (kind, raw), = given.items()
    amount = as_positive_number(raw, kind)
    refs = tuple(sorted({c.reference for (s, _), c in _constants().items() if s == canonical}))

    if canonical in ("D-T", "D-D"):
        if kind != "strength":
            raise TypeError(f"{canonical} generator: give its neutron emission rate as strength= (neutrons per second)")
        e = _c(canonical, "energy") * _MEV
        return NeutronSource(canonical, (SpectrumGroup(e, e, e, 1.0),), amount, references=refs)

    if canonical == "Cf-252":
        groups = _watt_groups(_c("Cf-252", "watt_a"), _c("Cf-252", "watt_b"), WATT_GROUP_EDGES_MEV)
        per_decay = cf252_neutrons_per_decay()
        if kind == "mass_g":
            rate = amount * 1e6 * _c("Cf-252", "specific_emission")
            activity = rate / per_decay
        elif kind == "strength":
            rate, activity = amount, amount / per_decay
        else:
            activity = amount if kind == "activity_bq" else amount * BQ_PER_CI
            rate = activity * per_decay
        return NeutronSource(canonical, groups, rate, activity_bq=activity, neutrons_per_decay=per_decay,
                             references=refs)

    # (alpha, n) sources
    if kind == "mass_g":
        raise TypeError(f"{canonical}: give the activity of the alpha emitter or the neutron emission rate, not a mass")
    per_decay = _c(canonical, "yield_per_decay")
    alpha_activity: Optional[float] = None
    if kind == "strength":
        rate = amount
    else:
        alpha_activity = amount if kind == "activity_bq" else amount * BQ_PER_CI
        rate = alpha_activity * per_decay
    ratio = _c(canonical, "gamma_4438_per_neutron")
    photons = PhotonEmission(korvane_core.Source("photon", 4.439e6), ratio * rate,
                             f"{ratio:g} photons of 4.439 MeV (12C*) per neutron")
    return NeutronSource(canonical, _ambe_groups(), rate, activity_bq=alpha_activity,
                         neutrons_per_decay=per_decay if alpha_activity is not None else None, photons=photons,
                         references=refs)
