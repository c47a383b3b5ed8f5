"""Photon doses with build-up, and the shield thickness that gives a dose.

Both functions take the source as a :class:`korvane_core.Source` or as any
object with the attributes ``source`` (a :class:`korvane_core.Source`) and
``strength`` (particles per second), such as a nuclide source; see
:func:`resolve_source`.
"""

from __future__ import annotations

import math
import warnings
from dataclasses import dataclass, field, fields
from typing import Any, NamedTuple, Optional, Sequence, Union

import korvane_core
from korvane_core import Layer, Material, Source

from korvane._checks import check_positive_finite
from korvane.attenuation import MaterialOptics, material_key, optics
from korvane.buildup import (
    GAS_DENSITY,
    MAX_ENERGY_EV,
    MAX_MFP,
    MIN_ENERGY_EV,
    BuildupRangeError,
    BuildupRangeWarning,
    default_buildup_medium,
    gp_medium,
)
from korvane.materials import material as named_material
from korvane.responses import check_response, fluence_to_response, response_unit
from korvane.units import DoseRateMixin, to_sv_per_s

__all__ = ["PhotonDose", "PhotonLine", "photon_dose", "thickness_for_dose", "resolve_source"]

#: Share of the total dose below which a line outside the G-P range (energy
#: outside 15 keV - 15 MeV, or deeper than 40 mfp) is accepted, its build-up
#: factor continued from the nearest coefficients.
NEGLIGIBLE_SHARE = 1e-3

#: The build-up rule photon_dose and thickness_for_dose use by default.
DEFAULT_BUILDUP = "gp-layered"

_CORE_BUILDUP = (korvane_core.BuildupModel, korvane_core.BuildupResult, korvane_core.InterpolationResult)


def resolve_source(source: Any, strength: float = 1.0) -> tuple[Source, float]:
    """The core source and the strength to apply.

    ``source`` is either a :class:`korvane_core.Source`, scaled by
    ``strength``, or an object with the attributes ``source`` (a
    :class:`korvane_core.Source`) and ``strength`` (particles per second),
    whose strength is applied; ``strength`` must then stay at its default 1.0,
    so that no dose is ever scaled twice.

    Returns:
        (source, strength in particles per second, or 1.0 for per particle).

    Raises:
        TypeError: ``source`` is neither kind.
        ValueError: a strength given twice, or a strength that is not a
            positive finite number.
    """
    strength = float(strength)
    if isinstance(source, Source):
        core, s = source, strength
    else:
        inner = getattr(source, "source", None)
        if not isinstance(inner, Source) or not hasattr(source, "strength"):
            raise TypeError(
                "source must be a korvane_core.Source or an object with attributes `source` "
                f"(a korvane_core.Source) and `strength` (particles per second), not {type(source).__name__}"
            )
        if strength != 1.0:
            raise ValueError(
                f"strength={strength:g} given for a source object that carries its own strength "
                f"({float(source.strength):g} particles/s): the strength comes from the source object; "
                "leave `strength` at 1.0"
            )
        core, s = inner, float(source.strength)
    return core, check_positive_finite(s, "source strength", s)


class PhotonLine(NamedTuple):
    """One photon line of a :class:`PhotonDose`."""

    energy_ev: float
    #: normalised weight of the line in the source (sums to 1 over the lines)
    weight: float
    #: optical thickness of the whole stack at this energy (mean free paths):
    #: without coherent scattering with G-P build-up (the standard's
    #: convention), the module's own otherwise
    optical_thickness: float
    #: build-up factor; NaN for a line whose uncollided dose underflows to 0
    #: (no factor was needed)
    buildup_factor: float
    #: this line's share of :attr:`PhotonDose.dose` (response units, times the strength)
    dose: float


