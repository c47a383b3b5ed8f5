"""Linear attenuation coefficients of photons in a material, in the two
conventions the package meets.

- :func:`mu_core`: the module's own, the total cross-section less half of
  coherent (Rayleigh) scattering, which barely deflects a photon. This is the
  attenuation :func:`korvane_core.calculate_dose` and the other core
  calculations apply; it is read from the module itself.
- :func:`mu_gp`: the total less all of coherent scattering, the convention in
  which ANSI/ANS-6.4.3 defines its attenuation coefficients, its mean free
  paths and so its G-P build-up factors. It is the module's value less the
  other half of coherent scattering, taken from a small per-element table of
  the ENDF/B-VIII.1 photo-atomic coherent cross-sections
  (``data/coherent_xs.tsv``, built by ``tools/photon/build_coherent.py``;
  log-log interpolation within 0.2 % of the total cross-section).

Both take a :class:`korvane_core.Material` and energies in eV (a number or a
numpy array) and return 1/cm, as a numpy array of the energies' shape.
"""

from __future__ import annotations

import functools
import math
from importlib import resources
from typing import Any, Optional

import numpy as np

import korvane_core

from korvane.buildup import GPMedium, element_atoms_per_gram, gp_medium

__all__ = ["mu_core", "mu_gp", "mu_coherent", "optics", "material_key", "MaterialOptics"]

#: Avogadro constant (CODATA 2018) times 1e-24 cm^2 per barn.
_AVOGADRO_BARN = 6.02214076e23 * 1e-24


@functools.lru_cache(maxsize=None)
def _coherent_table() -> dict[str, tuple[int, np.ndarray, np.ndarray]]:
    """Per element symbol: Z, ln E (eV) and ln sigma_coh (barns)."""
    text = resources.files("korvane").joinpath("data", "coherent_xs.tsv").read_text(encoding="utf-8")
    rows = [line.split("\t") for line in text.splitlines() if line and not line.startswith("#")][1:]
    grouped: dict[str, tuple[int, list[float], list[float]]] = {}
    for z, symbol, energy, sigma in rows:
        entry = grouped.setdefault(symbol, (int(z), [], []))
        entry[1].append(math.log(float(energy)))
        entry[2].append(math.log(float(sigma)))
    return {s: (z, np.array(le), np.array(ls)) for s, (z, le, ls) in grouped.items()}


@functools.lru_cache(maxsize=4096)
def _atoms_per_gram(material: korvane_core.Material) -> tuple[tuple[str, float], ...]:
    """(element symbol, atoms per gram / N_A) of a material."""
    return tuple(element_atoms_per_gram(material).items())


def _coherent_mu_array(material: korvane_core.Material, energy_ev: np.ndarray) -> np.ndarray:
    table = _coherent_table()
    le = np.log(energy_ev)
    total = np.zeros_like(le)
    for symbol, n in _atoms_per_gram(material):
        _, xs, ys = table[symbol]
        # log-log; held at the end values outside the table (1 keV - 100 GeV)
        total += n * np.exp(np.interp(le, xs, ys))
    return total * (material.density * _AVOGADRO_BARN)


def _core_mu(material: korvane_core.Material, energy_ev: float) -> float:
    r = korvane_core.calculate_flux([korvane_core.Layer(1.0, material)], korvane_core.Source("photon", energy_ev))
    return r.optical_thickness


class MaterialOptics:
    """Per-material photon data, cached per energy: ``mu(E)`` gives
    (mu_core, mu_gp) in 1/cm. One instance per distinct material (see
    :func:`optics`); hashing a Material is costly, so callers keep the
    instance rather than the material as their key."""

    __slots__ = ("material", "density", "_mu", "_gp")

    def __init__(self, material: korvane_core.Material):
        self.material = material
        self.density = material.density
        self._mu: dict[float, tuple[float, float]] = {}
        self._gp: Optional[GPMedium] = None

    def mu(self, energy_ev: float) -> tuple[float, float]:
        hit = self._mu.get(energy_ev)
        if hit is None:
            if len(self._mu) > 100_000:
                self._mu.clear()
            core = _core_mu(self.material, energy_ev)
            coherent = float(_coherent_mu_array(self.material, np.array([energy_ev]))[0])
            hit = self._mu[energy_ev] = (core, core - 0.5 * coherent)
        return hit

    @property
    def gp_medium(self) -> GPMedium:
        """The material's :class:`korvane.GPMedium` (see :func:`korvane.gp_medium`)."""
        if self._gp is None:
            self._gp = gp_medium(self.material)
        return self._gp


MaterialKey = tuple[float, str, tuple[tuple[str, float], ...]]


def material_key(material: korvane_core.Material) -> MaterialKey:
    """A hashable value that stands for a material: (density, fraction kind,
    composition items), everything a Material is made of, so that equal keys
    mean equal materials. Several times cheaper to build and hash than the
    Material itself, whose hash goes through its full composition in the core."""
    return (material.density, material.fraction, tuple(material.composition.items()))


_OPTICS: dict[MaterialKey, MaterialOptics] = {}


def optics(material: korvane_core.Material, key: Optional[MaterialKey] = None) -> MaterialOptics:
    """The cached :class:`MaterialOptics` of a material (equal materials
    share one); ``key`` is its :func:`material_key` when the caller has it."""
    if key is None:
        key = material_key(material)
    hit = _OPTICS.get(key)
    if hit is None:
        if len(_OPTICS) > 4096:
            _OPTICS.clear()
        hit = _OPTICS[key] = MaterialOptics(material)
    return hit


def _energies(energy_ev: Any) -> np.ndarray:
    e = np.asarray(energy_ev, dtype=float)
    if not np.all(e > 0) or not np.all(np.isfinite(e)):
        raise ValueError(f"energy_ev must be positive finite energies in eV, got {energy_ev!r}")
    return e


def _check_material(material: Any) -> None:
    if not isinstance(material, korvane_core.Material):
        raise TypeError(f"material must be a korvane_core.Material, not {type(material).__name__}")


def mu_core(material: korvane_core.Material, energy_ev: Any) -> np.ndarray:
    """Linear attenuation coefficient (1/cm) as the module counts it: total
    less half of coherent scattering.

    Args:
        material: the material.
        energy_ev: photon energy in eV, a number or an array.

    Returns:
        numpy array of the energies' shape, 1/cm.

    Raises:
        ValueError: an energy that is not positive or outside the module's data.
        TypeError: material is not a korvane_core.Material.
    """
    _check_material(material)
    e = _energies(energy_ev)
    o = optics(material)
    return np.array([o.mu(float(x))[0] for x in e.ravel()], dtype=float).reshape(e.shape)


def mu_coherent(material: korvane_core.Material, energy_ev: Any) -> np.ndarray:
    """Coherent (Rayleigh) scattering part of the linear attenuation (1/cm)."""
    _check_material(material)
    e = _energies(energy_ev)
    return _coherent_mu_array(material, e.ravel()).reshape(e.shape)


def mu_gp(material: korvane_core.Material, energy_ev: Any) -> np.ndarray:
    """Linear attenuation coefficient (1/cm) without coherent scattering, the
    convention of the ANSI/ANS-6.4.3 build-up factors and mean free paths.

    It equals :func:`mu_core` less half of :func:`mu_coherent`.

    Args:
        material: the material.
        energy_ev: photon energy in eV, a number or an array.

    Returns:
        numpy array of the energies' shape, 1/cm.
    """
    _check_material(material)
    e = _energies(energy_ev)
    o = optics(material)
    return np.array([o.mu(float(x))[1] for x in e.ravel()], dtype=float).reshape(e.shape)
