"""OpenMC bridge: Monte Carlo build-up factors in, weight windows out.

The point-kernel problem of ``korvane_core`` (a point source at the centre of
concentric spherical shells) is turned into an OpenMC model, run, and read
back:

- :func:`model` builds the ``openmc.Model``: the same shells (materials
  converted nuclide by nuclide), a point isotropic source (a line or a discrete
  spectrum), vacuum outside, and surface tallies of the flux and the ICRP-116
  dose at the outer surface.
- :func:`run` runs a model and returns the tallies per source particle in the
  units ``korvane_core`` uses (flux per cm², dose in Sv).
- :func:`buildup_result` runs the model of a problem and returns a
  ``korvane_core.BuildupResult`` (Monte Carlo over point-kernel), ready for
  ``BuildupResult.save``, ``BuildupFit`` and the ``buildup`` argument of the
  calculations.
- :func:`plan_windows` plans weight windows for a quantity and
  :func:`weight_windows` turns the plan into ``openmc.WeightWindows`` on a
  spherical mesh (for a dose, slow neutrons rouletted).
- :func:`calibrate` runs a sweep of thicknesses, stores and fits the Monte
  Carlo build-up factors and reports the fit's leave-one-out error: point
  kernels calibrated by OpenMC.
- :func:`required_data` lists the photon elements and neutron nuclides a
  problem needs; :func:`make_library` (also the console script
  ``korvane-openmc-data``) builds them into an OpenMC data library from raw
  ENDF evaluations.

OpenMC is imported only inside these functions; without it they raise
ImportError naming the extra ``korvane[openmc]``.

Where the surface quantities are measured: a void shell of thickness δ
(``detector_cm``, by default 1e-4 of the outer radius R) is placed just outside
the shield, and the track length a particle leaves in it, divided by 4πR²·δ,
is its contribution to the flux at the surface (a particle crossing at
direction cosine μ leaves δ/μ, the surface-crossing flux estimator; the curved
shell caps the grazing contributions at √(2Rδ)/δ). An uncollided particle
leaves exactly δ, so the uncollided part of the tally equals the point-kernel
exp(-τ)/(4πR²) without any volume correction.
"""

from __future__ import annotations

import math
import os
import re
import subprocess
import sys
import tempfile
import time
import warnings
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING, Any, Sequence

import korvane_core as _kc

from korvane._openmc_data import LibraryError, make_library

if TYPE_CHECKING:  # pragma: no cover
    import openmc as _openmc_mod  # type: ignore  # OpenMC ships no type information

__all__ = [
    "CALIBRATION_TOLERANCE",
    "Calibration",
    "CalibrationSample",
    "CalibrationWarning",
    "DETECTOR_CELL_NAME",
    "LibraryError",
    "Progress",
    "RunResult",
    "buildup_result",
    "calibrate",
    "fit_calibration",
    "make_library",
    "model",
    "required_data",
    "run",
    "plan_windows",
    "WindowPlan",
    "SLOW_EV_FOR_DOSE",
    "weight_windows",
]

#: Name of the void detector cell just outside the shield.
DETECTOR_CELL_NAME = "korvane surface detector"

_GEOMETRIES = ("AP", "PA", "RLAT", "LLAT", "ROT", "ISO")
_PARTICLES = ("neutron", "photon")
_AVOGADRO_PER_BARN = 0.602214076  # N_A in atoms/mol times 1e-24 cm²/barn
_PSV_TO_SV = 1e-12
_NUCLIDE_RE = re.compile(r"^([A-Z][a-z]?)(\d+)$")


def _openmc() -> Any:
    try:
        import openmc  # type: ignore  # OpenMC ships no type information
        import openmc.data  # type: ignore  # noqa: F401  (used through the package)
    except ImportError as exc:
        raise ImportError(
            "korvane.openmc needs OpenMC, the optional extra korvane[openmc]: "
            "pip install 'korvane_core[openmc]' (from a checkout: pip install '.[openmc]'); "
            "OpenMC's wheels need Python 3.12 or newer") from exc
    return openmc


# --------------------------------------------------------------------------
# Weight windows


#: Default energy (eV) below which neutrons count as slow for a dose quantity.
SLOW_EV_FOR_DOSE = 1e3
_AUTO = "auto"


@dataclass(frozen=True)
class WindowPlan:
    """A ``korvane_core.WeightWindowPlan`` with what it was planned for.

    Built by :func:`plan_windows`. Reads like the core plan (``r_grid``,
    ``energy_bounds``, ``lower_bounds``, ``tau_total``) and tells
    :func:`weight_windows` the quantity and particle, from which it derives
    the treatment of slow particles.
    """

    plan: Any
    quantity: Any
    particle: str

    @property
    def r_grid(self) -> list[float]:
        return list(self.plan.r_grid)

    @property
    def energy_bounds(self) -> list[float]:
        return list(self.plan.energy_bounds)

    @property
    def lower_bounds(self) -> list[list[float]]:
        return [list(row) for row in self.plan.lower_bounds]

    @property
    def tau_total(self) -> float:
        return float(self.plan.tau_total)

    @property
    def quantity_kind(self) -> str:
        """"flux", "dose" or "secondary_photon_dose"."""
        return str(self.quantity.__reduce__()[1][0])


def plan_windows(layers: Sequence[_kc.Layer], source: _kc.Source, quantity: Any,
                 particle: str | None = None, log_ratio_per_bin: float = 1.0,
                 min_bin_width_cm: float = 0.5) -> WindowPlan | None:
    """Plan weight windows for a problem and keep what they were planned for.

    ``korvane_core.build_weight_windows_maybe`` with the same arguments
    (``particle`` defaults to the source's), its plan wrapped in a
    :class:`WindowPlan` so that :func:`weight_windows` knows the quantity.
    None when the planner finds the shield too thin to need windows.
    """
    if not isinstance(quantity, _kc.Quantity):
        raise TypeError(f"quantity must be a korvane_core.Quantity, not {type(quantity).__name__}")
    layers = _check_layers(layers)
    _source_lines(source)
    target = source.particle if particle is None else particle
    if target not in _PARTICLES:
        raise ValueError(f"particle must be 'neutron' or 'photon', got {particle!r}")
    plan = _kc.build_weight_windows_maybe(layers, source, quantity, target, log_ratio_per_bin,
                                          min_bin_width_cm)
    return None if plan is None else WindowPlan(plan, quantity, target)


def _default_slow_ev(plan: Any, particle: str) -> float | None:
    """The slow cut :func:`weight_windows` derives from a plan's quantity."""
    if not isinstance(plan, WindowPlan) or particle != "neutron" or plan.quantity_kind != "dose":
        return None
    bounds = plan.energy_bounds
    return SLOW_EV_FOR_DOSE if bounds[0] < SLOW_EV_FOR_DOSE < bounds[-1] else None