@dataclass(frozen=True)
class PhotonDose(DoseRateMixin):
    """Photon dose at the detector, with its build-up, line by line.

    ``dose`` and ``uncollided_dose`` are in the response's unit (Sv for
    "effective" and "H*(10)", Gy for "air kerma", R for "exposure") per
    source particle times ``strength``: per second for a strength in photons
    per second.
    """

    dose: float
    uncollided_dose: float
    lines: tuple[PhotonLine, ...]
    strength: float = 1.0
    geometry: str = "AP"
    #: "gp", "gp-layered", None, or the repr of a korvane_core build-up object
    buildup: Optional[str] = "gp"
    #: the medium (or, for "gp-layered", the media source side first, joined
    #: by " | ") whose G-P coefficients were used, None without G-P
    buildup_medium: Optional[str] = None
    #: source-to-detector distance, cm
    distance_cm: float = field(default=0.0)
    #: "effective", "H*(10)", "air kerma" or "exposure"
    response: str = "effective"

    @classmethod
    def _make(cls, *values: Any) -> "PhotonDose":
        """An instance from all the fields in order, without the frozen
        dataclass's per-field checks (photon_dose's hot path)."""
        obj = object.__new__(cls)
        obj.__dict__.update(zip(_PHOTON_DOSE_FIELDS, values))
        return obj

    @classmethod
    def _fast(
        cls, dose: float, uncollided: float, lines: tuple, strength: float, geometry: str, buildup: Any,
        medium: Any, distance: float, response: str,
    ) -> "PhotonDose":
        obj = object.__new__(cls)
        d = obj.__dict__
        d["dose"] = dose
        d["uncollided_dose"] = uncollided
        d["lines"] = lines
        d["strength"] = strength
        d["geometry"] = geometry
        d["buildup"] = buildup
        d["buildup_medium"] = medium
        d["distance_cm"] = distance
        d["response"] = response
        return obj

    @property
    def buildup_factor(self) -> float:
        """Overall build-up: dose / uncollided_dose (1 when both are 0)."""
        return self.dose / self.uncollided_dose if self.uncollided_dose else 1.0

    @property
    def unit(self) -> str:
        """Unit of :attr:`dose`: the response's unit, per second with a strength."""
        base = response_unit(self.response)
        return base if self.strength == 1.0 else f"{base}/s"

    def to_dict(self) -> dict[str, Any]:
        """Plain dict (JSON-serialisable) with the lines as a list of dicts
        (a NaN build-up factor as None)."""
        lines = []
        for line in self.lines:
            d = line._asdict()
            if d["buildup_factor"] != d["buildup_factor"]:
                d["buildup_factor"] = None
            lines.append(d)
        return {
            "dose": self.dose,
            "uncollided_dose": self.uncollided_dose,
            "unit": self.unit,
            "response": self.response,
            "strength": self.strength,
            "geometry": self.geometry,
            "buildup": self.buildup,
            "buildup_medium": self.buildup_medium,
            "distance_cm": self.distance_cm,
            "lines": lines,
        }

    def __repr__(self) -> str:
        # Without a strength the doses are per source photon; with one, per second.
        unit = self.unit
        head = (
            f"PhotonDose(dose={self.dose:.4e} {unit}, uncollided_dose={self.uncollided_dose:.4e} {unit}, "
            f"response={self.response!r}, buildup={self.buildup!r}, medium={self.buildup_medium!r}, "
            f"geometry={self.geometry!r}, distance_cm={self.distance_cm:g}, strength={self.strength:g}, "
            f"{len(self.lines)} lines)"
        )
        rows = [f"  {'energy_eV':>12} {'weight':>10} {'mfp':>9} {'B':>9} {'dose_' + unit:>11}"]
        for ln in self.lines:
            b = "-" if ln.buildup_factor != ln.buildup_factor else f"{ln.buildup_factor:9.4g}"
            rows.append(
                f"  {ln.energy_ev:12.6g} {ln.weight:10.4g} {ln.optical_thickness:9.4g} {b:>9} {ln.dose:11.4e}"
            )
        return "\n".join([head, *rows])


_PHOTON_DOSE_FIELDS = tuple(f.name for f in fields(PhotonDose))

# ------------------------------------------------------------------- helpers


def _as_layers(layers: Union[Layer, Sequence[Layer]], name: str = "layers") -> list[Layer]:
    if isinstance(layers, Layer):
        return [layers]
    if isinstance(layers, (str, bytes)) or not hasattr(layers, "__iter__"):
        raise TypeError(f"{name} must be a sequence of korvane_core.Layer")
    out = list(layers)
    for x in out:
        if not isinstance(x, Layer):
            raise TypeError(f"{name} must hold korvane_core.Layer objects, not {type(x).__name__}")
    return out


def _gap(thicknesses: Sequence[float], distance_cm: Any) -> Optional[float]:
    """The thickness of the void out to the detector at distance_cm beyond
    layers of these thicknesses, or None when the detector is on the shield."""
    distance = check_positive_finite(float(distance_cm), "distance_cm", distance_cm)
    outer = sum(thicknesses)
    if distance < outer * (1 - 1e-12):
        raise ValueError(f"distance_cm={distance:g} is inside the shield, whose outer radius is {outer:g} cm")
    gap = distance - outer
    return gap if gap > outer * 1e-12 else None


def _with_distance(layers: list[Layer], distance_cm: Optional[float]) -> list[Layer]:
    """The stack with a void layer out to the detector at distance_cm."""
    if distance_cm is None:
        return layers
    gap = _gap([layer.thickness for layer in layers], distance_cm)
    return layers if gap is None else [*layers, Layer(gap)]


def _dose(r: korvane_core.CalcResult, strength: float) -> float:
    """The dose of a dose calculation's result, scaled by the strength."""
    d = r.scale(strength).dose if strength != 1.0 else r.dose
    assert d is not None  # a dose calculation always carries one
    return d


def _lines(source: Source) -> list[tuple[float, float]]:
    energy = source.energy
    if isinstance(energy, float):
        return [(energy, 1.0)]
    total = math.fsum(w for _, w in energy)
    if not total > 0:
        raise ValueError("invalid energy: 0 eV (must be > 0)")
    return [(e, w / total) for e, w in energy]


def _default_medium(layers: list[Layer]) -> Optional[Material]:
    """The outermost material that is not a gas (see
    :func:`korvane.buildup.default_buildup_medium`); in a stack of gases
    alone, the outermost gas."""
    medium = default_buildup_medium([layer.material for layer in layers])
    if medium is None:
        for layer in reversed(layers):
            if layer.has_material:
                return layer.material
    return medium


