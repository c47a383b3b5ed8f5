"""Photon exposure build-up factors in the geometric-progression (G-P) form of
ANSI/ANS-6.4.3, for the standard's 26 media, for materials that match one of
them, and, through an equivalent atomic number, for any
:class:`korvane_core.Material`.

For a depth of ``x`` mean free paths the G-P form reads::

    K(x) = c x^a + d (tanh(x/Xk - 2) - tanh(-2)) / (1 - tanh(-2))
    B(x) = 1 + (b - 1)(K^x - 1)/(K - 1)      (B = 1 + (b - 1) x when K = 1)

The depth is counted in mean free paths of the standard's attenuation, which
leaves coherent scattering out (:func:`korvane.attenuation.mu_gp`). Between
tabulated energies the coefficients are interpolated in the logarithm of the
energy: ``b``, ``c`` and ``Xk`` log-log, ``a`` and ``d`` (which change sign)
linearly in ln E. Beyond 40 mean free paths, where the fits end, the factor is
continued as ``B(40) (x/40)^s`` with ``s`` the log-log slope of the G-P form
at 40 mfp limited to 0..2 (see :func:`gp_buildup`).

A material whose element mass fractions match one of the standard's media
(water, dry air, the standard's ordinary concrete, the 23 elements) within 1 %
of its mass takes that medium's own coefficients (:func:`gp_medium`). Any other
gets its coefficients by the standard's equivalent-atomic-number rule, at each
of the 25 standard energies: its Compton-to-total attenuation ratio R (from the
incoherent and total cross-sections of its elements, ENDF/B-VIII.1 photo-atomic
data) is bracketed by those of two neighbouring standard elements Z1 < Z2,
giving::

    Zeq = (Z1 (ln R2 - ln R) + Z2 (ln R - ln R1)) / (ln R2 - ln R1)
    P   = (P1 (ln Z2 - ln Zeq) + P2 (ln Zeq - ln Z1)) / (ln Z2 - ln Z1)

for each coefficient P. A ratio beyond the lightest (beryllium) or heaviest
(uranium) standard element takes that element's coefficients.

Layered shields: :func:`layered_buildup` combines the media's factors by
Broder's rule.
"""

from __future__ import annotations

import bisect
import difflib
import functools
import math
import re
import warnings
from dataclasses import dataclass, field
from importlib import resources
from typing import Any, Optional, Sequence, Union

import numpy as np

import korvane_core

__all__ = [
    "gp_buildup",
    "gp_media",
    "gp_medium",
    "GPMedium",
    "equivalent_z",
    "default_buildup_medium",
    "layered_buildup",
    "matching_standard_medium",
    "BuildupRangeError",
    "BuildupRangeWarning",
]

#: Energy range of the standard's coefficients, eV.
MIN_ENERGY_EV = 1.5e4
MAX_ENERGY_EV = 1.5e7
#: Deepest penetration the standard's fits cover, mean free paths.
MAX_MFP = 40.0

_COEFFS = ("b", "c", "a", "Xk", "d")
_LOG_COEFFS = (True, True, False, True, False)  # interpolated log-log; the others linearly in ln E
_LOG_ROWS = [0, 1, 3]

Medium = Union[str, korvane_core.Material]


class BuildupRangeError(ValueError):
    """A build-up factor was asked for outside the standard's energy range
    (15 keV to 15 MeV) or beyond its 40 mean free paths."""


class BuildupRangeWarning(UserWarning):
    """Build-up factors were continued beyond the standard's 40 mean free
    paths for lines that carry a material share of the dose."""


#: Largest log-log slope d ln B / d ln x of the continuation beyond 40 mfp.
MAX_CONTINUATION_SLOPE = 2.0
_T2 = math.tanh(-2.0)
_ONE_MINUS_T2 = 1.0 - _T2