def weight_windows(plan: Any, particle: str | None = None, upper_ratio: float = 5.0, *,
                   slow_ev: Any = _AUTO,
                   slow_factor: float = 100.0) -> "_openmc_mod.WeightWindows":
    """OpenMC weight windows from a weight-window plan.

    ``plan`` is a :class:`WindowPlan` from :func:`plan_windows` (preferred:
    it knows its quantity) or a bare ``korvane_core.WeightWindowPlan``.

    The mesh is an ``openmc.SphericalMesh`` centred on the source whose radial
    edges (cm) are ``plan.r_grid`` (one bin in each angle); the energy bins
    (eV) are ``plan.energy_bounds``; the lower bounds are ``plan.lower_bounds``
    (shape (nE, nr)) transposed to OpenMC's (nr, 1, 1, nE); the upper bounds
    are ``upper_ratio`` times the lower ones. (OpenMC scales the windows so
    that a source particle starts in the middle of its window, so only their
    ratios matter.)

    Slow particles: the plan's energy bins follow the source, so particles
    that have slowed down share the windows of fast ones and are split as
    often. Where they barely reach the tally that tracking is mostly wasted,
    and the split slow neutrons give heavy-tailed scores. With a slow cut
    ``slow_ev``, particles below it get their own bin whose lower bound is,
    at every radius, ``slow_factor`` times the largest lower bound of the
    plan: they are rouletted instead of split, the survivors carrying high
    weight. Either way the tallies stay unbiased; only the variance per unit
    time changes.

    The default (``slow_ev="auto"``) derives the cut from the plan's quantity:
    neutron windows for a dose (``Quantity.dose``) roulette neutrons below
    1 keV (:data:`SLOW_EV_FOR_DOSE`): dose coefficients fall steeply below
    1 keV and behind a thick shield slow neutrons give a small share of the
    dose but most of the tracking. A flux quantity keeps its slow neutrons,
    as does a secondary-photon dose (capture photons come mostly from
    thermal neutrons), and so do photon windows and bare core plans, whose
    quantity is unknown (no slow bin). The default is wrong where slow
    neutrons carry much of the tallied dose: a thin or hydrogen-poor shield
    with a thermal-dominated spectrum at the surface, a tally of
    thermal-neutron effects (activation, capture photons) under a dose
    quantity, or a source that is itself slow; pass ``slow_ev=None`` there.
    Measured (bench/bench_openmc_ww.py; figure of merit on the CPU time of
    OpenMC, 1 thread; bench/README.md has the tables): the AP dose of
    14.1 MeV neutrons through 100 cm of water, 17.8 times analog (an earlier
    run with shorter rounds 8.9 times) where the plan mapped as it is gained
    1.3 times; Cf-252 neutrons through 60 cm of polyethylene, 11.4 times;
    means within one standard deviation of analog.

    Args:
        plan: a :class:`WindowPlan` or a ``korvane_core.WeightWindowPlan``.
        particle: "neutron" or "photon", the particle the windows act on;
            default the plan's (a WindowPlan) or "neutron".
        upper_ratio: upper bound over lower bound, > 1.
        slow_ev: energy (eV) below which particles count as slow, inside the
            plan's energy range; None maps the plan as it is; "auto"
            (default) derives it from the plan's quantity, as above.
        slow_factor: the slow bin's lower bound over the plan's largest, > 0.

    Returns:
        openmc.WeightWindows, for ``openmc.Settings.weight_windows``, the
        ``windows`` argument of :func:`model`, or
        ``openmc.WeightWindowsList([...]).export_to_hdf5(path)``.

    Raises:
        ValueError: no plan (None: the planner found the shield too thin to
            need windows), an unknown particle, ``upper_ratio`` <= 1, a
            ``slow_ev`` outside the plan's energies, or a plan whose arrays do
            not fit together.
    """
    openmc = _openmc()
    import numpy as np

    if plan is None:
        raise ValueError("no weight-window plan: the planner returned None "
                         "(the shield attenuates too little to need windows)")
    if particle is None:
        particle = plan.particle if isinstance(plan, WindowPlan) else "neutron"
    if particle not in _PARTICLES:
        raise ValueError(f"particle must be 'neutron' or 'photon', got {particle!r}")
    if isinstance(slow_ev, str):
        if slow_ev != _AUTO:
            raise ValueError(f"slow_ev must be a number, None or 'auto', got {slow_ev!r}")
        slow_ev = _default_slow_ev(plan, particle)
    ratio = float(upper_ratio)
    if not (ratio > 1.0 and math.isfinite(ratio)):
        raise ValueError(f"upper_ratio must be a finite number > 1, got {upper_ratio!r}")

    r_grid = np.asarray(plan.r_grid, dtype=float)
    e_bounds = np.asarray(plan.energy_bounds, dtype=float)
    n_r, n_e = r_grid.size - 1, e_bounds.size - 1
    if n_r < 1 or n_e < 1:
        raise ValueError(f"plan has {r_grid.size} radial and {e_bounds.size} energy edges; "
                         "at least two of each are needed")
    lower = np.asarray(plan.lower_bounds, dtype=float)
    if lower.shape != (n_e, n_r):
        raise ValueError(f"plan lower_bounds have shape {lower.shape}, expected (nE, nr) = {(n_e, n_r)}")
    if not (r_grid[0] >= 0.0 and np.all(np.diff(r_grid) > 0) and np.all(np.isfinite(r_grid))):
        raise ValueError("plan r_grid must start at >= 0 cm and increase strictly")
    if not (e_bounds[0] > 0.0 and np.all(np.diff(e_bounds) > 0) and np.all(np.isfinite(e_bounds))):
        raise ValueError("plan energy_bounds must be positive and increase strictly")
    if not (np.all(lower > 0.0) and np.all(np.isfinite(lower))):
        raise ValueError("plan lower_bounds must be finite and > 0")

    if slow_ev is not None:
        cut = float(slow_ev)
        if not (e_bounds[0] < cut < e_bounds[-1]):
            raise ValueError(f"slow_ev must lie inside the plan's energies "
                             f"({e_bounds[0]:g} to {e_bounds[-1]:g} eV), got {slow_ev!r}")
        factor = float(slow_factor)
        if not (factor > 0.0 and math.isfinite(factor)):
            raise ValueError(f"slow_factor must be finite and > 0, got {slow_factor!r}")
        keep = e_bounds[1:] > cut  # plan bins reaching above the cut, each from its own row
        rows = [np.full(n_r, factor * lower.max())] + [lower[g] for g in np.flatnonzero(keep)]
        e_bounds = np.concatenate([[e_bounds[0], cut], e_bounds[1:][keep]])
        lower = np.array(rows)
        n_e = lower.shape[0]

    mesh = openmc.SphericalMesh(r_grid=r_grid, name="korvane weight-window mesh")
    return openmc.WeightWindows(
        mesh,
        lower_ww_bounds=lower.T.reshape(n_r, 1, 1, n_e),
        upper_bound_ratio=ratio,
        energy_bounds=e_bounds,
        particle_type=particle,
    )


# --------------------------------------------------------------------------
# Problem description helpers


def _element_of(nuclide: str) -> str:
    m = _NUCLIDE_RE.match(nuclide)
    if m is None:  # korvane_core's registry names are symbol + mass number
        raise ValueError(f"unexpected nuclide name {nuclide!r}")
    return m.group(1)


def _check_layers(layers: Any) -> list[_kc.Layer]:
    if isinstance(layers, (str, bytes)) or not isinstance(layers, Sequence):
        raise TypeError("layers must be a sequence of korvane_core.Layer")
    out = list(layers)
    if not out:
        raise ValueError("layers is empty: the model needs at least one shell")
    for i, layer in enumerate(out):
        if not isinstance(layer, _kc.Layer):
            raise TypeError(f"layers[{i}] is {type(layer).__name__}, not korvane_core.Layer")
    return out


def _source_lines(source: Any) -> list[tuple[float, float]]:
    if not isinstance(source, _kc.Source):
        raise TypeError(f"source must be a korvane_core.Source, not {type(source).__name__}")
    energy = source.energy
    lines = [(float(energy), 1.0)] if isinstance(energy, float) else list(energy)
    if not lines:
        raise ValueError("source spectrum is empty")
    for e, w in lines:
        if not (e > 0.0 and math.isfinite(e)):
            raise ValueError(f"source energy {e!r} eV: energies must be finite and > 0")
        if not (w >= 0.0 and math.isfinite(w)):
            raise ValueError(f"source weight {w!r}: Monte Carlo samples the spectrum, "
                             "so weights must be finite and >= 0")
    if not sum(w for _, w in lines) > 0.0:
        raise ValueError("source weights sum to 0")
    return lines