_RESPONSE_COEFFS: dict[tuple[str, float], float] = {}


def _response_coefficient(response: str, energy_ev: float) -> float:
    """Response per unit fluence (unit cm^2) of a photon line, cached."""
    key = (response, energy_ev)
    hit = _RESPONSE_COEFFS.get(key)
    if hit is None:
        if len(_RESPONSE_COEFFS) > 100_000:
            _RESPONSE_COEFFS.clear()
        hit = _RESPONSE_COEFFS[key] = float(fluence_to_response("photon", response, energy_ev))
    return hit


_RESPONSE_NAMES: dict[str, str] = {}


def _check_photon_response(response: Any) -> str:
    hit = _RESPONSE_NAMES.get(response) if isinstance(response, str) else None
    if hit is None:
        hit = check_response("photon", response)
        if isinstance(response, str):
            _RESPONSE_NAMES[response] = hit
    return hit


_GP_RULES = ("gp", "gp-layered")


_GEOMETRIES = ("AP", "PA", "LLAT", "RLAT", "ROT", "ISO")
_COEFFS: dict[tuple[str, str], dict[float, float]] = {}


def _coefficients(response: str, geometry: str) -> dict[float, float]:
    """Energy -> response per fluence (unit cm^2) of photons, filled on demand."""
    hit = _COEFFS.get((response, geometry))
    if hit is None:
        if geometry not in _GEOMETRIES:
            raise ValueError(f"invalid geometry {geometry!r}: choose one of {', '.join(_GEOMETRIES)}")
        hit = _COEFFS[(response, geometry)] = {}
    return hit


def _coefficient(coeffs: dict[float, float], response: str, geometry: str, energy_ev: float) -> float:
    if len(coeffs) > 100_000:
        coeffs.clear()
    c = coeffs[energy_ev] = float(fluence_to_response("photon", response, energy_ev, geometry))
    return c


def _layered_segments(
    mats: list[tuple[float, MaterialOptics]],
) -> list[tuple[Any, list[tuple[float, MaterialOptics]]]]:
    """The layers of the layered rule, source side first: (G-P table, its
    material layers). Neighbours with the same coefficients merge; a gas
    joins the segment before it (at the source, the one after it), unless
    the stack holds nothing but gases."""
    all_gas = all(o.density < GAS_DENSITY for _, o in mats)
    segments: list[tuple[Any, list[tuple[float, MaterialOptics]]]] = []
    leading: list[tuple[float, MaterialOptics]] = []
    for t, o in mats:
        if o.density < GAS_DENSITY and not all_gas:
            if segments:
                segments[-1][1].append((t, o))
            else:
                leading.append((t, o))
            continue
        table = o.gp_medium
        if segments and segments[-1][0] is table:
            segments[-1][1].append((t, o))
        else:
            segments.append((table, leading + [(t, o)]))
            leading = []
    return segments


def _range_limit(energy_ev: float, tau: float) -> tuple[str, bool]:
    """The G-P range limit a line crosses ("" if none) and whether it is
    only the depth (continued) rather than the energy (refused)."""
    if energy_ev < MIN_ENERGY_EV * (1 - 1e-12):
        return f"energy {energy_ev:g} eV is below the G-P range (15 keV)", False
    if energy_ev > MAX_ENERGY_EV * (1 + 1e-12):
        return f"energy {energy_ev:g} eV is above the G-P range (15 MeV)", False
    if tau > MAX_MFP:
        return f"depth {tau:.4g} mfp at {energy_ev:g} eV is beyond the G-P range (40 mfp)", True
    return "", False