@dataclass(frozen=True, eq=False)
class _CoefficientTable:
    """G-P coefficients of one medium on an ascending energy grid (MeV)."""

    name: str
    energies_mev: tuple[float, ...]
    rows: tuple[tuple[float, ...], ...]  # (b, c, a, Xk, d) per energy
    _lines: dict = field(default_factory=dict, repr=False)

    def at(self, energy_mev: float) -> tuple[float, ...]:
        es = self.energies_mev
        i = bisect.bisect_left(es, energy_mev)
        if i < len(es) and es[i] == energy_mev:
            return self.rows[i]
        i = min(max(i - 1, 0), len(es) - 2)
        e0, e1 = es[i], es[i + 1]
        f = math.log(energy_mev / e0) / math.log(e1 / e0)
        out = []
        for p0, p1, log in zip(self.rows[i], self.rows[i + 1], _LOG_COEFFS):
            out.append(p0 * (p1 / p0) ** f if log else p0 + (p1 - p0) * f)
        return tuple(out)

    @functools.cached_property
    def _arrays(self) -> tuple[Any, ...]:
        """For :meth:`at_array`: the distinct ln E of the table (u); per
        interval between them 1/width, the coefficients at its lower end (the
        last row of a repeated edge energy, the value above the edge) and
        their rise to its upper end (the first row there), shape (5, m-1),
        log-interpolated coefficients as logarithms; and a lookup table of
        the interval at the start of each of many equal bins in ln E, bins
        narrower than half the narrowest interval, so that a value lies at
        most one interval beyond its bin's."""
        les = np.log(np.array(self.energies_mev))
        rows = np.array(self.rows)
        cols = np.where(np.array(_LOG_COEFFS), np.log(np.abs(rows) + (rows == 0)), rows).T
        u, first = np.unique(les, return_index=True)
        last = np.append(first[1:] - 1, len(les) - 1)
        lower = cols[:, last[:-1]].copy()
        rise = cols[:, first[1:]] - lower
        inv_width = 1.0 / np.diff(u)
        nbins = int(min(math.ceil(2.0 * (u[-1] - u[0]) * inv_width.max()) + 1, 1_000_000))
        scale = nbins / (u[-1] - u[0])
        starts = u[0] + np.arange(nbins + 1) / scale
        lut = np.clip(np.searchsorted(u, starts, side="right") - 1, 0, len(u) - 2)
        return u, inv_width, lower, rise, u[0], scale, lut

    def at_array(self, energy_mev: np.ndarray) -> np.ndarray:
        """(b, c, a, Xk, d) at each energy (within the table's range) of a
        flat array, as :meth:`at` (an energy equal to a tabulated one takes
        the upper end of the interval below it, which is that energy's first
        row), shape (5, N)."""
        u, inv_width, lower, rise, u0, scale, lut = self._arrays
        m = len(u)
        le = np.log(energy_mev)
        bins = ((le - u0) * scale).astype(np.intp)
        np.clip(bins, 0, len(lut) - 1, out=bins)
        j = np.take(lut, bins)
        j += le > np.take(u, j + 1)
        np.minimum(j, m - 2, out=j)
        f = le - np.take(u, j)
        f *= np.take(inv_width, j)
        at_start = (f <= 0.0) & (j > 0)
        if at_start.any():  # a tabulated energy: the interval below it, at its upper end
            j[at_start] -= 1
            f[at_start] = 1.0
        v = np.take(rise, j, axis=1)
        v *= f
        v += np.take(lower, j, axis=1)
        for k in _LOG_ROWS:
            np.exp(v[k], out=v[k])
        return v

    def line(self, energy_ev: float) -> tuple[float, ...]:
        """(b, c, a, Xk, d, B(40), s) at one energy (clamped to the
        standard's range): the coefficients and the continuation beyond
        40 mfp."""
        hit = self._lines.get(energy_ev)
        if hit is not None:
            return hit
        if len(self._lines) > 4096:
            self._lines.clear()
        e = min(max(energy_ev, MIN_ENERGY_EV), MAX_ENERGY_EV) / 1e6
        b, c, a, xk, d = self.at(e)
        coeffs = (b, c, a, xk, d)
        b40 = _gp_formula(b, c, a, xk, d, MAX_MFP)
        b38 = _gp_formula(b, c, a, xk, d, 0.95 * MAX_MFP)
        slope = math.log(b40 / b38) / math.log(1 / 0.95) if b38 > 0 and b40 > 0 else 0.0
        slope = min(max(slope, 0.0), MAX_CONTINUATION_SLOPE) if math.isfinite(slope) else MAX_CONTINUATION_SLOPE
        hit = self._lines[energy_ev] = (*coeffs, b40, slope)
        return hit

    @functools.cached_property
    def medium(self) -> "GPMedium":
        """The table's one :class:`GPMedium` (media are told apart by identity)."""
        return GPMedium(self.name, self)