def required_data(layers: Sequence[_kc.Layer], source: _kc.Source) -> dict[str, list[str]]:
    """Data an OpenMC run of this problem needs.

    Returns ``{"neutron": [...nuclides], "photon": [...elements]}``, sorted. For
    a photon source, "neutron" lists one nuclide per element (OpenMC wants
    neutron data for every nuclide of a material even in a photon run; photon
    interaction data are per element, so any nuclide of the element serves and
    :func:`model` folds the others into it); for a neutron source it lists
    every nuclide and "photon" is empty.
    """
    layers = _check_layers(layers)
    _source_lines(source)
    nuclides: dict[str, float] = {}
    for layer in layers:
        material = layer.material
        if material is not None:
            for nuc, w in material.nuclide_mass_fractions().items():
                nuclides[nuc] = nuclides.get(nuc, 0.0) + w
    if source.particle == "neutron":
        return {"neutron": sorted(nuclides), "photon": []}
    best: dict[str, tuple[float, str]] = {}
    for nuc, w in nuclides.items():
        el = _element_of(nuc)
        if el not in best or w > best[el][0]:
            best[el] = (w, nuc)
    return {"neutron": sorted(n for _, n in best.values()), "photon": sorted(best)}


class _Library:
    """What a cross_sections.xml offers: neutron nuclides and photon elements."""

    def __init__(self, path: str | None, neutron: set[str], photon: set[str]) -> None:
        self.path, self.neutron, self.photon = path, neutron, photon

    @classmethod
    def load(cls, cross_sections: Any) -> "_Library | None":
        openmc = _openmc()
        path = cross_sections if cross_sections is not None else openmc.config.get("cross_sections")
        if path is None:
            return None
        path = Path(path)
        if not path.is_file():
            raise ValueError(f"cross-section library {path} not found")
        neutron: set[str] = set()
        photon: set[str] = set()
        for entry in openmc.data.DataLibrary.from_xml(str(path)).libraries:
            if entry["type"] == "neutron":
                neutron.update(entry["materials"])
            elif entry["type"] == "photon":
                photon.update(entry["materials"])
        return cls(str(path), neutron, photon)


def _hint(library: _Library, photon: Sequence[str] = (), neutron: Sequence[str] = (),
          any_of: Sequence[str] = ()) -> str:
    """How to add missing data: the command and the function call that build it.

    ``neutron`` are nuclides wanted as they are, ``any_of`` elements for which
    any one nuclide will do (photon runs). Nuclides the raw data folder holds
    no complete evaluation of are named apart, since asking for them fails.
    """
    import openmc.data  # type: ignore  # OpenMC ships no type information

    from korvane import _openmc_data as data

    nucdata = data.default_nucdata()
    known = nucdata is not None

    def complete(nuc: str) -> bool:
        return not known or data.neutron_data_complete(nuc, nucdata)

    build = [n for n in neutron if complete(n)]
    lacking = [n for n in neutron if n not in build]
    orphans = []
    for el in any_of:
        isotopes = sorted((n for n, a in openmc.data.NATURAL_ABUNDANCE.items()
                           if _NUCLIDE_RE.match(n) and _element_of(n) == el),
                          key=lambda n: -openmc.data.NATURAL_ABUNDANCE[n])
        usable = [n for n in isotopes if complete(n)]
        if usable:
            build.append(usable[0])
        else:
            orphans.append(el)
    folder = Path(library.path).parent if library.path else Path("DIR")
    parts = []
    if photon:
        parts.append("--photon " + " ".join(photon))
    if build:
        parts.append("--neutron " + " ".join(sorted(build)))
    text = ""
    if parts:
        call = ", ".join(f"{kind}={names!r}" for kind, names in
                         (("photon", list(photon)), ("neutron", sorted(build))) if names)
        text += (f"; add them with: korvane-openmc-data {folder} {' '.join(parts)} "
                 f"--nucdata {nucdata if known else 'DIR'} "
                 f"(in Python: korvane.openmc.make_library({str(folder)!r}, {call}))")
        if not known:
            text += ("; DIR is a folder of raw ENDF evaluations laid out as the project's "
                     "shared/nucdata (or set KORVANE_NUCDATA)")
    if lacking:
        text += (f"; {nucdata} holds no complete evaluation of {', '.join(lacking)}: "
                 "substitute_isotopes=True folds them into another isotope of their element")
    if orphans:
        text += (f"; {nucdata} holds no complete neutron evaluation of any isotope of "
                 f"{', '.join(orphans)}")
    return text + "; or point OPENMC_CROSS_SECTIONS at a complete library"


def _atom_moles(material: _kc.Material, library: _Library | None, particle: str,
                substitute_isotopes: bool, where: str) -> dict[str, float]:
    """Moles per gram of each nuclide the OpenMC material holds."""
    import openmc.data  # type: ignore  # OpenMC ships no type information

    moles = {nuc: w / openmc.data.atomic_mass(nuc)
             for nuc, w in sorted(material.nuclide_mass_fractions().items()) if w > 0.0}
    if library is None:
        return moles
    missing = [nuc for nuc in moles if nuc not in library.neutron]
    if missing and particle == "neutron" and not substitute_isotopes:
        raise ValueError(
            f"{where}: no neutron data for {', '.join(missing)} in {library.path}; "
            "pass substitute_isotopes=True to fold them into another isotope of the same "
            "element at the same atom density (an approximation)" + _hint(library, neutron=missing))
    merged = {nuc: m for nuc, m in moles.items() if nuc in library.neutron}
    unresolved = []
    for nuc in missing:
        el = _element_of(nuc)
        present = [n for n in merged if _element_of(n) == el]
        if present:
            target = max(present, key=lambda n: merged[n])
        else:
            in_library = sorted((n for n in library.neutron
                                 if _NUCLIDE_RE.match(n) and _element_of(n) == el),
                                key=lambda n: (-openmc.data.NATURAL_ABUNDANCE.get(n, 0.0), n))
            if not in_library:
                unresolved.append(nuc)
                continue
            target = in_library[0]
        merged[target] = merged.get(target, 0.0) + moles[nuc]
    if unresolved:
        # One nuclide per element is enough: the most abundant one of the material.
        wanted: dict[str, str] = {}
        for nuc in sorted(unresolved, key=lambda n: -moles[n]):
            wanted.setdefault(_element_of(nuc), nuc)
        raise ValueError(
            f"{where}: no neutron data for any nuclide of {', '.join(sorted(wanted))} in "
            f"{library.path}"
            + (" (OpenMC needs neutron data for every nuclide, even in a photon run)"
               if particle == "photon" else "")
            + _hint(library, any_of=sorted(wanted)))
    return dict(sorted(merged.items()))


# --------------------------------------------------------------------------
# Model


