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
import re
from importlib import resources
from typing import Any

import numpy as np

import korvane_core

__all__ = ["mu_core", "mu_gp", "mu_coherent"]

#: Avogadro constant (CODATA 2018) times 1e-24 cm^2 per barn.
_AVOGADRO_BARN = 6.02214076e23 * 1e-24

_NUCLIDE = re.compile(r"^([A-Z][a-z]*)(\d*)(?:_m\d+)?$")

# Per (material, energy): the module's mu and the coherent mu, 1/cm. Materials
# compare and hash by value, so equal materials share entries.
_CACHE: dict[tuple[Any, float], tuple[float, float]] = {}
_CACHE_LIMIT = 100_000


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
    from korvane.buildup import _compton_table

    _, elements = _compton_table()
    out: dict[str, float] = {}
    for nuclide, w in material.nuclide_mass_fractions().items():
        m = _NUCLIDE.match(nuclide)
        if not m or m.group(1) not in elements:
            raise ValueError(f"no photo-atomic data for {nuclide!r}")
        symbol, mass_number = m.group(1), m.group(2)
        mass = float(mass_number) if mass_number else elements[symbol][1]
        out[symbol] = out.get(symbol, 0.0) + w / mass
    return tuple(out.items())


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


def _pair(material: korvane_core.Material, energy_ev: float) -> tuple[float, float]:
    key = (material, energy_ev)
    hit = _CACHE.get(key)
    if hit is None:
        if len(_CACHE) >= _CACHE_LIMIT:
            _CACHE.clear()
        hit = (_core_mu(material, energy_ev), float(_coherent_mu_array(material, np.array([energy_ev]))[0]))
        _CACHE[key] = hit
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
    flat = [_pair(material, float(x))[0] for x in e.ravel()]
    return np.array(flat, dtype=float).reshape(e.shape)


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
    flat = []
    for x in e.ravel():
        core, coh = _pair(material, float(x))
        flat.append(core - 0.5 * coh)
    return np.array(flat, dtype=float).reshape(e.shape)


def coherent_half(material: korvane_core.Material, energy_ev: float) -> float:
    """Half the coherent attenuation (1/cm) at one energy, cached: the
    difference mu_core - mu_gp."""
    return 0.5 * _pair(material, energy_ev)[1]