def _gp_formula(b: float, c: float, a: float, xk: float, d: float, x: float) -> float:
    if x == 0.0:
        return 1.0
    k = c * x**a + d * (math.tanh(x / xk - 2.0) - _T2) / (1.0 - _T2)
    if abs(k - 1.0) < 1e-10:
        return 1.0 + (b - 1.0) * x
    # (K^x - 1)/(K - 1) without cancellation for K near 1
    try:
        return 1.0 + (b - 1.0) * math.expm1(x * math.log(k)) / (k - 1.0)
    except OverflowError:
        return math.inf


def _gp_formula_array(b, c, a, xk, d, x):
    """The G-P form on numpy arrays (x > 0 where it matters; x = 0 gives 1)."""
    with np.errstate(over="ignore", invalid="ignore", divide="ignore"):
        k = c * np.power(x, a) + d * (np.tanh(x / xk - 2.0) - _T2) / (1.0 - _T2)
        near_one = np.abs(k - 1.0) < 1e-10
        safe_k = np.where(near_one | (k <= 0), 2.0, k)
        ratio = np.expm1(x * np.log(safe_k)) / (safe_k - 1.0)
        ratio = np.where(near_one, x, ratio)
        out = 1.0 + (b - 1.0) * ratio
    return np.where(x == 0.0, 1.0, out)


# ---------------------------------------------------------------- data tables


def _read_tsv(name: str) -> list[list[str]]:
    text = resources.files("korvane").joinpath("data", name).read_text(encoding="utf-8")
    rows = [line.split("\t") for line in text.splitlines() if line and not line.startswith("#")]
    return rows[1:]  # the column header


@functools.lru_cache(maxsize=None)
def _standard_tables() -> dict[str, tuple[int, _CoefficientTable]]:
    """The standard's media: name -> (Z or 0, coefficient table)."""
    grouped: dict[str, tuple[int, list[float], list[tuple[float, ...]]]] = {}
    for medium, z, energy, *coeffs in _read_tsv("gp_exposure.tsv"):
        entry = grouped.setdefault(medium, (int(z), [], []))
        entry[1].append(float(energy))
        entry[2].append(tuple(float(v) for v in coeffs))
    return {
        name: (z, _CoefficientTable(name, tuple(es), tuple(rows)))
        for name, (z, es, rows) in grouped.items()
    }


@functools.lru_cache(maxsize=None)
def _compton_table() -> tuple[tuple[float, ...], dict[str, tuple[int, float, list[float], list[float]]]]:
    """Standard energies (MeV) and, per element symbol, (Z, atomic weight,
    incoherent and total cross-sections in barns at those energies)."""
    energies: list[float] = []
    elements: dict[str, tuple[int, float, list[float], list[float]]] = {}
    for z, symbol, weight, energy, incoherent, total in _read_tsv("compton_ratio.tsv"):
        e = float(energy)
        if z == "1":
            energies.append(e)
        entry = elements.setdefault(symbol, (int(z), float(weight), [], []))
        entry[2].append(float(incoherent))
        entry[3].append(float(total))
    return tuple(energies), elements


def gp_media() -> list[str]:
    """The names of the standard's 26 media (23 elements, air, water, concrete)."""
    return sorted(_standard_tables())


# ------------------------------------------------------ equivalent atomic number

_NUCLIDE = re.compile(r"^([A-Z][a-z]*)(\d*)(?:_m\d+)?$")


def element_atoms_per_gram(material: korvane_core.Material) -> dict[str, float]:
    """Atoms per gram of ``material`` divided by Avogadro's number, by element
    symbol (a nuclide counts with its mass number, an element with its
    standard atomic mass).

    Raises:
        ValueError: an element without photo-atomic data.
    """
    _, elements = _compton_table()
    out: dict[str, float] = {}
    for nuclide, w in material.nuclide_mass_fractions().items():
        m = _NUCLIDE.match(nuclide)
        if not m or m.group(1) not in elements:
            raise ValueError(f"no photo-atomic data for {nuclide!r}")
        symbol, mass_number = m.group(1), m.group(2)
        mass = float(mass_number) if mass_number else elements[symbol][1]
        out[symbol] = out.get(symbol, 0.0) + w / mass
    return out