def photon_dose(
    layers: Union[Layer, Sequence[Layer]],
    source: Any,
    *,
    distance_cm: Optional[float] = None,
    geometry: str = "AP",
    response: str = "effective",
    buildup: Any = DEFAULT_BUILDUP,
    buildup_medium: Union[str, Material, None] = None,
    strength: float = 1.0,
) -> PhotonDose:
    """Photon dose of a point source inside spherical shells, with build-up.

    Each source line gets its own optical thickness and its own build-up
    factor. With G-P build-up both the exponential attenuation and the depth
    in mean free paths leave coherent scattering out, the convention in
    which ANSI/ANS-6.4.3 defines its factors (the module's own attenuation
    keeps half of it; see :mod:`korvane.attenuation`): the uncollided dose
    is the module's times exp(+ half the coherent optical thickness).

    Args:
        layers: the shells from the source outward (korvane_core.Layer).
        source: a photon :class:`korvane_core.Source` (one energy or a
            spectrum of (energy_eV, weight) lines), or an object with
            ``source`` and ``strength`` attributes (see :func:`resolve_source`).
        distance_cm: source-to-detector distance in cm; the part beyond the
            shield is added as a void layer. None puts the detector on the
            shield's outer surface.
        geometry: irradiation geometry of the "effective" response, "AP",
            "PA", "RLAT", "LLAT", "ROT" or "ISO".
        response: what the dose is reported as: "effective" (ICRP 116 for
            ``geometry``, Sv; the module's own), "H*(10)" (ambient dose
            equivalent, ICRP 74, Sv), "air kerma" (Gy) or "exposure" (R);
            see :mod:`korvane.responses`. Each line's uncollided fluence
            times the response per fluence times its build-up factor.
        buildup: "gp-layered" (the default): the G-P factors of each
            layer's medium combined along the path by Broder's rule (see
            :func:`korvane.layered_buildup`; a single medium gives that
            medium's factor). "gp": the factor of one medium,
            ``buildup_medium``, at each line's optical thickness of the whole
            stack. None: the uncollided dose (exactly
            korvane_core.calculate_dose for "effective"). Or a korvane_core
            BuildupModel, BuildupResult or InterpolationResult, applied as
            korvane_core.calculate_dose applies it.
        buildup_medium: for "gp", the medium whose coefficients are used: a
            G-P medium name ("water", "lead", ...), a compendium name or a
            Material (see :func:`korvane.gp_medium`). Default: the material
            of the outermost layer that is not a gas (density 0.01 g/cm³ or
            more; air beyond a shield never decides the factor), or in a
            stack of gases alone the outermost gas. Ignored by "gp-layered",
            where each layer is its own medium (gases join the layer before
            them).
        strength: source strength (photons per second) multiplied into the
            doses; must stay 1.0 when the source object carries its own.

    Returns:
        A :class:`PhotonDose` naming the response, the build-up rule and
        the medium. Lines below 15 keV or above 15 MeV are accepted when
        their share of the dose is below 0.1 % (their factor taken at the
        nearest end of the range); a larger share raises
        :class:`korvane.BuildupRangeError`. Lines deeper than 40 mfp get the
        bounded continuation of :func:`korvane.gp_buildup`, with a
        :class:`korvane.BuildupRangeWarning` when they carry 0.1 % of the
        dose or more.

    Raises:
        ValueError: a neutron source, no layers and no distance, a core
            calculation error, an unknown response or build-up rule, a line
            outside the G-P energy range that matters, a strength given twice.
        TypeError: wrong argument types.
    """
    if type(source) is Source and type(strength) is float and strength == 1.0:
        core_source, s = source, 1.0
    else:
        core_source, s = resolve_source(source, strength)
    if core_source.particle != "photon":
        raise ValueError(
            "photon_dose needs a photon source; for neutrons use korvane_core.calculate_secondary_photon_dose "
            "or korvane.thickness_for_dose"
        )
    resp = _RESPONSE_NAMES.get(response) if type(response) is str else None
    if resp is None:
        resp = _check_photon_response(response)
    if type(buildup) is not str and (buildup is None or not isinstance(buildup, str)):
        if buildup is not None and not isinstance(buildup, _CORE_BUILDUP):
            raise ValueError(
                f"buildup must be one of {_GP_RULES}, None, or a korvane_core BuildupModel, BuildupResult or "
                f"InterpolationResult, got {buildup!r}"
            )
        stack = _with_distance(_as_layers(layers), distance_cm)
        if not stack:
            raise ValueError(_NO_LAYERS)
        return _core_photon_dose(stack, core_source, s, geometry, resp, buildup)
    if buildup not in _GP_RULES:
        raise ValueError(
            f"buildup must be one of {_GP_RULES}, None, or a korvane_core BuildupModel, BuildupResult or "
            f"InterpolationResult, got {buildup!r}"
        )
    plan = _plan(layers, distance_cm, buildup, buildup_medium)
    coeffs = _COEFFS.get((resp, geometry)) or _coefficients(resp, geometry)

    energy_or_lines = core_source.energy
    spectrum: Sequence[tuple[float, float]]
    if isinstance(energy_or_lines, float):
        spectrum = ((energy_or_lines, 1.0),)
        total_weight = 1.0
        per_fluence = s * plan.inv_area
    else:
        spectrum = energy_or_lines
        total_weight = math.fsum([w for _, w in spectrum])
        if not total_weight > 0:
            raise ValueError("invalid energy: 0 eV (must be > 0)")
        per_fluence = s * plan.inv_area / total_weight
    lines: list[PhotonLine] = []
    outside: Optional[list[tuple[int, str, bool]]] = None
    unc_total = 0.0
    per_energy = plan.per_energy
    for energy, w in spectrum:
        hit = per_energy.get(energy)
        if hit is None:
            hit = _plan_line(plan, energy)
        tau, attenuation, b, limit = hit
        c = coeffs.get(energy)
        if c is None:
            c = _coefficient(coeffs, resp, geometry, energy)
        unc = w * per_fluence * attenuation * c
        unc_total += unc
        if unc == 0.0:
            lines.append(_new_line(PhotonLine, (energy, w / total_weight, tau, math.nan, 0.0)))
            continue
        if limit is not None:
            outside = outside or []
            outside.append((len(lines), limit[0], limit[1]))
        lines.append(_new_line(PhotonLine, (energy, w / total_weight, tau, b, unc * b)))

    dose = lines[0].dose if len(lines) == 1 else math.fsum([line.dose for line in lines])
    if dose != dose:
        raise ValueError(f"the G-P dose came out NaN (lines: {lines})")
    if outside:
        _check_outside(lines, outside, dose)
    return PhotonDose._fast(dose, unc_total, tuple(lines), s, geometry, buildup, plan.medium_label, plan.distance, resp)