def model(layers: Sequence[_kc.Layer], source: _kc.Source, *, geometry: str = "AP",
          particles: int = 10_000, batches: int = 10, seed: int = 1,
          cross_sections: str | Path | None = None, substitute_isotopes: bool = False,
          backing_cm: float = 0.0, detector_cm: float | None = None,
          windows: Any = None, electron_treatment: str = "ttb",
          secondary_photons: bool = False) -> "_openmc_mod.Model":
    """OpenMC model of a korvane_core problem: point source in concentric shells.

    Geometry: one spherical cell per layer, innermost first (a void layer is a
    void cell), then a void detector shell of ``detector_cm`` (default 1e-4 of
    the outer radius R, at least 1e-4 cm) just outside the shield, then
    vacuum. With ``backing_cm`` > 0 the outermost layer's material continues
    for that many cm beyond the detector shell before the vacuum boundary, so
    that the shield reads as part of a larger medium (the infinite-medium
    setting of published build-up factors).

    Materials: each layer's ``korvane_core.Material`` nuclide by nuclide from
    its mass fractions and density (atom densities from OpenMC's atomic
    masses). When a cross-section library is known (``cross_sections`` or
    OpenMC's configured one, e.g. ``OPENMC_CROSS_SECTIONS``), nuclides it lacks
    are handled so: for a photon source each is folded, at the same atom
    density, into another isotope of its element that the library holds
    (photon data are per element, so nothing changes but the bookkeeping
    OpenMC demands); for a neutron source they raise ValueError, unless
    ``substitute_isotopes`` asks for the same folding.

    Source: point isotropic at the centre with the source's particle and its
    line or discrete spectrum (weights normalised by OpenMC).

    Tallies (in the detector cell, for the source particle), named by the
    quantity keys of ``korvane_core.BuildupResult``: "flux-{particle}",
    "dose-{geometry}-{particle}" (ICRP-116 effective dose coefficients,
    log-log interpolation) and "uncollided-flux-{particle}" (source particles
    that never collided: the part the point kernel's exp(-tau)/(4 pi R^2)
    describes). :func:`run` converts them to per-source-particle values.
    With ``secondary_photons`` (neutron sources only) OpenMC also transports
    the photons the neutrons produce (capture, inelastic scattering), and
    "flux-photon" and "dose-{geometry}-photon" tally them at the surface: the
    Monte Carlo counterpart of ``korvane_core.calculate_secondary_photon_dose``.

    Args:
        layers: list of korvane_core.Layer, innermost first.
        source: korvane_core.Source.
        geometry: dose geometry, "AP", "PA", "RLAT", "LLAT", "ROT" or "ISO".
        particles: source particles per batch (as ``openmc.Settings.particles``).
        batches: number of batches, >= 2 (the standard deviation comes from
            the spread between batches).
        seed: random number seed.
        cross_sections: path of a cross_sections.xml to use instead of OpenMC's
            configured one (written into the model).
        substitute_isotopes: neutron sources only: fold nuclides without data
            into another isotope of the same element.
        backing_cm: medium beyond the detector shell, cm (0: vacuum).
        detector_cm: thickness of the detector shell, cm.
        windows: optional ``openmc.WeightWindows`` (or a list of them), e.g.
            from :func:`weight_windows`; switched on when given.
        electron_treatment: OpenMC's electron treatment for photon runs,
            "ttb" (thick-target bremsstrahlung) or "led" (local deposition).
        secondary_photons: neutron sources: transport and tally the photons
            neutrons produce (needs photon data of every element).

    Returns:
        openmc.Model, ready for :func:`run` or ``Model.run``.
    """
    openmc = _openmc()
    layers = _check_layers(layers)
    lines = _source_lines(source)
    particle = source.particle
    if geometry not in _GEOMETRIES:
        raise ValueError(f"geometry must be one of {', '.join(_GEOMETRIES)}, got {geometry!r}")
    if isinstance(particles, bool) or not isinstance(particles, int) or particles < 1:
        raise ValueError(f"particles must be an int >= 1, got {particles!r}")
    if isinstance(batches, bool) or not isinstance(batches, int) or batches < 2:
        raise ValueError(f"batches must be an int >= 2, got {batches!r}")
    backing = float(backing_cm)
    if not (backing >= 0.0 and math.isfinite(backing)):
        raise ValueError(f"backing_cm must be finite and >= 0, got {backing_cm!r}")
    radii = list(_cumulative(layer.thickness for layer in layers))
    outer = radii[-1]
    delta = max(1e-4 * outer, 1e-4) if detector_cm is None else float(detector_cm)
    if not (delta > 0.0 and math.isfinite(delta)):
        raise ValueError(f"detector_cm must be finite and > 0, got {detector_cm!r}")
    if backing > 0.0 and layers[-1].material is None:
        raise ValueError("backing_cm > 0 needs a material in the outermost layer")
    if electron_treatment not in ("ttb", "led"):
        raise ValueError(f"electron_treatment must be 'ttb' or 'led', got {electron_treatment!r}")
    if secondary_photons and particle != "neutron":
        raise ValueError("secondary_photons needs a neutron source")
    photons = particle == "photon" or bool(secondary_photons)

    library = _Library.load(cross_sections)
    materials = []
    cells = []
    inner: Any = None
    elements: set[str] = set()
    for i, (layer, r) in enumerate(zip(layers, radii)):
        sphere = openmc.Sphere(r=r)
        region = -sphere if inner is None else (+inner & -sphere)
        fill = None
        if layer.material is not None:
            where = f"layer {i}"
            moles = _atom_moles(layer.material, library, particle, substitute_isotopes, where)
            fill = openmc.Material(name=where)
            for nuc, m in moles.items():
                fill.add_nuclide(nuc, m, "ao")
                elements.add(_element_of(nuc))
            fill.set_density("atom/b-cm", layer.material.density * _AVOGADRO_PER_BARN * sum(moles.values()))
            materials.append(fill)
        cells.append(openmc.Cell(name=f"layer {i}", fill=fill, region=region))
        inner = sphere
    if photons and library is not None:
        lacking = sorted(el for el in elements if el not in library.photon)
        if lacking:
            raise ValueError(f"no photon data for {', '.join(lacking)} in {library.path}"
                             + _hint(library, photon=lacking))

    detector_outer = openmc.Sphere(r=outer + delta)
    detector = openmc.Cell(name=DETECTOR_CELL_NAME, region=+inner & -detector_outer)
    cells.append(detector)
    if backing > 0.0:
        last = openmc.Sphere(r=outer + delta + backing, boundary_type="vacuum")
        cells.append(openmc.Cell(name="backing", fill=materials[-1], region=+detector_outer & -last))
    else:
        detector_outer.boundary_type = "vacuum"

    settings = openmc.Settings()
    settings.run_mode = "fixed source"
    settings.particles = particles
    settings.batches = batches
    settings.seed = seed
    settings.source = openmc.IndependentSource(
        space=openmc.stats.Point((0.0, 0.0, 0.0)),
        angle=openmc.stats.Isotropic(),
        energy=openmc.stats.Discrete([e for e, _ in lines], [w for _, w in lines]),
        particle=particle,
    )
    settings.photon_transport = photons
    if photons:
        settings.electron_treatment = electron_treatment
    settings.output = {"summary": False, "tallies": False}
    if windows is not None:
        settings.weight_windows = windows
        settings.weight_windows_on = True

    where = openmc.CellFilter([detector])
    only = openmc.ParticleFilter([particle])
    energy, coeffs = openmc.data.dose_coefficients(particle, geometry=geometry)
    tallies = []
    for name, extra in (
        (f"flux-{particle}", []),
        (f"dose-{geometry}-{particle}",
         [openmc.EnergyFunctionFilter(energy, coeffs, interpolation="log-log")]),
        (f"uncollided-flux-{particle}", [openmc.CollisionFilter([0]), _line_indicator(openmc, lines)]),
    ):
        tally = openmc.Tally(name=name)
        tally.filters = [where, only, *extra]
        tally.scores = ["flux"]
        tallies.append(tally)
    if particle == "neutron" and photons:
        g_energy, g_coeffs = openmc.data.dose_coefficients("photon", geometry=geometry)
        for name, extra in (
            ("flux-photon", []),
            (f"dose-{geometry}-photon",
             [openmc.EnergyFunctionFilter(g_energy, g_coeffs, interpolation="log-log")]),
        ):
            tally = openmc.Tally(name=name)
            tally.filters = [where, openmc.ParticleFilter(["photon"]), *extra]
            tally.scores = ["flux"]
            tallies.append(tally)

    materials_obj = openmc.Materials(materials)
    if cross_sections is not None:
        materials_obj.cross_sections = str(cross_sections)
    return openmc.Model(openmc.Geometry(cells), materials_obj, settings, openmc.Tallies(tallies))


