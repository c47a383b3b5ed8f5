"""A shielding model: bodies of material, sources in them, doses at any point.

The way a dose flows (one pass; mu and the response coefficients are looked
up once per material and line, never per point):

1. quadrature nodes of every source (:mod:`korvane.geometry.quadrature`);
2. the ray from each node to the detector and its chord in every body, the
   overlap rule applied (:mod:`korvane.geometry.tracing`);
3. the optical thickness per line: chords @ mu[bodies, lines];
4. the build-up factor per node and line;
5. the response coefficient per line, 1/(4 pi r^2), the weights and strengths;
6. the sum, refined until the estimate of the error is below ``rtol``.
"""

from __future__ import annotations

import math
import sys
import time
import warnings
from dataclasses import dataclass, field
from typing import Any, Callable, Iterable, NamedTuple, Optional, Sequence, Union

import numpy as np

import korvane_core
from korvane_core import Layer, Material, Source

from korvane._checks import check_positive_finite
from korvane.attenuation import mu_core, mu_gp
from korvane.buildup import (
    GAS_DENSITY,
    MAX_ENERGY_EV,
    MAX_MFP,
    MIN_ENERGY_EV,
    BuildupRangeError,
    BuildupRangeWarning,
    GPMedium,
    gp_medium,
)
from korvane.dose import DEFAULT_BUILDUP, NEGLIGIBLE_SHARE
from korvane.geometry.quadrature import integrate
from korvane.geometry.shapes import Shape, Slab, as_point
from korvane.geometry.tracing import rays_to, trace
from korvane.materials import material as named_material
from korvane.units import DoseRateMixin
from korvane.responses import check_response, fluence_to_response, response_unit

__all__ = ["Model", "ModelDose", "SourceDose", "LineDose", "Body", "ModelSource"]

BUILDUP_RULES = ("gp", "gp-layered", None)
_GEOMETRIES = ("AP", "PA", "LLAT", "RLAT", "ROT", "ISO")
_FOUR_PI = 4.0 * math.pi


# ------------------------------------------------------------------ physics
#
# Attenuation, build-up and response coefficients per (material, line) come
# from the study layer's physics modules, the same ones photon_dose uses; the
# model only multiplies them into its rays.


def _mu(material: Material, energies: np.ndarray, convention: str) -> np.ndarray:
    """Linear attenuation coefficients (1/cm) of ``material`` at the lines:
    "gp" the G-P standard's convention (coherent scattering left out), "core"
    the module's (as korvane_core.calculate_* use it)."""
    return mu_gp(material, energies) if convention == "gp" else mu_core(material, energies)


_T2 = math.tanh(-2.0)
_INV_1_T2 = 1.0 / (1.0 - _T2)


def _gp_factor(coefficients: tuple[np.ndarray, ...], mfp: np.ndarray) -> np.ndarray:
    """G-P factors at depths ``mfp`` (n, lines), the coefficients fixed per
    line: the G-P form up to 40 mfp, B(40) (x/40)^s beyond (as
    korvane.gp_buildup, in the same operations as photon_dose's; the range
    policy is applied to the integrated doses)."""
    b, c, a, xk, d, b40, slope = coefficients
    x = np.minimum(mfp, MAX_MFP)
    with np.errstate(over="ignore", invalid="ignore", divide="ignore"):
        k = np.power(x, a)
        k *= c
        t = x / xk
        t -= 2.0
        np.tanh(t, out=t)
        t -= _T2
        t *= d * _INV_1_T2
        k += t
        km1 = k - 1.0
        out = np.log(k)
        out *= x
        np.expm1(out, out=out)
        out /= km1
        out *= b - 1.0
        out += 1.0
    near_one = np.abs(km1) < 1e-10
    if near_one.any():
        out = np.where(near_one, 1.0 + (b - 1.0) * x, out)
    zero = x == 0.0
    if zero.any():
        out[zero] = 1.0
    deep = mfp > MAX_MFP
    if deep.any():
        out = np.where(deep, b40 * (np.maximum(mfp, MAX_MFP) / MAX_MFP) ** slope, out)
    return out