_new_line = tuple.__new__

_NO_LAYERS = (
    "photon_dose needs at least one layer or a distance_cm: with neither, the detector sits on the "
    "source and the dose is infinite"
)


class _Plan(NamedTuple):
    """What a G-P dose needs of a stack, whatever the source."""

    layers: tuple[Any, ...]  # the caller's layers, kept alive (their ids are the cache key)
    medium: Any
    distance: float
    inv_area: float  # 1 / (4 pi R^2)
    mats: list[tuple[float, dict[float, tuple[float, float]], MaterialOptics]]  # thickness, mu cache, optics
    table: Any  # one G-P table, or None
    segments: list[tuple[Any, list[tuple[float, MaterialOptics]]]]  # the layered rule's, or []
    medium_label: Optional[str]
    #: energy -> (tau, exp(-tau), B, (range limit, deep) or None), filled on demand
    per_energy: dict[float, tuple[float, float, float, Optional[tuple[str, bool]]]]


_PLANS: dict[tuple[Any, ...], _Plan] = {}
_PLANS_BY_VALUE: dict[tuple[Any, ...], _Plan] = {}


class _Shape(NamedTuple):
    """What a G-P dose needs of a stack's materials, whatever the thicknesses."""

    medium: Any  # the caller's buildup_medium, kept alive (its id may be part of the key)
    #: (index of the layer, its mu cache, its optics) of each material layer
    entries: tuple[tuple[int, dict[float, tuple[float, float]], MaterialOptics], ...]
    table: Any  # one G-P table, or None
    #: the layered rule's segments as (G-P table, indices into the material layers), or []
    segments: list[tuple[Any, list[int]]]
    label: Optional[str]


_SHAPES: dict[tuple[Any, ...], _Shape] = {}


def _medium_key(medium: Any) -> Any:
    """A hashable value for a buildup_medium: a name or a material by value,
    anything else (None, a GPMedium, a wrong type) by identity."""
    if type(medium) is str:
        return medium
    if isinstance(medium, Material):
        return ("material", material_key(medium))
    return ("id", id(medium))


def _plan(layers: Any, distance_cm: Optional[float], rule: str, buildup_medium: Any) -> _Plan:
    """The stack's plan, cached by the identity of the layer objects (kept
    alive by the plan) and the other arguments, and by the values of the
    layers (thickness and material), so that a stack built anew each call
    (a thickness sweep) still finds the plan of an equal one. The
    materials' optics, G-P tables and segments come from a cache keyed by
    the materials' values alone."""
    # The plan keeps the layers and the medium alive, so no other object can
    # take their ids while it is cached: equal keys mean the same objects.
    seq = layers if type(layers) in (list, tuple) else None
    if seq is not None:
        n = len(seq)
        if n == 1:
            key: tuple[Any, ...] = (rule, distance_cm, id(buildup_medium), id(seq[0]))
        elif n == 2:
            key = (rule, distance_cm, id(buildup_medium), id(seq[0]), id(seq[1]))
        else:
            key = (rule, distance_cm, id(buildup_medium), *map(id, seq))
        hit = _PLANS.get(key)
        if hit is not None:
            return hit
    user = seq if seq is not None else _as_layers(layers)
    thicknesses = []
    materials = []
    mkeys = []
    for layer in user:
        if type(layer) is not Layer and not isinstance(layer, Layer):
            _as_layers(layers)  # raises the TypeError naming what it holds
        thicknesses.append(layer.thickness)
        m = layer.material
        materials.append(m)
        mkeys.append(None if m is None else material_key(m))
    medium_key = None if buildup_medium is None else _medium_key(buildup_medium)
    value_key = (rule, distance_cm, medium_key, *thicknesses, *mkeys)
    plan = _PLANS_BY_VALUE.get(value_key)
    if plan is not None:
        return plan

    if distance_cm is not None:
        gap = _gap(thicknesses, distance_cm)
        if gap is not None:
            thicknesses.append(Layer(gap).thickness)  # as the void layer holds it
    if not thicknesses:
        raise ValueError(_NO_LAYERS)
    distance = math.fsum(thicknesses)
    if not distance > 0:
        raise ValueError(f"the layers add up to {distance:g} cm: the detector would sit on the source")

    shape_key = (rule, medium_key, *mkeys)
    shape = _SHAPES.get(shape_key)
    if shape is None:
        shape = _shape(rule, buildup_medium, materials, mkeys)
        if len(_SHAPES) > 4096:
            _SHAPES.clear()
        _SHAPES[shape_key] = shape
    mats = [(thicknesses[i], mu, o) for i, mu, o in shape.entries]
    segments = [(table, [mats[i][::2] for i in indices]) for table, indices in shape.segments] if shape.segments else []
    plan = _new_plan(_Plan, (tuple(user), buildup_medium, distance, 1.0 / (4.0 * math.pi * distance * distance),
                             mats, shape.table, segments, shape.label, {}))
    if len(_PLANS_BY_VALUE) > 4096:
        _PLANS_BY_VALUE.clear()
    _PLANS_BY_VALUE[value_key] = plan
    if seq is not None:
        if len(_PLANS) > 4096:
            _PLANS.clear()
        _PLANS[key] = plan
    return plan