def _line_indicator(openmc: Any, lines: Sequence[tuple[float, float]]) -> Any:
    """Energy function that is 1 within a relative 1e-9 of a source line, 0 elsewhere.

    Together with "no collision yet" it picks the source particles themselves:
    secondaries (fluorescence, bremsstrahlung, annihilation photons, (n,2n)
    neutrons) also start with no collision but not at a source energy.
    """
    x: list[float] = []
    y: list[float] = []
    for e in sorted({e for e, _ in lines}):
        lo, hi = e * (1.0 - 1e-9), e * (1.0 + 1e-9)
        if x and lo <= x[-1]:
            x[-1] = hi
            continue
        x += [lo, hi]
        y += [1.0, 0.0]
    return openmc.EnergyFunctionFilter(x, y, interpolation="histogram")


def _cumulative(values: Any) -> Any:
    total = 0.0
    for v in values:
        total += v
        yield total


# --------------------------------------------------------------------------
# Running


@dataclass(frozen=True)
class RunResult:
    """Tallies of one OpenMC run of a :func:`model`, per source particle.

    ``values`` and ``std_devs`` map each tally name that scores in the detector
    cell to its mean and standard deviation: tallies named "dose-..." in Sv
    (from pSv·cm² coefficients), all others per cm² of the outer surface times
    whatever their filters weight with (a plain flux tally gives particles per
    cm²). Single-bin tallies give floats, others flat numpy arrays in OpenMC's
    bin order.

    Three times, all in seconds:

    - ``transport_time_s``: OpenMC's own transport time (from the
      statepoint): wall-clock time spent tracking particles, without start-up
      (reading data) and output. On a loaded machine it exceeds the CPU time
      the run got.
    - ``cpu_time_s``: user + system CPU time of the OpenMC process, all its
      threads, start-up included; the fair basis of a figure of merit when
      other work shares the machine (NaN where the platform cannot tell).
    - ``wall_time_s``: wall-clock time from starting OpenMC to its end.

    ``batches`` is the number of batches the tallies hold; ``stopped_early``
    is True when ``max_seconds`` of :func:`run` ended the run before the last
    batch (the tallies are then those of the batches finished, and
    ``histories`` counts only those).
    """

    values: dict[str, Any]
    std_devs: dict[str, Any]
    transport_time_s: float
    histories: int
    statepoint: Path | None
    cpu_time_s: float = math.nan
    wall_time_s: float = math.nan
    batches: int = 0
    stopped_early: bool = False


@dataclass(frozen=True)
class Progress:
    """State of a running OpenMC run after a batch, as :func:`run` reports it.

    ``mean`` and ``rel_error`` are those of ``tally`` (per source particle,
    the units of :class:`RunResult`) over the batches done so far;
    ``wall_time_s`` is the wall-clock time since OpenMC started.
    """

    batch: int
    batches: int
    histories: int
    tally: str
    mean: float
    rel_error: float
    wall_time_s: float

    def __str__(self) -> str:
        rel = f"{100.0 * self.rel_error:.1f} %" if math.isfinite(self.rel_error) else "n/a"
        return (f"OpenMC batch {self.batch}/{self.batches}: {self.histories} histories, "
                f"{self.tally} {self.mean:.4e} ± {rel}, {self.wall_time_s:.1f} s")


def _detector_geometry(openmc_model: Any) -> tuple[Any, float, float]:
    openmc = _openmc()
    cells = [c for c in openmc_model.geometry.get_all_cells().values() if c.name == DETECTOR_CELL_NAME]
    if len(cells) != 1:
        raise ValueError(f"model has no cell named {DETECTOR_CELL_NAME!r}: build it with korvane.openmc.model")
    cell = cells[0]
    radii = sorted(s.r for s in cell.region.get_surfaces().values() if isinstance(s, openmc.Sphere))
    if len(radii) != 2:
        raise ValueError("the detector cell must lie between two spheres")
    return cell, radii[0], radii[1] - radii[0]


_STATEPOINT_LINE = re.compile(r"Creating state point (\S+?\.h5)")
_EOF = object()


def _read_tallies(openmc: Any, path: Path, names: Sequence[str], norm: float) -> dict[str, Any]:
    values: dict[str, Any] = {}
    std_devs: dict[str, Any] = {}
    with openmc.StatePoint(str(path), autolink=False) as sp:
        for name in names:
            tally = sp.get_tally(name=name)
            scale = (_PSV_TO_SV if name.startswith("dose-") else 1.0) / norm
            mean, sd = tally.mean.ravel() * scale, tally.std_dev.ravel() * scale
            values[name] = float(mean[0]) if mean.size == 1 else mean
            std_devs[name] = float(sd[0]) if sd.size == 1 else sd
        batch = int(sp.current_batch)
        return {"values": values, "std_devs": std_devs, "batch": batch,
                "transport": float(sp.runtime["transport"]),
                "histories": int(sp.n_particles) * batch}


def _openmc_error(lines: Sequence[str], code: int) -> str:
    text = "".join(lines)
    if "ERROR: " in text:
        message = text.partition("ERROR: ")[2]
    elif "what()" in text:
        message = text.partition("what(): ")[2]
    else:
        message = f"OpenMC ended with exit status {code}; its last output: " + "".join(lines[-5:])
    return " ".join(message.split())


def _print_progress(min_interval_s: float = 1.0) -> Any:
    last = [-math.inf]

    def report(p: Progress) -> None:
        now = time.monotonic()
        if p.batch == p.batches or p.batch == 1 or now - last[0] >= min_interval_s:
            last[0] = now
            print(str(p), file=sys.stderr, flush=True)
    return report