def _atom_densities(material: korvane_core.Material) -> dict[str, float]:
    """Relative number of atoms per element symbol (per gram of material)."""
    try:
        return element_atoms_per_gram(material)
    except ValueError as e:
        raise ValueError(f"{e} (needed for the equivalent atomic number)") from None


def _compton_ratios(atoms: dict[str, float]) -> list[float]:
    energies, elements = _compton_table()
    ratios = []
    for k in range(len(energies)):
        inc = sum(n * elements[s][2][k] for s, n in atoms.items())
        tot = sum(n * elements[s][3][k] for s, n in atoms.items())
        ratios.append(inc / tot)
    return ratios


def _standard_elements() -> list[tuple[int, str]]:
    """(Z, medium name) of the standard's element media, by Z."""
    return sorted((z, name) for name, (z, _) in _standard_tables().items() if z > 0)


def _zeq_and_bracket(ratio: float, k: int, z_mean: float) -> tuple[float, int, str, int, str]:
    """Zeq at standard energy index k and the bracketing standard elements.

    Near the K edges of the heavy elements (below 0.1 MeV) the ratio is not
    monotonic in Z, so a ratio can be bracketed by more than one pair of
    neighbouring elements; the pair whose Zeq lies nearest the material's
    electron-weighted mean atomic number ``z_mean`` is taken. A ratio that no
    pair brackets takes the element with the nearest ratio.
    """
    _, elements = _compton_table()
    symbols = {z: s for s, (z, *_rest) in elements.items()}
    std = _standard_elements()
    r = [elements[symbols[z]][2][k] / elements[symbols[z]][3][k] for z, _ in std]
    candidates = []
    for i in range(len(std) - 1):
        r1, r2 = r[i], r[i + 1]
        if min(r1, r2) <= ratio <= max(r1, r2):
            (z1, n1), (z2, n2) = std[i], std[i + 1]
            if r1 == r2:
                zeq = float(z1)
            else:
                lr, l1, l2 = math.log(ratio), math.log(r1), math.log(r2)
                zeq = min(max((z1 * (l2 - lr) + z2 * (lr - l1)) / (l2 - l1), z1), z2)
            candidates.append((abs(zeq - z_mean), zeq, z1, n1, z2, n2))
    if candidates:
        return min(candidates)[1:]
    nearest = min(range(len(std)), key=lambda i: abs(math.log(r[i] / ratio)))
    z, name = std[nearest]
    return float(z), z, name, z, name


def _mean_z(atoms: dict[str, float]) -> float:
    """Electron-weighted mean atomic number."""
    _, elements = _compton_table()
    electrons = sum(n * elements[s][0] for s, n in atoms.items())
    return sum(n * elements[s][0] ** 2 for s, n in atoms.items()) / electrons


def equivalent_z(material: korvane_core.Material) -> dict[float, float]:
    """Equivalent atomic number of a material at each standard G-P energy.

    Args:
        material: the material.

    Returns:
        dict mapping energy in eV to Zeq (clamped to the standard's lightest
        and heaviest elements, 4 and 92).

    Raises:
        TypeError: material is not a korvane_core.Material.
        ValueError: a nuclide without photo-atomic data.
    """
    _check_material(material)
    energies, _ = _compton_table()
    atoms = _atom_densities(material)
    ratios, z_mean = _compton_ratios(atoms), _mean_z(atoms)
    return {e * 1e6: _zeq_and_bracket(r, k, z_mean)[0] for k, (e, r) in enumerate(zip(energies, ratios))}


def _check_material(material: Any) -> None:
    if not isinstance(material, korvane_core.Material):
        raise TypeError(f"material must be a korvane_core.Material, not {type(material).__name__}")


def _material_label(material: korvane_core.Material) -> str:
    keys = list(material.composition)
    shown = ", ".join(keys[:4]) + (", ..." if len(keys) > 4 else "")
    return f"Material({shown})"


def _element_fractions(material: korvane_core.Material) -> dict[str, float]:
    """Mass fraction per element symbol."""
    out: dict[str, float] = {}
    for nuclide, w in material.nuclide_mass_fractions().items():
        m = _NUCLIDE.match(nuclide)
        symbol = m.group(1) if m else nuclide
        out[symbol] = out.get(symbol, 0.0) + w
    return out