# ------------------------------------------------------------ model parts


@dataclass(frozen=True)
class Body:
    """A body of the model: a shape filled with a material (None: void)."""

    shape: Shape
    material: Optional[Material]
    #: index of the source whose region this body is, None for a shield
    source: Optional[int] = None
    name: str = ""
    #: the name the material was given by, if any
    material_name: str = ""


@dataclass(frozen=True)
class ModelSource:
    """A photon source of the model: where, the spectrum and the strength."""

    where: Union[Shape, tuple[float, float, float]]
    source: Source
    strength: float
    material: Optional[Material] = None
    name: str = ""
    #: the name the material was given by, if any
    material_name: str = ""

    @property
    def is_point(self) -> bool:
        return isinstance(self.where, tuple)


class LineDose(NamedTuple):
    """One photon line's share of a source's dose."""

    energy_ev: float
    #: photons of this line per source photon (sums to 1 over a source's lines)
    weight: float
    dose: float
    uncollided_dose: float


class SourceDose(NamedTuple):
    """One source's share of a :class:`ModelDose`."""

    name: str
    dose: float
    uncollided_dose: float
    rel_error: float
    lines: tuple[LineDose, ...]
    #: integrand evaluations (quadrature nodes) used
    nodes: int


@dataclass(frozen=True)
class ModelDose(DoseRateMixin):
    """Dose at one point of a :class:`Model`.

    ``dose`` and ``uncollided_dose`` are in response units (Sv, Gy or R;
    ``unit``) per second for the sources' strengths in photons per second.
    ``rel_error`` is the quadrature's estimate of its relative error (the
    largest of the sources'; a pessimistic figure, see
    :mod:`korvane.geometry.quadrature`).
    """

    point: tuple[float, float, float]
    dose: float
    uncollided_dose: float
    rel_error: float
    sources: tuple[SourceDose, ...]
    response: str = "effective"
    unit: str = "Sv"
    geometry: str = "AP"
    buildup: Optional[str] = "gp"
    #: the G-P medium by name, or "per ray" for the default rule (the last
    #: non-gaseous material each ray crosses); None without build-up
    buildup_medium: Optional[str] = None
    rtol: float = 1e-3

    @property
    def buildup_factor(self) -> float:
        """dose / uncollided_dose (1 when both are 0)."""
        return self.dose / self.uncollided_dose if self.uncollided_dose else 1.0

    def to_dict(self) -> dict[str, Any]:
        """Plain, JSON-serialisable dict."""
        return {
            "point": list(self.point),
            "dose": self.dose,
            "uncollided_dose": self.uncollided_dose,
            "rel_error": self.rel_error,
            "response": self.response,
            "unit": self.unit,
            "geometry": self.geometry,
            "buildup": self.buildup,
            "buildup_medium": self.buildup_medium,
            "rtol": self.rtol,
            "sources": [
                {**s._asdict(), "lines": [ln._asdict() for ln in s.lines]} for s in self.sources
            ],
        }

    def __repr__(self) -> str:
        unit = f"{self.unit}/s"
        head = (
            f"ModelDose(point={self.point}, dose={self.dose:.4e} {unit}, uncollided_dose="
            f"{self.uncollided_dose:.4e} {unit}, rel_error={self.rel_error:.1e}, response={self.response!r}, "
            f"buildup={self.buildup!r}, medium={self.buildup_medium!r})"
        )
        rows = [head]
        for s in self.sources:
            rows.append(f"  {s.name}: dose {s.dose:.4e} {unit}, uncollided {s.uncollided_dose:.4e}, "
                        f"rel_error {s.rel_error:.1e}, {s.nodes} nodes")
        return "\n".join(rows)


# ------------------------------------------------------------------- model


def _material(value: Any, what: str) -> Optional[Material]:
    if value is None or isinstance(value, Material):
        return value
    if isinstance(value, str):
        return named_material(value)
    raise TypeError(f"{what} must be a korvane_core.Material, a material name or None, not {type(value).__name__}")