def run(openmc_model: Any, *, threads: int | None = None, cwd: str | Path | None = None,
        max_seconds: float | None = None, progress: Any = True,
        max_history_splits: int | None = 1000) -> RunResult:
    """Run a :func:`model` with OpenMC and read its detector tallies.

    OpenMC runs as its own process; its input is written as ``model.xml`` in
    ``cwd``. After each batch the tallies of the batches so far are read from
    the statepoint OpenMC writes then (only the latest one is kept), which
    feeds ``progress`` and lets ``max_seconds`` end the run with what is done.

    Args:
        openmc_model: the model (its tallies may be extended by the caller:
            every tally with the detector cell in a CellFilter is read). Its
            settings are left as they were.
        threads: OpenMP threads for OpenMC (None: OpenMC's default).
        cwd: folder for the input and output files; None runs in a
            temporary folder removed afterwards (``statepoint`` is then None).
        max_seconds: wall-clock limit in seconds, or None. When it passes,
            OpenMC is stopped and the result holds the batches finished by
            then (``stopped_early`` True, a RuntimeWarning says so); with no
            batch finished, TimeoutError. Smaller batches make the cut finer.
        progress: True prints a line per batch to stderr (batch, histories,
            the mean and relative error of the first "dose-" tally, else the
            first tally; at most one a second); False is silent; a callable
            is called with a :class:`Progress` after every batch.
        max_history_splits: the most times one source history may be split
            by weight windows (OpenMC's ``Settings.max_history_splits``,
            whose own default is 10 million). Past it a particle goes on
            unsplit, which leaves the tallies unbiased but bounds the work a
            window set that goes wrong can cause. None keeps the model's
            setting.

    Returns:
        RunResult with values per source particle, OpenMC's own transport
        time (wall-clock inside OpenMC), the CPU time and the wall-clock time
        of the OpenMC process.

    Raises:
        RuntimeError: OpenMC failed (its message is included) or could not
            be started.
        TimeoutError: ``max_seconds`` passed before the first batch ended.
        ValueError: a model that :func:`model` did not build, or a bad
            ``max_seconds`` or ``max_history_splits``.
    """
    openmc = _openmc()
    cell, radius, delta = _detector_geometry(openmc_model)
    if max_seconds is not None:
        limit = float(max_seconds)
        if not (limit > 0.0):
            raise ValueError(f"max_seconds must be > 0 or None, got {max_seconds!r}")
    else:
        limit = math.inf
    if max_history_splits is not None and (isinstance(max_history_splits, bool)
                                           or not isinstance(max_history_splits, int)
                                           or max_history_splits < 1):
        raise ValueError(f"max_history_splits must be an int >= 1 or None, got {max_history_splits!r}")
    if progress is True:
        report: Any = _print_progress()
    elif progress is False or progress is None:
        report = None
    elif callable(progress):
        report = progress
    else:
        raise TypeError(f"progress must be True, False or a callable, not {type(progress).__name__}")

    norm = 4.0 * math.pi * radius * radius * delta
    names = []
    for tally in openmc_model.tallies:
        for f in tally.filters:
            if isinstance(f, openmc.CellFilter) and cell.id in [int(b) for b in f.bins]:
                names.append(tally.name)
                break
    watched = next((n for n in names if n.startswith("dose-")), names[0] if names else None)
    batches = int(openmc_model.settings.batches)
    per_batch = report is not None or math.isfinite(limit)

    with tempfile.TemporaryDirectory(prefix="korvane-openmc-") as tmp:
        folder = Path(cwd) if cwd is not None else Path(tmp)
        folder.mkdir(parents=True, exist_ok=True)
        settings = openmc_model.settings
        # restored through the private attributes: OpenMC's setters refuse None
        saved = (settings._statepoint, settings._max_history_splits)
        try:
            if per_batch:
                settings.statepoint = {"batches": list(range(1, batches + 1))}
            if max_history_splits is not None:
                settings.max_history_splits = max_history_splits
            openmc_model.export_to_model_xml(str(folder / "model.xml"))
        finally:
            settings._statepoint, settings._max_history_splits = saved
        for old in folder.glob("statepoint.*.h5"):
            old.unlink()

        outcome = _execute(folder, threads, limit, batches, watched, norm, names, report, openmc)
        stopped, statepoint, lines, code, cpu, wall = outcome
        if statepoint is None:
            if stopped:
                raise TimeoutError(f"OpenMC reached max_seconds={max_seconds!r} before its first batch "
                                   "ended; allow more time or make batches smaller")
            if code != 0:
                raise RuntimeError(_openmc_error(lines, code))
            raise RuntimeError(f"OpenMC wrote no statepoint in {folder}")
        if code != 0 and not stopped:
            raise RuntimeError(_openmc_error(lines, code))
        read = _read_tallies(openmc, statepoint, names, norm)
        if stopped:
            warnings.warn(f"OpenMC stopped at max_seconds={max_seconds!r} after {read['batch']} of "
                          f"{batches} batches; the result holds those", RuntimeWarning, stacklevel=2)
        kept = statepoint.resolve() if cwd is not None else None
    return RunResult(read["values"], read["std_devs"], read["transport"], read["histories"], kept,
                     cpu_time_s=cpu, wall_time_s=wall, batches=read["batch"], stopped_early=stopped)


def _execute(folder: Path, threads: int | None, limit: float, batches: int, watched: str | None,
             norm: float, names: Sequence[str], report: Any,
             openmc: Any) -> tuple[bool, Path | None, list[str], int, float, float]:
    """Run the openmc executable in ``folder``; (stopped at the limit, the last
    complete statepoint, output lines, exit code, CPU s, wall s)."""
    import queue
    import threading

    args = ["openmc"] + (["-s", str(int(threads))] if threads is not None else [])
    env = dict(os.environ)
    env.setdefault("HDF5_USE_FILE_LOCKING", "FALSE")  # statepoints are read while OpenMC runs
    start = time.monotonic()
    try:
        proc = subprocess.Popen(args, cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                text=True, errors="replace", env=env)
    except FileNotFoundError as exc:
        raise RuntimeError(f"cannot start OpenMC ({exc}): the openmc executable comes with "
                           "the openmc extra; put its environment's bin folder on PATH") from exc
    lines: list[str] = []
    feed: "queue.Queue[Any]" = queue.Queue()

    def pump() -> None:
        assert proc.stdout is not None
        for line in proc.stdout:
            feed.put(line)
        feed.put(_EOF)

    reader = threading.Thread(target=pump, name="openmc-output", daemon=True)
    reader.start()
    pending: Path | None = None   # announced, being written
    complete: Path | None = None  # written: a later line followed its announcement
    stopped = False

    def settle(path: Path) -> None:
        nonlocal complete
        if complete is not None and complete != path:
            complete.unlink(missing_ok=True)
        complete = path
        if report is not None and watched is not None:
            try:
                with warnings.catch_warnings():  # one batch: OpenMC's std. dev. divides by 0
                    warnings.simplefilter("ignore", RuntimeWarning)
                    read = _read_tallies(openmc, path, [watched], norm)
            except Exception:  # noqa: BLE001  (a progress line is not worth failing the run)
                return
            mean, sd = read["values"][watched], read["std_devs"][watched]
            if not isinstance(mean, float):
                mean, sd = float(mean.sum()), float(math.sqrt((sd ** 2).sum()))
            rel = sd / mean if mean else math.inf
            report(Progress(read["batch"], batches, read["histories"], watched, mean, rel,
                            time.monotonic() - start))

    try:
        while True:
            try:
                item = feed.get(timeout=0.2)
            except queue.Empty:
                item = None
            if item is _EOF:
                break
            if item is not None:
                lines.append(item)
                if pending is not None:
                    settle(pending)
                    pending = None
                m = _STATEPOINT_LINE.search(item)
                if m:
                    pending = folder / m.group(1)
            if time.monotonic() - start > limit:
                stopped = True
                proc.terminate()
                break
    except BaseException:
        proc.kill()
        _reap(proc)
        raise
    code, cpu = _reap(proc)
    wall = time.monotonic() - start
    reader.join(timeout=5.0)
    if pending is not None and not stopped:
        settle(pending)  # the final statepoint: OpenMC has exited, so it is written
    elif pending is not None:
        pending.unlink(missing_ok=True)  # possibly cut off while being written
    return stopped, complete, lines, code, cpu, wall


def _reap(proc: subprocess.Popen[str]) -> tuple[int, float]:
    """Wait for the process; (exit code, its CPU time in s, NaN where unknown)."""
    if hasattr(os, "wait4"):
        try:
            _, status, usage = os.wait4(proc.pid, 0)
        except ChildProcessError:  # already reaped
            return proc.wait(), math.nan
        proc.returncode = os.waitstatus_to_exitcode(status)
        return proc.returncode, usage.ru_utime + usage.ru_stime
    return proc.wait(), math.nan