#: Element mass fractions of the standard's three mixtures: water (H2O), dry
#: air near sea level, and the standard's ordinary concrete (2.3 g/cm3; the
#: composition PNNL-15870 lists as "Concrete, Ordinary (NBS 04)").
STANDARD_MIXTURES: dict[str, dict[str, float]] = {
    "water": {"H": 0.111894, "O": 0.888106},
    "air": {"C": 0.000124, "N": 0.755268, "O": 0.231781, "Ar": 0.012827},
    "concrete": {
        "H": 0.005558, "O": 0.498076, "Na": 0.017101, "Mg": 0.002565, "Al": 0.045746,
        "Si": 0.315092, "S": 0.001283, "K": 0.019239, "Ca": 0.082941, "Fe": 0.012398,
    },
}

#: A material whose element mass fractions differ from a standard medium's by
#: at most this share of its mass (half the sum of the absolute differences)
#: takes that medium's coefficients.
MATCH_TOLERANCE = 0.01


@functools.lru_cache(maxsize=None)
def _standard_compositions() -> dict[str, dict[str, float]]:
    _, elements = _compton_table()
    by_z = {z: s for s, (z, *_rest) in elements.items()}
    out = {name: {by_z[z]: 1.0} for name, (z, _) in _standard_tables().items() if z > 0}
    out.update(STANDARD_MIXTURES)
    return out


def matching_standard_medium(material: korvane_core.Material) -> Optional[str]:
    """The standard medium whose element mass fractions the material's match
    within :data:`MATCH_TOLERANCE` (the closest one), or None.

    Raises:
        TypeError: material is not a korvane_core.Material.
    """
    _check_material(material)
    mine = _element_fractions(material)
    best, best_d = None, math.inf
    for name, comp in _standard_compositions().items():
        d = 0.5 * sum(abs(mine.get(k, 0.0) - comp.get(k, 0.0)) for k in set(mine) | set(comp))
        if d < best_d:
            best, best_d = name, d
    return best if best_d <= MATCH_TOLERANCE else None


def _zeq_table(material: korvane_core.Material, label: str) -> _CoefficientTable:
    energies, elements = _compton_table()
    tables = _standard_tables()
    atoms = _atom_densities(material)
    ratios, z_mean = _compton_ratios(atoms), _mean_z(atoms)
    rows = []
    for k, (e, ratio) in enumerate(zip(energies, ratios)):
        zeq, z1, n1, z2, n2 = _zeq_and_bracket(ratio, k, z_mean)
        p1 = tables[n1][1].at(e)
        if z1 == z2:
            rows.append(p1)
            continue
        p2 = tables[n2][1].at(e)
        w = (math.log(zeq) - math.log(z1)) / (math.log(z2) - math.log(z1))
        rows.append(tuple(a + (b - a) * w for a, b in zip(p1, p2)))
    return _CoefficientTable(label, energies, tuple(rows))


def _material_table(material: korvane_core.Material, label: str) -> _CoefficientTable:
    """A standard medium's own table when the composition matches one, else
    coefficients by equivalent atomic number labelled ``label``."""
    std = matching_standard_medium(material)
    if std is not None:
        return _standard_tables()[std][1]
    return _zeq_table(material, f"{label} (equivalent Z)")


def _closest(name: str, candidates: list[str]) -> list[str]:
    return difflib.get_close_matches(name.lower(), candidates, n=5, cutoff=0.5)


_TABLES_BY_NAME: dict[str, _CoefficientTable] = {}
_TABLES_BY_MATERIAL: dict[korvane_core.Material, _CoefficientTable] = {}


def _coefficient_table(medium: Union[Medium, "GPMedium"]) -> _CoefficientTable:
    """The coefficient table of a standard medium (by name), a compendium
    material (by name) or a Material (cached)."""
    if isinstance(medium, GPMedium):
        return medium._table
    if isinstance(medium, korvane_core.Material):
        hit = _TABLES_BY_MATERIAL.get(medium)
        if hit is None:
            if len(_TABLES_BY_MATERIAL) > 1024:
                _TABLES_BY_MATERIAL.clear()
            hit = _TABLES_BY_MATERIAL[medium] = _material_table(medium, _material_label(medium))
        return hit
    if not isinstance(medium, str):
        raise TypeError(
            f"medium must be a medium name, a korvane_core.Material or a GPMedium, not {type(medium).__name__}"
        )
    hit = _TABLES_BY_NAME.get(medium)
    if hit is not None:
        return hit
    tables = _standard_tables()
    key = medium.strip().lower()
    if key in tables:
        table = tables[key][1]
    else:
        from korvane.materials import _lookup_name, material, material_names

        if _lookup_name(medium) is None:
            close = list(dict.fromkeys(_closest(key, sorted(tables)) + _closest(key, [n.lower() for n in material_names()])))
            raise KeyError(
                f"unknown medium {medium!r}: neither one of the G-P media {sorted(tables)} nor a compendium "
                f"material; closest names: {close}"
            )
        table = _material_table(material(medium), medium)
    _TABLES_BY_NAME[medium] = table
    return table