def _material_name(m: Optional[Material], label: str = "") -> str:
    if m is None:
        return "void"
    if label:
        return f"{label} ({m.density:g} g/cm3)"
    keys = list(m.composition)
    return f"{'-'.join(keys[:4])}{'...' if len(keys) > 4 else ''} ({m.density:g} g/cm3)"


class Model:
    """Bodies of material, photon sources in and among them, doses anywhere.

    Args:
        filler: the material of all space outside the bodies (room air),
            a Material or a compendium name; None for vacuum.

    Overlaps: **where bodies overlap, the body added last fills the overlap**
    (a shield added after a volume source displaces the source's material
    there, though not its emission). A shield of material None is a void: it
    cuts a duct or a cavity out of the bodies added before it.

    The model is a plain object: ``bodies`` and ``sources`` list what was
    added, ``repr`` shows it, ``plot`` draws it, and it pickles.
    """

    def __init__(self, *, filler: Union[Material, str, None] = None) -> None:
        self.filler = _material(filler, "filler")
        self.filler_name = filler if isinstance(filler, str) else ""
        self.bodies: list[Body] = []
        self.sources: list[ModelSource] = []

    # -------------------------------------------------------------- building

    def add_shield(self, shape: Shape, material: Union[Material, str, None], *, name: str = "") -> Body:
        """Add a body of ``material`` (a Material, a compendium name, or None for a void).

        Returns the :class:`Body`.
        """
        if not isinstance(shape, Shape) or not shape.is_body:
            raise ValueError(
                f"a shield must be a Sphere, Box, Cylinder or Slab, not {type(shape).__name__}"
                + (" (lines and areas hold no material)" if isinstance(shape, Shape) else "")
            )
        body = Body(shape, _material(material, "material"), None, name or f"body {len(self.bodies)}",
                    material if isinstance(material, str) else "")
        self.bodies.append(body)
        return body

    def add_source(self, where: Any, source: Any, *, strength: Optional[float] = None,
                   material: Union[Material, str, None] = None, name: str = "") -> ModelSource:
        """Add a photon source.

        Args:
            where: a point (3 numbers, cm), a Segment (line source), a Disk or
                Rectangle (area source), or a Sphere, Box or Cylinder (volume
                source, uniform).
            source: a photon :class:`korvane_core.Source` (line weights
                relative) or an object with ``source`` and ``strength`` (a
                :class:`korvane.NuclideSource`), whose strength is used unless
                ``strength`` is given.
            strength: total photons per second of the whole source (1.0 when
                neither given nor carried by ``source``: doses per source photon).
            material: for a volume source, the material that fills it: it
                attenuates its own photons (self-absorption) and those of
                every other source crossing it; it is a body of the model,
                in the order added.
        """
        core: Any
        if isinstance(source, Source):
            core = source
            s = 1.0 if strength is None else strength
        else:
            core = getattr(source, "source", None)
            if not isinstance(core, Source) or not hasattr(source, "strength"):
                raise TypeError(
                    "source must be a korvane_core.Source or an object with `source` (a korvane_core.Source) "
                    f"and `strength`, not {type(source).__name__}"
                )
            s = float(source.strength) if strength is None else strength
        if core.particle != "photon":
            raise ValueError(f"a model source must emit photons, not {core.particle}s")
        try:
            s = float(s)
        except (TypeError, ValueError):
            raise ValueError(f"strength must be a positive finite number of photons per second, got {s!r}") from None
        check_positive_finite(s, "strength", s, of="photons per second")
        mat = _material(material, "material")
        label = name or f"source {len(self.sources)}"
        if isinstance(where, Shape):
            if isinstance(where, Slab):
                raise ValueError("a Slab is unbounded and cannot be a source region")
            if mat is not None and where.dim != 3:
                raise ValueError(
                    f"material= is for volume sources; a {type(where).__name__} source has no volume to fill"
                )
            src = ModelSource(where, core, s, mat, label, material if isinstance(material, str) else "")
            if mat is not None:
                self.bodies.append(Body(where, mat, len(self.sources), f"{label} material",
                                        material if isinstance(material, str) else ""))
        else:
            p = as_point(where, "source point")
            if mat is not None:
                raise ValueError("material= is for volume sources; a point source has no volume to fill")
            src = ModelSource(tuple(float(x) for x in p), core, s, None, label)  # type: ignore[arg-type]
        self.sources.append(src)
        return src

    def __repr__(self) -> str:
        filler = _material_name(self.filler, self.filler_name) if self.filler is not None else None
        rows = [f"Model(filler={filler})"]
        rows.append(f"  bodies ({len(self.bodies)}, later ones fill overlaps):")
        for b in self.bodies:
            rows.append(f"    {b.name}: {b.shape!r} of {_material_name(b.material, b.material_name)}")
        rows.append(f"  sources ({len(self.sources)}):")
        for src in self.sources:
            lines = src.source.energy
            n = 1 if isinstance(lines, float) else len(lines)
            rows.append(f"    {src.name}: {src.where!r}, {n} lines, {src.strength:g} photons/s"
                        + (f", in {_material_name(src.material, src.material_name)}" if src.material is not None else ""))
        return "\n".join(rows)

    def materials(self) -> list[Material]:
        """The distinct materials of the model (bodies, then the filler)."""
        out: list[Material] = []
        for m in [b.material for b in self.bodies] + [self.filler]:
            if m is not None and not any(m is x or m == x for x in out):
                out.append(m)
        return out

    # ------------------------------------------------------------- doses

    def _prepare(self, response: str, geometry: str, buildup: Any, buildup_medium: Any) -> "_Prepared":
        if not self.sources:
            raise ValueError("the model has no source: add one with add_source")
        if isinstance(buildup, str):
            buildup = buildup.strip().lower()
        if buildup not in BUILDUP_RULES:
            raise ValueError(f"buildup must be one of {list(BUILDUP_RULES)}, got {buildup!r}")
        if buildup != "gp" and buildup_medium is not None:
            raise ValueError(
                f"buildup_medium applies to buildup='gp'; {buildup!r} "
                + ("takes each piece's own medium" if buildup else "has no build-up")
            )
        response = check_response("photon", response)
        if geometry not in _GEOMETRIES:
            raise ValueError(f"invalid geometry {geometry!r}: choose one of {', '.join(_GEOMETRIES)}")
        columns = [b.material for b in self.bodies] + [self.filler]
        return _Prepared(self, columns, response, geometry, buildup, buildup_medium)

    def dose(self, point: Any, *, response: str = "effective", geometry: str = "AP", buildup: Any = DEFAULT_BUILDUP,
             buildup_medium: Union[str, Material, None] = None, rtol: float = 1e-3) -> ModelDose:
        """Dose rate at ``point`` from all sources.

        Args:
            point: the detector, 3 numbers in cm; anywhere but inside a
                volume source or on a point, line or area source.
            response: "effective" (ICRP-116 with ``geometry``, Sv), "H*(10)"
                (Sv), "air kerma" (Gy) or "exposure" (R).
            geometry: irradiation geometry of the effective dose.
            buildup: as for :func:`korvane.photon_dose`, applied along each
                ray with its pieces in order from the source to the detector:
                "gp-layered" (the default: Broder's rule over the media the
                ray crosses, gases joining the piece before them), "gp" (the
                G-P factor of one medium at the ray's optical thickness) or
                None (uncollided).
            buildup_medium: the G-P medium for "gp". Default: for each ray,
                the last non-gaseous material it crosses before the detector
                (the last gas on a ray through gases alone), as photon_dose
                takes the outermost layer of a stack.
            rtol: relative accuracy of the quadrature.
        """
        rtol = _check_rtol(rtol)
        return self._prepare(response, geometry, buildup, buildup_medium).dose(point, rtol)

    def doses(self, points: Any, *, response: str = "effective", geometry: str = "AP", buildup: Any = DEFAULT_BUILDUP,
              buildup_medium: Union[str, Material, None] = None, rtol: float = 1e-3,
              progress: Optional[bool] = None) -> np.ndarray:
        """Dose rates at many points: an array of the points' shape without the last axis.

        ``progress`` None shows a progress bar (tqdm when installed, a line on
        stderr otherwise) once the work is seen to take more than a few
        seconds; True always, False never. :meth:`dose` gives the details
        of one point.
        """
        rtol = _check_rtol(rtol)
        pts = np.asarray(points, dtype=float)
        if pts.ndim == 0 or pts.shape[-1] != 3:
            raise ValueError(f"points must be an array of shape (..., 3), got shape {pts.shape}")
        flat = pts.reshape(-1, 3)
        prepared = self._prepare(response, geometry, buildup, buildup_medium)
        out = np.empty(len(flat))
        bar: Optional[_Progress] = None
        t0 = time.perf_counter()
        for i, p in enumerate(flat):
            out[i] = prepared.dose(p, rtol).dose
            if bar is None and progress is not False and i + 1 < len(flat):
                elapsed = time.perf_counter() - t0
                if progress or elapsed / (i + 1) * len(flat) > 3.0:
                    bar = _Progress(len(flat), i + 1)
            elif bar is not None:
                bar.update(i + 1)
        if bar is not None:
            bar.close()
        return out.reshape(pts.shape[:-1])

    def plot(self, *args: Any, **kwargs: Any) -> Any:
        """A cut through the model; see :func:`korvane.geometry.plot.plot_model`."""
        from korvane.geometry.plot import plot_model

        return plot_model(self, *args, **kwargs)