def buildup_result(layers: Sequence[_kc.Layer], source: _kc.Source, *, geometry: str = "AP",
                   particles: int = 10_000, batches: int = 10, seed: int = 1,
                   threads: int | None = None, cwd: str | Path | None = None,
                   max_seconds: float | None = None, progress: Any = True,
                   max_history_splits: int | None = 1000,
                   **model_options: Any) -> _kc.BuildupResult:
    """Monte Carlo build-up factors of a problem from an OpenMC run.

    Runs :func:`model` of the problem and fills a ``korvane_core.BuildupResult``
    under the quantity keys the module uses, "flux-{particle}" and
    "dose-{geometry}-{particle}": ``mc`` and ``mc_std_dev`` the OpenMC values
    at the outer surface, ``pk`` the point-kernel values of
    ``korvane_core.calculate_flux`` and ``calculate_dose`` without build-up,
    ``buildup`` their ratio mc / pk (left out where pk is 0), and
    ``optical_thickness`` the shield's (spectrum-averaged) optical thickness.
    All per source particle. With ``secondary_photons=True`` (a neutron
    source) the photon dose OpenMC tallies is added as
    "dose-{geometry}-coupled-photon" and ``synthesize_dose_totals`` adds
    "dose-{geometry}-total", both with the neutron point-kernel dose as
    reference: the total's build-up factor then turns the point-kernel
    neutron dose into the Monte Carlo neutron + secondary-photon dose.

    Args:
        layers, source, geometry, particles, batches, seed: as for :func:`model`.
        threads, cwd, max_seconds, progress, max_history_splits: as for
            :func:`run` (a run stopped by ``max_seconds`` gives the result of
            the batches it finished).
        **model_options: further keyword arguments of :func:`model`
            (``cross_sections``, ``substitute_isotopes``, ``backing_cm``,
            ``detector_cm``, ``windows``, ``electron_treatment``).

    Returns:
        korvane_core.BuildupResult.
    """
    layers = _check_layers(layers)
    if geometry not in _GEOMETRIES:
        raise ValueError(f"geometry must be one of {', '.join(_GEOMETRIES)}, got {geometry!r}")
    # The point-kernel side first: its errors (energies outside the data, unknown
    # nuclides) are cheaper to meet before a Monte Carlo run.
    pk_flux = _kc.calculate_flux(layers, source)
    pk_dose = _kc.calculate_dose(layers, source, geometry)
    openmc_model = model(layers, source, geometry=geometry, particles=particles, batches=batches,
                         seed=seed, **model_options)
    mc = run(openmc_model, threads=threads, cwd=cwd, max_seconds=max_seconds, progress=progress,
             max_history_splits=max_history_splits)

    particle = source.particle
    keys = (f"flux-{particle}", f"dose-{geometry}-{particle}")
    dose = pk_dose.dose
    assert dose is not None  # calculate_dose always gives one
    pk_values = (pk_flux.flux, dose)
    result = _kc.BuildupResult()
    mc_values = {k: mc.values[k] for k in keys}
    mc_std = {k: mc.std_devs[k] for k in keys}
    if model_options.get("secondary_photons") and particle == "neutron":
        photon_key = f"dose-{geometry}-photon"
        mc_values[f"dose-{geometry}-coupled-photon"] = mc.values[photon_key]
        mc_std[f"dose-{geometry}-coupled-photon"] = mc.std_devs[photon_key]
    result.mc = mc_values
    result.mc_std_dev = mc_std
    result.pk = dict(zip(keys, pk_values))
    result.buildup = {k: mc.values[k] / pk for k, pk in zip(keys, pk_values) if pk > 0.0}
    result.optical_thickness = pk_flux.optical_thickness
    # coupled photons and the total, both against the neutron point kernel
    result.synthesize_dose_totals()
    return result


# --------------------------------------------------------------------------
# Calibrated point kernels


#: Default tolerance of :func:`calibrate`: the largest leave-one-out error
#: (relative) of the fitted build-up factor accepted without a warning.
CALIBRATION_TOLERANCE = 0.10


class CalibrationWarning(UserWarning):
    """A calibration's fit misses a left-out sample by more than its tolerance."""


@dataclass(frozen=True)
class CalibrationSample:
    """One thickness of a calibration sweep and how well the fit holds there.

    ``buildup`` is the Monte Carlo build-up factor (OpenMC over point kernel)
    at ``thickness_cm`` and ``rel_std_dev`` the relative standard deviation of
    its Monte Carlo value. ``loo_buildup`` is the fit of all other samples
    evaluated here (leave-one-out), ``loo_error`` = loo_buildup / buildup - 1,
    and ``end`` is True at the ends of the sweep, where that fit extrapolates.
    """

    thickness_cm: float
    buildup: float
    rel_std_dev: float
    loo_buildup: float
    loo_error: float
    end: bool


@dataclass(frozen=True)
class Calibration:
    """Point kernels calibrated by Monte Carlo over a sweep of thicknesses.

    ``fit`` is the ``korvane_core.BuildupFit`` of all samples over the axis
    "t_cm" (every quantity the runs tallied: "flux-{particle}" and
    "dose-{geometry}-{particle}"), ``quantity`` the key the fit-quality report
    is about, ``results`` the ``BuildupResult`` of each thickness (in the
    order of ``samples``), ``samples`` the leave-one-out report and
    ``tolerance`` the relative error above which a sample is flagged.
    ``store`` is the JSON file the results were saved to, if any.

    ``buildup(t_cm)`` gives the fitted build-up factor as an
    ``InterpolationResult``, the ``buildup`` argument of
    ``korvane_core.calculate_dose``/``calculate_flux`` and of
    ``korvane.photon_dose``: point-kernel answers calibrated by Monte Carlo.
    """

    fit: Any
    quantity: str
    results: list[Any]
    samples: list[CalibrationSample]
    tolerance: float
    store: Path | None = None

    @property
    def thicknesses_cm(self) -> list[float]:
        return [s.thickness_cm for s in self.samples]

    @property
    def flagged(self) -> list[CalibrationSample]:
        """Samples whose leave-one-out error exceeds the tolerance."""
        return [s for s in self.samples if abs(s.loo_error) > self.tolerance]

    def buildup(self, t_cm: float, quantity: str | None = None, warn: bool = True) -> Any:
        """The fitted build-up factor at a thickness (``InterpolationResult``;
        a UserWarning outside the sweep unless ``warn`` is False)."""
        return self.fit.interpolate(quantity=quantity or self.quantity, warn=warn, t_cm=float(t_cm))

    def report(self) -> str:
        """The fit-quality table (Markdown)."""
        rows = [f"Calibration of {self.quantity}: leave-one-out error of the fitted build-up factor "
                f"(tolerance {100 * self.tolerance:g} %)",
                "| t (cm) | B, Monte Carlo | rel. std. dev. | B, fit of the others | LOO error | |",
                "| --- | --- | --- | --- | --- | --- |"]
        for s in self.samples:
            note = ("over tolerance" if abs(s.loo_error) > self.tolerance else "") + \
                   (" (end of sweep: extrapolated)" if s.end else "")
            rows.append(f"| {s.thickness_cm:g} | {s.buildup:.4g} | {100 * s.rel_std_dev:.2f} % "
                        f"| {s.loo_buildup:.4g} | {100 * s.loo_error:+.1f} % | {note.strip()} |")
        return "\n".join(rows)

    def __str__(self) -> str:
        return self.report()


def _quantity_key(quantity: Any, particle: str) -> tuple[str, str]:
    """(BuildupResult key, dose geometry of the model) of a quantity."""
    if isinstance(quantity, _kc.Quantity):
        kind, geometry = quantity.__reduce__()[1]
        if kind == "dose":
            return f"dose-{geometry}-{particle}", geometry
        if kind == "flux":
            return f"flux-{particle}", "AP"
        raise ValueError(f"calibrate handles the flux and the dose of the source particle, not {quantity!r}")
    if isinstance(quantity, str):
        if quantity == f"flux-{particle}":
            return quantity, "AP"
        m = re.fullmatch(r"dose-([A-Z]+)-(neutron|photon|coupled-photon|total)", quantity)
        kinds = (particle, "coupled-photon", "total") if particle == "neutron" else (particle,)
        if m and m.group(1) in _GEOMETRIES and m.group(2) in kinds:
            return quantity, m.group(1)
        extra = (", 'dose-{geometry}-coupled-photon' or 'dose-{geometry}-total'"
                 if particle == "neutron" else "")
        raise ValueError(f"quantity {quantity!r}: expected 'flux-{particle}', "
                         f"'dose-{{geometry}}-{particle}'{extra} for a {particle} source")
    raise TypeError(f"quantity must be a korvane_core.Quantity or a key such as 'dose-AP-{particle}', "
                    f"not {type(quantity).__name__}")