@dataclass(frozen=True, eq=False)
class GPMedium:
    """A medium resolved for G-P build-up factors.

    ``name`` is the standard medium's name ("water", "concrete", "lead", ...)
    when its own coefficients are used (a standard medium by name, or a
    material whose element mass fractions match one within 1 %), else the
    material's label followed by "(equivalent Z)".
    """

    name: str
    _table: _CoefficientTable = field(repr=False)

    @property
    def standard(self) -> bool:
        """True when these are one of the standard's own media's coefficients."""
        return self.name in _standard_tables()

    def buildup(self, energy_ev: Any, mfp: Any) -> Any:
        """Build-up factor at energies (eV) and depths (mfp), broadcast; see
        :func:`gp_buildup`."""
        return gp_buildup(self, energy_ev, mfp)

    def factor(self, energy_ev: float, mfp: float) -> float:
        """B at one energy (eV, clamped to the standard's range) and depth
        (mfp), with the bounded continuation beyond 40 mfp, without the
        checks and warnings of :meth:`buildup`: for callers that have checked
        their lines (a dose's inner step, so the G-P form is written out
        here rather than called)."""
        table = self._table
        line = table._lines.get(energy_ev) or table.line(energy_ev)
        if mfp <= MAX_MFP:
            if mfp == 0.0:
                return 1.0
            b, c, a, xk, d = line[0], line[1], line[2], line[3], line[4]
            k = c * mfp**a + d * (math.tanh(mfp / xk - 2.0) - _T2) / _ONE_MINUS_T2
            if abs(k - 1.0) < 1e-10:
                return 1.0 + (b - 1.0) * mfp
            try:
                return 1.0 + (b - 1.0) * math.expm1(mfp * math.log(k)) / (k - 1.0)
            except OverflowError:
                return math.inf
        return line[5] * (mfp / MAX_MFP) ** line[6]

    def line_coefficients(self, energy_ev: Any) -> tuple[np.ndarray, ...]:
        """Per energy (eV, clamped to the standard's range) the G-P
        coefficients and the continuation beyond 40 mfp: seven arrays of the
        energies' length, (b, c, a, Xk, d, B(40), s), for callers that
        evaluate the G-P form on arrays of depths themselves."""
        e = np.asarray(energy_ev, dtype=float).ravel()
        rows = np.array([self._table.line(float(x)) for x in e]).reshape(len(e), 7)
        return tuple(rows[:, k].copy() for k in range(7))


def gp_medium(medium: Union[Medium, GPMedium]) -> GPMedium:
    """Resolve a medium for G-P build-up factors.

    Args:
        medium: one of the standard's 26 media by name, a compendium material
            name, a :class:`korvane_core.Material`, or a GPMedium (returned
            as it is). A material (or compendium name) whose element mass
            fractions match one of the standard's media (water, air,
            ordinary concrete, the 23 elements) within 1 % of its mass takes
            that medium's own coefficients; any other goes through the
            equivalent atomic number.

    Returns:
        The :class:`GPMedium`, whose ``name`` says which coefficients are
        used; the same object for the same coefficients while they are cached.
    """
    if isinstance(medium, GPMedium):
        return medium
    return _coefficient_table(medium).medium


#: Density (g/cm3) below which a material counts as a gas: never taken as the
#: default build-up medium.
GAS_DENSITY = 0.01


def default_buildup_medium(materials: Sequence[Optional[korvane_core.Material]]) -> Optional[korvane_core.Material]:
    """The default build-up medium of a stack of materials (source outward,
    None for a void): the outermost one that is not a gas (density of
    0.01 g/cm3 or more), or None when every material is a gas or void."""
    for m in reversed(list(materials)):
        if m is not None and m.density >= GAS_DENSITY:
            return m
    return None