def _check_rtol(rtol: Any) -> float:
    try:
        r = float(rtol)
    except (TypeError, ValueError):
        raise ValueError(f"rtol must be a number between 1e-10 and 0.5, got {rtol!r}") from None
    if not (1e-10 <= r <= 0.5):
        raise ValueError(f"rtol must be between 1e-10 and 0.5, got {rtol!r}")
    return r


class _Progress:
    def __init__(self, total: int, done: int) -> None:
        try:
            from tqdm import tqdm
        except ImportError:
            tqdm = None
        self._total = total
        self._bar = tqdm(total=total, initial=done, unit="point", desc="doses") if tqdm is not None else None
        self._last = 0.0
        self.update(done)

    def update(self, done: int) -> None:
        if self._bar is not None:
            self._bar.update(done - self._bar.n)
            return
        now = time.perf_counter()
        if now - self._last > 1.0 or done == self._total:
            self._last = now
            sys.stderr.write(f"\rdoses: {done}/{self._total} points")
            sys.stderr.flush()

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()
        else:
            sys.stderr.write("\n")


def _source_lines(src: ModelSource) -> tuple[np.ndarray, np.ndarray]:
    energy = src.source.energy
    if isinstance(energy, float):
        return np.array([energy]), np.array([1.0])
    e = np.array([x for x, _ in energy], dtype=float)
    w = np.array([x for _, x in energy], dtype=float)
    return e, w / w.sum()