def _shape(rule: str, buildup_medium: Any, materials: list[Optional[Material]], mkeys: list[Any]) -> _Shape:
    """The optics, G-P table or layered segments and label of a stack's materials."""
    ops = tuple(None if m is None else optics(m, k) for m, k in zip(materials, mkeys))
    table = None
    segments: list[tuple[Any, list[int]]] = []
    if rule == "gp-layered":
        if buildup_medium is not None:
            raise ValueError('buildup_medium applies to buildup="gp"; "gp-layered" takes each layer\'s own medium')
        # grouped over the material layers' indices in place of their thicknesses
        layered = _layered_segments([(i, o) for i, o in enumerate(o for o in ops if o is not None)])
        segments = [(seg_table, [int(i) for i, _ in seg]) for seg_table, seg in layered]
        if len(segments) == 1:
            table, segments = segments[0][0], []
    elif buildup_medium is not None:
        table = gp_medium(buildup_medium)
    else:
        medium = default_buildup_medium(materials)
        if medium is None:
            medium = next((m for m in reversed(materials) if m is not None), None)
        table = optics(medium).gp_medium if medium is not None else None
    if segments:
        label: Optional[str] = " | ".join(seg[0].name for seg in segments)
    else:
        label = table.name if table is not None else None
    entries = tuple((i, o._mu, o) for i, o in enumerate(ops) if o is not None)
    return _Shape(buildup_medium, entries, table, segments, label)


_new_plan = tuple.__new__


def _plan_line(plan: _Plan, energy: float) -> tuple[float, float, float, Optional[tuple[str, bool]]]:
    """A line's optical thickness (the standard's convention), attenuation,
    build-up factor and range limit through a plan's stack, cached in it."""
    tau = 0.0
    for t, mus, o in plan.mats:
        mu = mus.get(energy) or o.mu(energy)
        tau += t * mu[1]
    table, segments = plan.table, plan.segments
    if segments:
        b = _broder_line(segments, energy, tau)
    elif table is None or tau == 0.0:
        b = 1.0
    else:
        b = table.factor(energy, tau)
    limit = None
    if tau > 0.0 and (table is not None or segments) and (tau > MAX_MFP or not MIN_ENERGY_EV <= energy <= MAX_ENERGY_EV):
        text, deep = _range_limit(energy, tau)
        if text:
            limit = (text, deep)
    hit = (tau, math.exp(-tau), b, limit)
    if len(plan.per_energy) > 10_000:
        plan.per_energy.clear()
    plan.per_energy[energy] = hit
    return hit


def _broder_line(segments: list[tuple[Any, list[tuple[float, MaterialOptics]]]], energy: float, tau: float) -> float:
    """Broder's layered factor of one line: B_N(T_N) + sum_n [B_n(T_n) - B_n+1(T_n)]."""
    cum = 0.0
    b = 0.0
    prev_table = None
    for seg_table, seg_layers in segments:
        for t, o in seg_layers:
            cum += t * (o._mu.get(energy) or o.mu(energy))[1]
        if prev_table is not None:
            b += prev_table.factor(energy, prev_cum) - seg_table.factor(energy, prev_cum)
        prev_table, prev_cum = seg_table, cum
    assert prev_table is not None
    return b + prev_table.factor(energy, tau)


def _check_outside(lines: list[PhotonLine], outside: list[tuple[int, str, bool]], dose: float) -> None:
    """Refuse lines outside the standard's energies, warn for lines beyond
    40 mfp, when they carry 0.1 % of the dose or more."""
    for index, limit, deep in outside:
        line_dose = lines[index].dose
        share = 0.0 if line_dose == 0.0 else (line_dose / dose if math.isfinite(dose) and dose else math.inf)
        if share < NEGLIGIBLE_SHARE:
            continue
        if not deep:
            raise BuildupRangeError(
                f"{limit}, and that line carries {100 * share:.3g} % of the dose; "
                "use buildup=None for the uncollided dose or a korvane_core build-up model"
            )
        warnings.warn(
            f"{limit}: its build-up factor is continued beyond the standard's fits (see korvane.gp_buildup), "
            f"and that line carries {100 * share:.3g} % of the dose",
            BuildupRangeWarning,
            stacklevel=3,
        )


def _core_photon_dose(
    stack: list[Layer], core_source: Source, s: float, geometry: str, resp: str, core_buildup: Any
) -> PhotonDose:
    """Without G-P: the uncollided dose, or a korvane_core build-up object,
    exactly as the module computes them (for the "effective" response)."""
    total = korvane_core.calculate_dose(stack, core_source, geometry, core_buildup)
    uncollided = total if core_buildup is None else korvane_core.calculate_dose(stack, core_source, geometry)
    lines: list[PhotonLine] = []
    unc_parts: list[float] = []
    for energy, weight in _lines(core_source):
        r = korvane_core.calculate_dose(stack, Source("photon", energy), geometry, core_buildup)
        b = r.buildup_factor
        if resp == "effective":
            line_dose = _dose(r, 1.0) * weight * s
        else:
            unc_flux = r.flux / b if core_buildup is not None and b else r.flux
            line_dose = unc_flux * b * _response_coefficient(resp, energy) * weight * s
            unc_parts.append(unc_flux * _response_coefficient(resp, energy) * weight * s)
        lines.append(PhotonLine(energy, weight, r.optical_thickness, b, line_dose))
    if resp == "effective":
        dose, unc = _dose(total, s), _dose(uncollided, s)
    else:
        dose, unc = math.fsum(ln.dose for ln in lines), math.fsum(unc_parts)
    label = None if core_buildup is None else repr(core_buildup)
    distance = sum(layer.thickness for layer in stack)
    return PhotonDose(dose, unc, tuple(lines), s, geometry, label, None, distance, resp)