def _check_energy(energy_ev: float) -> None:
    if not (MIN_ENERGY_EV * (1 - 1e-12) <= energy_ev <= MAX_ENERGY_EV * (1 + 1e-12)):
        raise BuildupRangeError(
            f"energy {energy_ev:g} eV is outside the G-P build-up range of 15 keV to 15 MeV "
            f"(ANSI/ANS-6.4.3 gives coefficients from 1.5e4 to 1.5e7 eV)"
        )


def _evaluate(table: _CoefficientTable, energy_ev: float, mfp: float) -> float:
    """B at one energy (clamped to the standard's range) and depth, with the
    bounded continuation beyond 40 mfp; no checks."""
    return table.medium.factor(energy_ev, mfp)


def _warn_deep(mfp_max: float) -> None:
    warnings.warn(
        f"depth {mfp_max:.4g} mfp is beyond the G-P build-up range of 40 mean free paths; the factor is "
        f"continued as B(40) (x/40)^s, s the log-log slope of the G-P form at 40 mfp (0 to "
        f"{MAX_CONTINUATION_SLOPE:g})",
        BuildupRangeWarning,
        stacklevel=3,
    )


def gp_buildup(medium: Union[Medium, GPMedium], energy_ev: Any, mfp: Any) -> Any:
    """Exposure build-up factor of the G-P form of ANSI/ANS-6.4.3.

    Point isotropic source in an infinite homogeneous medium, air-kerma
    (exposure) response; depths in mean free paths of the standard's
    attenuation, which leaves coherent scattering out (see
    :func:`korvane.attenuation.mu_gp`).

    Beyond the standard's 40 mean free paths the factor is continued as
    ``B(x) = B(40) (x/40)^s``, with ``s`` the log-log slope of the G-P form
    at 40 mfp limited to 0..2: bounded polynomial growth where the G-P form
    itself can grow without bound (iron at 20 keV gives 5e16 at 100 mfp), so
    that the factor never outgrows the exponential attenuation it
    multiplies. Such depths raise a :class:`BuildupRangeWarning`.

    Args:
        medium: one of the standard's 26 media by name (case-insensitive,
            e.g. "water", "lead", "concrete"; see :func:`gp_media`), a
            material name of the PNNL compendium (see
            :func:`korvane.material`), a :class:`korvane_core.Material`, or a
            :class:`GPMedium`; see :func:`gp_medium` for how a material is
            resolved.
        energy_ev: photon energy in eV, 1.5e4 to 1.5e7; a number or an array.
        mfp: penetration depth in mean free paths, 0 or more; a number or an
            array (broadcast against the energies).

    Returns:
        The build-up factor B (1 at zero depth): a float for scalar
        arguments, else a numpy array of the broadcast shape.

    Raises:
        ValueError: an energy outside 15 keV to 15 MeV (a
            :class:`BuildupRangeError` naming the limit), or a negative or NaN depth.
        KeyError: a medium name that is neither a G-P medium nor a compendium material.
    """
    table = _coefficient_table(medium)
    if isinstance(energy_ev, (int, float)) and isinstance(mfp, (int, float)):
        energy_ev, mfp = float(energy_ev), float(mfp)
        _check_energy(energy_ev)
        if not mfp >= 0.0:
            raise ValueError(f"mfp must be a depth of 0 or more mean free paths, got {mfp!r}")
        if mfp > MAX_MFP:
            _warn_deep(mfp)
        return _evaluate(table, energy_ev, mfp)
    e, x = np.broadcast_arrays(np.asarray(energy_ev, dtype=float), np.asarray(mfp, dtype=float))
    if e.size and not (
        np.all(e >= MIN_ENERGY_EV * (1 - 1e-12)) and np.all(e <= MAX_ENERGY_EV * (1 + 1e-12))
    ):
        bad = e[~((e >= MIN_ENERGY_EV * (1 - 1e-12)) & (e <= MAX_ENERGY_EV * (1 + 1e-12)))].ravel()[0]
        _check_energy(float(bad))
    if x.size and not np.all(x >= 0.0):
        bad = x[~(x >= 0.0)].ravel()[0]
        raise ValueError(f"mfp must be depths of 0 or more mean free paths, got {bad!r}")
    if x.size and np.any(x > MAX_MFP):
        _warn_deep(float(np.max(x)))
    return _buildup_array(table, e, x)