def fit_calibration(thicknesses_cm: Sequence[float], results: Sequence[Any], quantity: str, *,
                    tolerance: float = CALIBRATION_TOLERANCE, store: str | Path | None = None,
                    warn: bool = True) -> Calibration:
    """Fit stored Monte Carlo build-up results over thickness and report on the fit.

    The second half of :func:`calibrate`, for results at hand (e.g. loaded
    with ``BuildupResult.load`` from a calibration's store): fits
    ``BuildupFit`` over "t_cm" and, for each sample, fits the others and
    compares (leave-one-out). Issues a :class:`CalibrationWarning` naming
    the samples whose leave-one-out error exceeds ``tolerance`` (unless
    ``warn`` is False).

    Args:
        thicknesses_cm: thickness of each result, cm, at least 3, distinct.
        results: ``korvane_core.BuildupResult`` per thickness.
        quantity: the key reported on, e.g. "dose-AP-neutron".
        tolerance: relative leave-one-out error accepted, > 0.
        store: recorded in the returned Calibration (not written).
        warn: issue the warning.

    Raises:
        ValueError: fewer than 3 samples, repeated thicknesses, lengths that
            differ, a bad tolerance, or a quantity some result lacks.
    """
    ts = [float(t) for t in thicknesses_cm]
    results = list(results)
    if len(ts) != len(results):
        raise ValueError(f"{len(ts)} thicknesses but {len(results)} results")
    if len(ts) < 3:
        raise ValueError(f"a calibration needs at least 3 thicknesses (leave-one-out), got {len(ts)}")
    if len(set(ts)) != len(ts):
        raise ValueError(f"thicknesses must be distinct, got {ts}")
    tol = float(tolerance)
    if not (tol > 0.0 and math.isfinite(tol)):
        raise ValueError(f"tolerance must be finite and > 0, got {tolerance!r}")
    order = sorted(range(len(ts)), key=lambda i: ts[i])
    ts = [ts[i] for i in order]
    results = [results[i] for i in order]
    for t, r in zip(ts, results):
        if quantity not in r.buildup:
            raise ValueError(f"the result at {t:g} cm has no build-up factor for {quantity!r} "
                             f"(it has {', '.join(r.buildup) or 'none'})")

    fit = _kc.BuildupFit([{"t_cm": t} for t in ts], results)
    samples = []
    for i, (t, r) in enumerate(zip(ts, results)):
        others = [j for j in range(len(ts)) if j != i]
        partial = _kc.BuildupFit([{"t_cm": ts[j]} for j in others], [results[j] for j in others])
        guess = partial.interpolate(quantity=quantity, warn=False, t_cm=t).value
        b = r.buildup[quantity]
        rel = r.mc_std_dev[quantity] / r.mc[quantity] if r.mc.get(quantity) else math.nan
        samples.append(CalibrationSample(t, b, rel, guess, guess / b - 1.0, i in (0, len(ts) - 1)))
    calibration = Calibration(fit, quantity, results, samples, tol,
                              Path(store) if store is not None else None)
    if warn and calibration.flagged:
        worst = ", ".join(f"{s.thickness_cm:g} cm ({100 * s.loo_error:+.0f} %"
                          f"{', end of sweep' if s.end else ''})" for s in calibration.flagged)
        warnings.warn(f"the {quantity} build-up fit misses left-out samples by more than "
                      f"{100 * tol:g} %: {worst}; add thicknesses there (or more histories) before "
                      "trusting it near them", CalibrationWarning, stacklevel=2)
    return calibration


def calibrate(make_layers: Any, thicknesses: Sequence[float], source: _kc.Source, *,
              quantity: Any, histories: int, batches: int = 10, seed: int = 1,
              threads: int | None = None, store: str | Path | None = None,
              tolerance: float = CALIBRATION_TOLERANCE, max_seconds: float | None = None,
              progress: Any = True, **model_options: Any) -> Calibration:
    """Point kernels calibrated by OpenMC: run a sweep, store it, fit it, report.

    For each thickness t, ``make_layers(t)`` gives the shield and
    :func:`buildup_result` runs OpenMC on it (``histories`` source particles
    in ``batches`` batches, seed ``seed`` + the sample's index) next to the
    point kernel. The results are saved with ``BuildupResult.save`` to
    ``store`` (when given), fitted with ``BuildupFit`` over the axis "t_cm",
    and each sample is checked by leave-one-out (:func:`fit_calibration`): a
    :class:`CalibrationWarning` names those the fit of the others misses by
    more than ``tolerance``, typically the ends of the sweep.

    Use the result as ``calibration.buildup(t_cm)``, the ``buildup``
    argument of ``korvane_core.calculate_dose`` (for the neutron dose as for
    the photon dose) or ``korvane.photon_dose``; ``calibration.fit`` serves
    the other tallied quantity too.

    Args:
        make_layers: callable, thickness in cm -> list of korvane_core.Layer.
        thicknesses: the sweep, cm, at least 3 distinct values.
        source: korvane_core.Source.
        quantity: ``korvane_core.Quantity.dose(geometry)`` or
            ``Quantity.flux()``, or a result key ("dose-AP-neutron",
            "flux-photon"): what the report is about (the dose geometry of the
            runs follows from it). For a neutron source
            "dose-{geometry}-total" (or "-coupled-photon") runs OpenMC with
            ``secondary_photons`` and calibrates the neutron point kernel to
            the neutron + secondary-photon dose.
        histories: source particles per run (split evenly over the batches).
        batches, seed, threads: as for :func:`model` and :func:`run`.
        store: JSON file for the results (``BuildupResult.load`` reads it).
        tolerance: relative leave-one-out error accepted, > 0.
        max_seconds, progress: per run, as for :func:`run`.
        **model_options: further keyword arguments of :func:`model`
            (``substitute_isotopes``, ``cross_sections``, ``backing_cm``,
            ``windows``...). ``windows="auto"`` plans windows for each
            thickness (:func:`plan_windows` for the quantity, then
            :func:`weight_windows` with its default), none where the planner
            finds the shield too thin.

    Returns:
        Calibration (fit, results, leave-one-out report).
    """
    if not callable(make_layers):
        raise TypeError(f"make_layers must be a callable thickness_cm -> layers, "
                        f"not {type(make_layers).__name__}")
    if not isinstance(source, _kc.Source):
        raise TypeError(f"source must be a korvane_core.Source, not {type(source).__name__}")
    key, geometry = _quantity_key(quantity, source.particle)
    if key.endswith(("-coupled-photon", "-total")):
        model_options["secondary_photons"] = True
    ts = [float(t) for t in thicknesses]
    if len(ts) < 3 or len(set(ts)) != len(ts) or not all(t > 0.0 and math.isfinite(t) for t in ts):
        raise ValueError(f"thicknesses must be at least 3 distinct finite values > 0 cm, got {ts}")
    if isinstance(histories, bool) or not isinstance(histories, int) or histories < batches:
        raise ValueError(f"histories must be an int >= batches ({batches}), got {histories!r}")
    particles = -(-histories // batches)
    auto_windows = isinstance(model_options.get("windows"), str)
    if auto_windows and model_options["windows"] != "auto":
        raise ValueError(f"windows must be 'auto', openmc weight windows or None, "
                         f"got {model_options['windows']!r}")
    planned_for = _kc.Quantity.flux() if key.startswith("flux-") else _kc.Quantity.dose(geometry)
    results = []
    for i, t in enumerate(ts):
        layers = make_layers(t)
        if auto_windows:
            plan = plan_windows(layers, source, planned_for)
            # slow neutrons make the capture photons: keep them for a photon quantity
            slow = None if model_options.get("secondary_photons") else "auto"
            model_options["windows"] = weight_windows(plan, slow_ev=slow) if plan is not None else None
        results.append(buildup_result(layers, source, geometry=geometry, particles=particles,
                                      batches=batches, seed=seed + i, threads=threads,
                                      max_seconds=max_seconds, progress=progress, **model_options))
    if store is not None:
        Path(store).parent.mkdir(parents=True, exist_ok=True)
        _kc.BuildupResult.save(results, store)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", CalibrationWarning)
        calibration = fit_calibration(ts, results, key, tolerance=tolerance, store=store)
    for w in caught:
        warnings.warn(w.message, w.category, stacklevel=2)
    return calibration