# ------------------------------------------------------------ thickness solver


def _brent(f, a: float, b: float, fa: float, fb: float, rtol: float) -> float:
    """Root of f in [a, b] (fa, fb of opposite signs) by Brent's method,
    to a relative tolerance rtol in the abscissa."""
    if fa == 0.0:
        return a
    if fb == 0.0:
        return b
    c, fc = a, fa
    d = e = b - a
    for _ in range(200):
        if (fb > 0) == (fc > 0):
            c, fc = a, fa
            d = e = b - a
        if abs(fc) < abs(fb):
            a, b, c = b, c, b
            fa, fb, fc = fb, fc, fb
        tol = 2.0 * 2.2e-16 * abs(b) + 0.5 * rtol * abs(b)
        m = 0.5 * (c - b)
        if abs(m) <= tol or fb == 0.0:
            return b
        if abs(e) >= tol and abs(fa) > abs(fb) and math.isfinite(fa) and math.isfinite(fc):
            s = fb / fa
            if a == c:
                p, q = 2.0 * m * s, 1.0 - s
            else:
                q, r = fa / fc, fb / fc
                p = s * (2.0 * m * q * (q - r) - (b - a) * (r - 1.0))
                q = (q - 1.0) * (r - 1.0) * (s - 1.0)
            if p > 0:
                q = -q
            p = abs(p)
            if 2.0 * p < min(3.0 * m * q - abs(tol * q), abs(e * q)):
                e, d = d, p / q
            else:
                d = e = m
        else:
            d = e = m
        a, fa = b, fb
        b += d if abs(d) > tol else math.copysign(tol, m)
        fb = f(b)
        if fb != fb:
            raise ValueError(f"the dose at a layer thickness of {b:.6g} cm came out NaN")
        if not math.isfinite(fb):
            fb = -math.inf if fb < 0 else math.inf
    return b