#: Values per block of the vectorised evaluation: blocks whose temporaries
#: stay in the processor's cache are faster than whole-array passes.
_BLOCK = 16384


def _buildup_array(table: _CoefficientTable, e: np.ndarray, x: np.ndarray) -> np.ndarray:
    """B on broadcast arrays of energies (eV, clamped to the range) and
    depths, with the continuation; no checks."""
    shape = e.shape
    ef = np.clip(e.ravel(), MIN_ENERGY_EV, MAX_ENERGY_EV)
    ef *= 1e-6
    xf = np.ascontiguousarray(x.ravel())
    if ef.size <= _BLOCK:
        return _buildup_block(table, ef, xf).reshape(shape)
    out = np.empty(ef.size)
    for start in range(0, ef.size, _BLOCK):
        stop = start + _BLOCK
        out[start:stop] = _buildup_block(table, ef[start:stop], xf[start:stop])
    return out.reshape(shape)


def _buildup_block(table: _CoefficientTable, ef: np.ndarray, xf: np.ndarray) -> np.ndarray:
    b, c, a, xk, d = table.at_array(ef)
    deep = xf > MAX_MFP
    xin = np.where(deep, MAX_MFP, xf)
    out = _gp_formula_array(b, c, a, xk, d, xin)
    if np.any(deep):
        b38 = _gp_formula_array(b, c, a, xk, d, np.full_like(xin, 0.95 * MAX_MFP))
        with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
            slope = np.log(out / b38) / math.log(1 / 0.95)
        slope = np.where(np.isfinite(slope), np.clip(slope, 0.0, MAX_CONTINUATION_SLOPE), MAX_CONTINUATION_SLOPE)
        out = np.where(deep, out * (xf / MAX_MFP) ** slope, out)
    return out


def layered_buildup(media: Sequence[Union[Medium, GPMedium]], energy_ev: Any, taus: Sequence[Any]) -> Any:
    """Build-up factor along a path through layers of different media, by
    Broder's rule.

    For layers n = 1..N from the source outward, with optical thicknesses
    tau_n (mean free paths of the standard's attenuation) and T_n = tau_1 +
    ... + tau_n::

        B = B_N(T_N) + sum_{n=1}^{N-1} [B_n(T_n) - B_{n+1}(T_n)]

    (D. L. Broder et al., 1962): each interface adds the difference between
    the build-up accumulated in the layer before it and what the next medium
    would have built up over the same depth. One layer gives that medium's
    factor; a thin outer layer changes little.

    Args:
        media: the medium of each layer (as for :func:`gp_medium`).
        energy_ev: photon energy in eV (a number or an array).
        taus: the optical thickness of each layer, numbers or arrays
            broadcast against ``energy_ev``.

    Returns:
        B, a float for scalar arguments or a numpy array.
    """
    if len(media) != len(taus):
        raise ValueError(f"{len(media)} media for {len(taus)} optical thicknesses")
    if not media:
        raise ValueError("layered_buildup needs at least one layer")
    tables = [_coefficient_table(m) for m in media]
    scalar = isinstance(energy_ev, (int, float)) and all(isinstance(t, (int, float)) for t in taus)
    if scalar:
        return _broder_scalar(tables, float(energy_ev), [float(t) for t in taus])
    arrays = np.broadcast_arrays(np.asarray(energy_ev, dtype=float), *(np.asarray(t, dtype=float) for t in taus))
    e, ts = arrays[0], arrays[1:]
    _check_energy(float(np.min(e))) if e.size else None
    _check_energy(float(np.max(e))) if e.size else None
    cum = np.cumsum(np.stack(ts), axis=0)
    out = _buildup_array(tables[-1], e, cum[-1])
    for n in range(len(tables) - 1):
        out = out + _buildup_array(tables[n], e, cum[n]) - _buildup_array(tables[n + 1], e, cum[n])
    return out


def _broder_scalar(tables: Sequence[_CoefficientTable], energy_ev: float, taus: Sequence[float]) -> float:
    total = 0.0
    cum = []
    for t in taus:
        total += t
        cum.append(total)
    b = _evaluate(tables[-1], energy_ev, total)
    for n in range(len(tables) - 1):
        b += _evaluate(tables[n], energy_ev, cum[n]) - _evaluate(tables[n + 1], energy_ev, cum[n])
    return b