class _Prepared:
    """Everything of one (response, geometry, build-up) that does not depend on the detector."""

    def __init__(self, model: Model, columns: list[Optional[Material]], response: str, geometry: str,
                 buildup: Optional[str], buildup_medium: Any) -> None:
        self.model = model
        self.shapes = [b.shape for b in model.bodies]
        self.response = response
        self.geometry = geometry
        self.buildup = buildup
        self.unit = response_unit(response)
        self.columns = columns
        self.has_material = np.array([m is not None for m in columns])
        self.dense = np.array([m is not None and m.density >= GAS_DENSITY for m in columns])
        convention = "core" if buildup is None else "gp"
        # Distinct G-P tables (by identity, as photon_dose merges layers);
        # one per column, -1 for a void.
        self.tables: list[GPMedium] = []
        self.table_index = np.full(len(columns), -1)
        self.fixed_table: Optional[GPMedium] = None
        # (id of a table, id of a source's energies) -> per-line coefficients;
        # the tables and energies live as long as this object
        self._coefficient_cache: dict[tuple[int, int], tuple[np.ndarray, ...]] = {}
        if buildup is not None:
            if buildup_medium is not None:
                self.fixed_table = gp_medium(buildup_medium)
            for j, m in enumerate(columns):
                if m is None:
                    continue
                t = gp_medium(m)
                for i, x in enumerate(self.tables):
                    if x is t:
                        self.table_index[j] = i
                        break
                else:
                    self.tables.append(t)
                    self.table_index[j] = len(self.tables) - 1
        self.per_source = []
        for src in model.sources:
            e, w = _source_lines(src)
            mu = np.zeros((len(columns), len(e)))
            for j, m in enumerate(columns):
                if m is not None:
                    mu[j] = _mu(m, e, convention)
            coef = np.asarray(fluence_to_response("photon", response, e, geometry), dtype=float).reshape(len(e))
            measure = 1.0 if src.is_point else src.where.measure  # type: ignore[union-attr]
            self.per_source.append((e, w, mu, coef * w * src.strength / measure))
        if buildup is None:
            self.medium_label: Optional[str] = None
        elif self.fixed_table is not None:
            self.medium_label = self.fixed_table.name
        elif buildup == "gp-layered":
            self.medium_label = "per ray: " + " | ".join(t.name for t in self.tables) if self.tables else None
        else:
            self.medium_label = "per ray: " + " | ".join(t.name for t in self.tables) if self.tables else None

    def _check_detector(self, point: np.ndarray) -> None:
        for src in self.model.sources:
            if src.is_point:
                if np.array_equal(np.asarray(src.where), point):
                    raise ValueError(f"the detector {tuple(point.tolist())} is on the point source {src.name!r}")
                continue
            shape = src.where
            assert isinstance(shape, Shape)
            scale = float(np.max(np.abs(np.concatenate(shape.bounding_box())))) + 1.0
            if shape.distance_to(point) <= 1e-9 * scale:
                kind = "inside the volume source" if shape.dim == 3 else "on the source"
                raise ValueError(f"the detector {tuple(point.tolist())} is {kind} {src.name!r} ({shape!r})")

    # ---------------------------------------------------------- build-up

    def _coefficients(self, table: GPMedium, energies: np.ndarray) -> tuple[np.ndarray, ...]:
        key = (id(table), id(energies))
        hit = self._coefficient_cache.get(key)
        if hit is None:
            hit = self._coefficient_cache[key] = table.line_coefficients(energies)
        return hit

    def _buildup(self, energies: np.ndarray, tau: np.ndarray, tr: Any, mu: np.ndarray) -> np.ndarray:
        if self.buildup is None:
            return np.ones_like(tau)
        if self.fixed_table is not None:
            return _gp_factor(self._coefficients(self.fixed_table, energies), tau)
        if self.buildup == "gp":
            return self._by_table(energies, tau, self._last_medium(tr))
        return self._layered(energies, tr, mu)

    def _last_medium(self, tr: Any) -> np.ndarray:
        """The column of the last non-gaseous material of each ray (the last
        gas when it crosses gases alone), -1 when it crosses none."""
        if tr.exits is not None:
            n_bodies = tr.exits.shape[1]
            dense = np.where(self.dense[None, :n_bodies], tr.exits, -1.0)
            gas = np.where(self.has_material[None, :n_bodies] & ~self.dense[None, :n_bodies], tr.exits, -1.0)
            filler = tr.chords[:, n_bodies] > 0
            last = np.where(dense.max(axis=1) >= 0, np.argmax(dense, axis=1), -1)
            if self.dense[n_bodies]:  # a dense filler is crossed last when the ray ends in it
                ends_in_filler = filler & (np.max(tr.exits, axis=1) < tr.chords.sum(axis=1) * (1 - 1e-12))
                last = np.where(ends_in_filler | (last < 0) & filler, n_bodies, last)
            elif self.has_material[n_bodies]:
                last_gas = np.where(gas.max(axis=1) >= 0, np.argmax(gas, axis=1), -1)
                last_gas = np.where(filler & (np.max(tr.exits, axis=1) < tr.chords.sum(axis=1) * (1 - 1e-12)),
                                    n_bodies, np.where((last_gas < 0) & filler, n_bodies, last_gas))
                last = np.where(last < 0, last_gas, last)
            else:
                last_gas = np.where(gas.max(axis=1) >= 0, np.argmax(gas, axis=1), -1)
                last = np.where(last < 0, last_gas, last)
            return last
        owners, pieces = tr.owners, tr.pieces
        rows = np.arange(len(owners))
        out = np.full(len(owners), -1)
        for mask in (self.dense, self.has_material):
            usable = mask[owners] & (pieces > 0)
            slot = owners.shape[1] - 1 - np.argmax(usable[:, ::-1], axis=1)
            found = usable.any(axis=1) & (out < 0)
            out = np.where(found, owners[rows, slot], out)
        return out

    def _by_table(self, energies: np.ndarray, tau: np.ndarray, column: np.ndarray) -> np.ndarray:
        out = np.ones_like(tau)
        index = np.where(column >= 0, self.table_index[np.maximum(column, 0)], -1)
        for t in np.unique(index):
            if t < 0:
                continue
            rows = index == t
            out[rows] = _gp_factor(self._coefficients(self.tables[int(t)], energies), tau[rows])
        return out

    def _layered(self, energies: np.ndarray, tr: Any, mu: np.ndarray) -> np.ndarray:
        """Broder's rule along each ray, as photon_dose applies it to a stack:
        the pieces from the source to the detector, neighbours with the same
        G-P coefficients merged, a gas joining the segment before it (at the
        source, the one after it) unless the ray crosses gases alone::

            B = B_N(T_N) + sum over interfaces n [B_n(T_n) - B_n+1(T_n)]

        T_n the optical depth where segment n + 1 begins. Each interface is
        evaluated on the rays that have one there, grouped by the pair of
        media it joins."""
        owners, pieces = tr.owners, tr.pieces
        n, m = owners.shape
        is_mat = self.has_material[owners] & (pieces > 0)
        dense = self.dense[owners]
        any_dense = (is_mat & dense).any(axis=1)
        segment = is_mat & (dense | ~any_dense[:, None])
        tau_pieces = pieces[:, :, None] * mu[owners]  # (n, m, lines)
        depth = np.zeros((n, len(energies)))  # optical depth before the current piece
        out = np.zeros((n, len(energies)))
        current = np.full(n, -1)
        for k in range(m):
            t = self.table_index[owners[:, k]]
            seg = segment[:, k]
            switch = seg & (current >= 0) & (t != current)
            if switch.any():
                rows = np.nonzero(switch)[0]
                pairs = current[rows] * (len(self.tables) + 1) + t[rows]
                present = np.flatnonzero(np.bincount(pairs))
                for pair in present:
                    sub = rows if len(present) == 1 else rows[pairs == pair]
                    before, after = divmod(int(pair), len(self.tables) + 1)
                    at = depth[sub]
                    step = _gp_factor(self._coefficients(self.tables[before], energies), at)
                    step -= _gp_factor(self._coefficients(self.tables[after], energies), at)
                    out[sub] += step
            current = np.where(seg, t, current)
            depth += tau_pieces[:, k]
        last = np.flatnonzero(np.bincount(current + 1)) - 1
        for medium in last:
            ray: Any = slice(None) if len(last) == 1 else current == medium
            if medium < 0:
                out[ray] = 1.0
            else:
                out[ray] += _gp_factor(self._coefficients(self.tables[int(medium)], energies), depth[ray])
        return out

    # ------------------------------------------------------------- doses

    def integrand(self, k: int, det: np.ndarray) -> Callable[[np.ndarray], np.ndarray]:
        """The integrand of source ``k`` at the detector: points (n, 3) to
        (n, 3 lines): the dose of each line, its uncollided dose, and the part
        of its dose carried by rays deeper than 40 mfp, per unit source measure."""
        energies, _, mu, coefw = self.per_source[k]
        need_pieces = self.buildup == "gp-layered"
        scale = coefw / _FOUR_PI

        def f(points: np.ndarray) -> np.ndarray:
            d, r = rays_to(points, det)
            tr = trace(self.shapes, points, d, r, pieces=need_pieces)
            tau = tr.chords @ mu
            kernel = np.exp(-tau) * scale / (r * r)[:, None]
            b = self._buildup(energies, tau, tr, mu)
            dose = kernel * b
            deep = np.where(tau > MAX_MFP, dose, 0.0) if self.buildup is not None else np.zeros_like(dose)
            return np.concatenate([dose, kernel, deep], axis=1)

        return f

    def _check_range(self, lines: tuple[LineDose, ...], dose: float, deep: np.ndarray) -> None:
        """photon_dose's policy: lines outside the G-P energies refused when
        they carry 0.1 % of the dose or more; a warning when the rays deeper
        than 40 mfp of a line carry that much."""
        if self.buildup is None or not dose > 0:
            return
        for line, deep_dose in zip(lines, deep):
            share = line.dose / dose
            e = line.energy_ev
            if share >= NEGLIGIBLE_SHARE and not (MIN_ENERGY_EV * (1 - 1e-12) <= e <= MAX_ENERGY_EV * (1 + 1e-12)):
                raise BuildupRangeError(
                    f"energy {e:g} eV is outside the G-P range (15 keV to 15 MeV), and that line carries "
                    f"{100 * share:.3g} % of the dose; use buildup=None for the uncollided dose"
                )
            if deep_dose / dose >= NEGLIGIBLE_SHARE:
                warnings.warn(
                    f"rays deeper than 40 mfp at {e:g} eV carry {100 * deep_dose / dose:.3g} % of the dose: their "
                    "build-up factor is continued beyond the standard's fits (see korvane.gp_buildup)",
                    BuildupRangeWarning, stacklevel=4,
                )

    def dose(self, point: Any, rtol: float) -> ModelDose:
        det = as_point(point, "detector point")
        self._check_detector(det)
        parts = []
        for k, src in enumerate(self.model.sources):
            energies, weights, _, _ = self.per_source[k]
            nl = len(energies)
            integrand = self.integrand(k, det)
            control = np.concatenate([np.ones(nl), np.zeros(2 * nl)])
            if src.is_point:
                res = integrate(None, integrand, control, rtol, point=np.asarray(src.where))  # type: ignore[arg-type]
            else:
                res = integrate(src.where, integrand, control, rtol)  # type: ignore[arg-type]
            value = res.value
            lines = tuple(
                LineDose(float(e), float(w), float(value[i]), float(value[nl + i]))
                for i, (e, w) in enumerate(zip(energies, weights))
            )
            total = math.fsum(ln.dose for ln in lines)
            if not math.isfinite(total):
                raise ValueError(f"the dose of {src.name!r} came out {total} (lines: {lines})")
            self._check_range(lines, total, value[2 * nl :])
            parts.append(SourceDose(src.name, total, math.fsum(ln.uncollided_dose for ln in lines),
                                    res.rel_error, lines, res.nodes))
        return ModelDose(
            point=(float(det[0]), float(det[1]), float(det[2])),
            dose=math.fsum(p.dose for p in parts),
            uncollided_dose=math.fsum(p.uncollided_dose for p in parts),
            rel_error=max(p.rel_error for p in parts),
            sources=tuple(parts),
            response=self.response,
            unit=self.unit,
            geometry=self.geometry,
            buildup=self.buildup,
            buildup_medium=self.medium_label,
            rtol=rtol,
        )