def thickness_for_dose(
    material: Union[str, Material],
    source: Any,
    target_dose: float,
    *,
    inner: Sequence[Layer] = (),
    outer: Sequence[Layer] = (),
    distance_cm: Optional[float] = None,
    geometry: str = "AP",
    response: str = "effective",
    buildup: Any = DEFAULT_BUILDUP,
    strength: float = 1.0,
) -> float:
    """Thickness (cm) of one layer of ``material`` at which the dose equals
    ``target_dose``.

    The layer sits between the fixed ``inner`` and ``outer`` layers. Photon
    sources are computed as :func:`photon_dose` computes them; with
    ``buildup="gp"`` the medium is the same for every thickness tried (the
    outermost non-gas material of ``outer``, else the solved layer's), so
    that the dose is continuous in the thickness; "gp-layered" is continuous
    by construction. Neutron sources are computed by
    :func:`korvane.neutron_dose`: the neutron, the secondary-photon and (for a
    :func:`korvane.neutron_source` with photons) the source-photon dose, with
    ``buildup`` applied to the neutrons when it is a korvane_core build-up
    object ("gp" means none for neutrons).

    The thickness is bracketed from 0 upward, then found by Brent's method to
    a relative 1e-6.

    Args:
        material: the layer's material, or a compendium name for
            :func:`korvane.material`.
        source: a :class:`korvane_core.Source`, or an object with ``source``
            and ``strength`` (see :func:`resolve_source`).
        target_dose: dose in the response's unit (Sv, Gy or R) per source
            particle times the strength (per second for a strength in
            particles per second), or a dose rate with its unit such as
            ``(2.5, "uSv/h")``.
        inner: fixed layers between the source and the layer.
        outer: fixed layers outside the layer.
        distance_cm: fixed source-to-detector distance (cm); the layer cannot
            grow beyond it. None puts the detector on the outer surface.
        geometry: dose geometry.
        response: as for :func:`photon_dose`; neutrons have "effective" and
            "H*(10)" (see :func:`korvane.neutron_dose`).
        buildup: as for :func:`photon_dose`.
        strength: source strength multiplied into the doses (1.0 when the
            source object carries its own).

    Returns:
        The thickness in cm (0.0 when the fixed layers alone give exactly the target).

    Raises:
        ValueError: an unreachable target (the message gives the dose range
            covered), a target that is not a positive number, a dose that
            comes out NaN, or any error of the dose calculation.
    """
    mat = named_material(material) if isinstance(material, str) else material
    if not isinstance(mat, Material):
        raise TypeError(f"material must be a korvane_core.Material or a material name, not {type(mat).__name__}")
    core_source, s = resolve_source(source, strength)
    if core_source.particle == "photon":
        resp = _check_photon_response(response)
    else:
        resp = check_response("neutron", response)
        if buildup is not None and not isinstance(buildup, _CORE_BUILDUP) and buildup not in _GP_RULES:
            raise ValueError(f"buildup must be one of {_GP_RULES}, None, or a korvane_core build-up object, got {buildup!r}")
    try:
        target = to_sv_per_s(target_dose, resp)
    except ValueError as e:
        raise ValueError(f"target_dose: {e}") from None
    unit = response_unit(resp) + ("/s" if s != 1.0 else "")
    if not (target > 0 and math.isfinite(target)):
        raise ValueError(f"target_dose must be a positive finite dose in {unit}, got {target_dose!r}")
    inner_layers = _as_layers(inner, "inner")
    outer_layers = _as_layers(outer, "outer")
    fixed = sum(layer.thickness for layer in inner_layers + outer_layers)
    t_max = math.inf
    if distance_cm is not None:
        t_max = float(distance_cm) - fixed
        if not t_max > 0:
            raise ValueError(f"distance_cm={distance_cm!r} leaves no room for the layer beyond the fixed {fixed:g} cm")

    medium: Optional[Material] = None
    if core_source.particle == "photon" and buildup == "gp":
        medium = _default_medium(outer_layers) if any(layer.has_material for layer in outer_layers) else None
        if medium is None or medium.density < GAS_DENSITY:
            medium = mat

    def stack(t: float) -> list[Layer]:
        middle = [Layer(t, mat)] if t > 0 else []
        return inner_layers + middle + outer_layers

    def dose(t: float) -> float:
        layers = stack(t)
        if not layers and distance_cm is None:
            return math.inf  # the detector on the source: no layer, no distance
        if core_source.particle == "photon":
            d = photon_dose(
                layers, core_source, distance_cm=distance_cm, geometry=geometry, response=resp, buildup=buildup,
                buildup_medium=medium, strength=s,
            ).dose
        else:
            from korvane.neutron import neutron_dose

            d = neutron_dose(
                layers, source, distance_cm=distance_cm, geometry=geometry, response=resp,
                buildup=buildup if isinstance(buildup, _CORE_BUILDUP) else None, strength=strength,
            ).dose
        if d != d:
            raise ValueError(f"the dose at a layer thickness of {t:.6g} cm came out NaN; no thickness can be solved")
        return d

    def g(t: float) -> float:
        d = dose(t)
        return math.log(d / target) if d > 0 else -math.inf

    with warnings.catch_warnings():
        # the search passes depths nobody asked for; the answer is checked below
        warnings.simplefilter("ignore", BuildupRangeWarning)
        t = _solve(g, dose, target, unit, mat, core_source, t_max)
    if t > 0:
        dose(t)  # warns when lines beyond the G-P range carry a share of the dose at the answer
    return t


def _solve(g, dose, target: float, unit: str, mat: Material, core_source: Source, t_max: float) -> float:
    d0 = dose(0.0)
    if d0 == target:
        return 0.0
    if not d0 > target:
        raise ValueError(
            f"target dose {target:.6g} {unit} is not reachable: without the layer the dose is already "
            f"{d0:.6g} {unit}, and a thicker layer only lowers it (doses covered: {d0:.6g} {unit} and below)"
        )

    # Bracket: grow the thickness from about one mean free path until the
    # dose falls below the target.
    lo, g_lo = 0.0, math.log(d0 / target) if math.isfinite(d0) else math.inf
    t = min(_first_step(mat, core_source), t_max)
    why = ""
    while True:
        try:
            g_t = g(t)
        except BuildupRangeError as e:
            why = f"; beyond {lo:.6g} cm the G-P build-up is outside its range ({e})"
            break
        if g_t <= 0:
            return _brent(g, lo, t, g_lo, g_t, 1e-6)
        lo, g_lo = t, g_t
        if t >= t_max or t > 1e7:
            why = (
                f"; the layer cannot grow beyond {t_max:.6g} cm inside distance_cm" if t >= t_max
                else "; the layer was grown to 1e7 cm"
            )
            break
        t = min(2.0 * t, t_max)
    lowest = target * math.exp(g_lo)
    raise ValueError(
        f"target dose {target:.6g} {unit} is not reachable: the doses covered run from {d0:.6g} {unit} "
        f"(no layer) down to {lowest:.6g} {unit} ({lo:.6g} cm){why}"
    )


def _first_step(mat: Material, source: Source) -> float:
    """About one mean free path of the material at the source's top energy, cm."""
    try:
        energy = max(e for e, _ in _lines(source))
        if source.particle == "photon":
            tf = korvane_core.calculate_photon_transmission_fraction([Layer(1.0, mat)], energy)
        else:
            tf = korvane_core.calculate_neutron_transmission_fraction([Layer(1.0, mat)], energy)
        mu = -math.log(tf)
    except (ValueError, ArithmeticError):
        return 1.0
    return 1.0 / mu if mu > 0 and math.isfinite(1.0 / mu) else 1.0
