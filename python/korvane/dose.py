"""Photon doses with build-up, and the shield thickness that gives a dose.

Both functions take the source as a :class:`korvane_core.Source` or as any
object with the attributes ``source`` (a :class:`korvane_core.Source`) and
``strength`` (particles per second), such as a nuclide source; see
:func:`resolve_source`.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import Any, NamedTuple, Optional, Sequence, Union

import korvane_core
from korvane_core import Layer, Material, Source

from korvane.units import DoseRateMixin, to_sv_per_s
from korvane.buildup import (
    MAX_ENERGY_EV,
    MAX_MFP,
    MIN_ENERGY_EV,
    BuildupRangeError,
    _CoefficientTable,
    _coefficient_table,
    _evaluate,
)

__all__ = ["PhotonDose", "PhotonLine", "photon_dose", "thickness_for_dose", "resolve_source"]

#: Share of the total dose below which a line outside the G-P range (energy
#: outside 15 keV - 15 MeV, or deeper than 40 mfp) is accepted, its build-up
#: factor continued from the nearest coefficients.
NEGLIGIBLE_SHARE = 1e-3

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
    if not (s > 0 and math.isfinite(s)):
        raise ValueError(f"source strength must be a positive finite number, got {s!r}")
    return core, s


class PhotonLine(NamedTuple):
    """One photon line of a :class:`PhotonDose`."""

    energy_ev: float
    #: normalised weight of the line in the source (sums to 1 over the lines)
    weight: float
    #: optical thickness of the whole stack at this energy (mean free paths)
    optical_thickness: float
    buildup_factor: float
    #: this line's share of :attr:`PhotonDose.dose`, Sv (times the strength)
    dose: float


@dataclass(frozen=True)
class PhotonDose(DoseRateMixin):
    """Photon dose at the detector, with its build-up, line by line.

    ``dose`` and ``uncollided_dose`` are in Sv per source particle times
    ``strength``: Sv/s for a strength in photons per second.
    """

    dose: float
    uncollided_dose: float
    lines: tuple[PhotonLine, ...]
    strength: float = 1.0
    geometry: str = "AP"
    #: "gp", None, or the repr of a korvane_core build-up object
    buildup: Optional[str] = "gp"
    #: what the G-P coefficients were taken for ("water", "material", ...), None without G-P
    buildup_medium: Optional[str] = None
    #: source-to-detector distance, cm
    distance_cm: float = field(default=0.0)

    @property
    def buildup_factor(self) -> float:
        """Overall build-up: dose / uncollided_dose (1 when both are 0)."""
        return self.dose / self.uncollided_dose if self.uncollided_dose else 1.0

    def to_dict(self) -> dict[str, Any]:
        """Plain dict (JSON-serialisable) with the lines as a list of dicts."""
        return {
            "dose": self.dose,
            "uncollided_dose": self.uncollided_dose,
            "strength": self.strength,
            "geometry": self.geometry,
            "buildup": self.buildup,
            "buildup_medium": self.buildup_medium,
            "distance_cm": self.distance_cm,
            "lines": [line._asdict() for line in self.lines],
        }

    def __repr__(self) -> str:
        # Without a strength the doses are per source photon; with one, per second.
        unit = "Sv" if self.strength == 1.0 else "Sv/s"
        head = (
            f"PhotonDose(dose={self.dose:.4e} {unit}, uncollided_dose={self.uncollided_dose:.4e} {unit}, "
            f"buildup={self.buildup!r}, medium={self.buildup_medium!r}, geometry={self.geometry!r}, "
            f"distance_cm={self.distance_cm:g}, strength={self.strength:g}, {len(self.lines)} lines)"
        )
        rows = [f"  {'energy_eV':>12} {'weight':>10} {'mfp':>9} {'B':>9} {'dose_' + unit:>11}"]
        for ln in self.lines:
            rows.append(
                f"  {ln.energy_ev:12.6g} {ln.weight:10.4g} {ln.optical_thickness:9.4g} "
                f"{ln.buildup_factor:9.4g} {ln.dose:11.4e}"
            )
        return "\n".join([head, *rows])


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


def _with_distance(layers: list[Layer], distance_cm: Optional[float]) -> list[Layer]:
    """The stack with a void layer out to the detector at distance_cm."""
    if distance_cm is None:
        return layers
    distance = float(distance_cm)
    outer = sum(layer.thickness for layer in layers)
    if not (distance > 0 and math.isfinite(distance)):
        raise ValueError(f"distance_cm must be a positive finite number, got {distance_cm!r}")
    if distance < outer * (1 - 1e-12):
        raise ValueError(f"distance_cm={distance:g} is inside the shield, whose outer radius is {outer:g} cm")
    gap = distance - outer
    if gap > outer * 1e-12:
        return [*layers, Layer(gap)]
    return layers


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
    for layer in reversed(layers):
        if layer.has_material:
            return layer.material
    return None


def _medium_table(buildup_medium: Any, layers: list[Layer]) -> Optional[_CoefficientTable]:
    medium = buildup_medium if buildup_medium is not None else _default_medium(layers)
    if medium is None:
        return None
    return _coefficient_table(medium)


def _line_buildup(table: Optional[_CoefficientTable], energy_ev: float, tau: float) -> tuple[float, str]:
    """B and, when outside the standard's range, the limit crossed."""
    if tau == 0.0 or table is None:
        return 1.0, ""
    if energy_ev < MIN_ENERGY_EV * (1 - 1e-12):
        limit = f"energy {energy_ev:g} eV is below the G-P range (15 keV)"
    elif energy_ev > MAX_ENERGY_EV * (1 + 1e-12):
        limit = f"energy {energy_ev:g} eV is above the G-P range (15 MeV)"
    elif tau > MAX_MFP:
        limit = f"depth {tau:.4g} mfp at {energy_ev:g} eV is beyond the G-P range (40 mfp)"
    else:
        limit = ""
    try:
        return _evaluate(table, energy_ev, tau), limit
    except OverflowError:  # only far beyond 40 mfp
        return math.inf, limit


def photon_dose(
    layers: Union[Layer, Sequence[Layer]],
    source: Any,
    *,
    distance_cm: Optional[float] = None,
    geometry: str = "AP",
    buildup: Any = "gp",
    buildup_medium: Union[str, Material, None] = None,
    strength: float = 1.0,
) -> PhotonDose:
    """Photon dose of a point source inside spherical shells, with build-up.

    Each source line gets its own optical thickness and its own build-up
    factor; the uncollided doses come from :func:`korvane_core.calculate_dose`.

    Args:
        layers: the shells from the source outward (korvane_core.Layer).
        source: a photon :class:`korvane_core.Source` (one energy or a
            spectrum of (energy_eV, weight) lines), or an object with
            ``source`` and ``strength`` attributes (see :func:`resolve_source`).
        distance_cm: source-to-detector distance in cm; the part beyond the
            shield is added as a void layer. None puts the detector on the
            shield's outer surface.
        geometry: dose geometry, "AP", "PA", "RLAT", "LLAT", "ROT" or "ISO".
        buildup: "gp" for the ANSI/ANS-6.4.3 G-P exposure build-up factor of
            ``buildup_medium`` at each line's optical thickness of the whole
            stack; None for the uncollided dose (exactly
            korvane_core.calculate_dose); or a korvane_core BuildupModel,
            BuildupResult or InterpolationResult, applied as
            korvane_core.calculate_dose applies it.
        buildup_medium: the medium whose G-P coefficients are used: a G-P
            medium name ("water", "lead", ...), a compendium name or a
            Material. Default: the material of the outermost non-void layer,
            the usual practice for a multilayer shield: the factor of that
            medium at the optical thickness of the whole stack. It is the
            standard's factor for a single material; for layered shields it
            is an approximation, poorest when the outer layer is thin
            compared with the layers inside it (the scattered spectrum then
            still comes from the inner material). Pass a medium to choose
            another.
        strength: source strength (photons per second) multiplied into the
            doses; must stay 1.0 when the source object carries its own.

    Returns:
        A :class:`PhotonDose`. Lines outside the standard's range (below 15
        keV, above 15 MeV, beyond 40 mfp) are accepted when their share of
        the dose is below 0.1 % (their factor continued from the nearest
        coefficients); a larger share raises ValueError.

    Raises:
        ValueError: a neutron source, a core calculation error, a line
            outside the G-P range that matters, a strength given twice.
        TypeError: wrong argument types.
    """
    core_source, s = resolve_source(source, strength)
    if core_source.particle != "photon":
        raise ValueError(
            "photon_dose needs a photon source; for neutrons use korvane_core.calculate_secondary_photon_dose "
            "or korvane.thickness_for_dose"
        )
    stack = _with_distance(_as_layers(layers), distance_cm)
    distance = sum(layer.thickness for layer in stack)
    core_buildup = None
    if buildup is not None and not (isinstance(buildup, str) and buildup == "gp"):
        if not isinstance(buildup, _CORE_BUILDUP):
            raise ValueError(
                f"buildup must be 'gp', None, or a korvane_core BuildupModel, BuildupResult or "
                f"InterpolationResult, got {buildup!r}"
            )
        core_buildup = buildup
    # The whole source first: its uncollided dose is the reference, and the
    # core reports a bad spectrum or geometry before any line is looked at.
    total = korvane_core.calculate_dose(stack, core_source, geometry, core_buildup)
    uncollided = total if core_buildup is None else korvane_core.calculate_dose(stack, core_source, geometry)
    uncollided_dose = _dose(uncollided, s)

    use_gp = buildup is not None and core_buildup is None
    table = _medium_table(buildup_medium, stack) if use_gp else None
    lines: list[PhotonLine] = []
    outside: list[tuple[int, str]] = []
    for energy, weight in _lines(core_source):
        r = korvane_core.calculate_dose(stack, Source("photon", energy), geometry, core_buildup)
        if use_gp:
            b, limit = _line_buildup(table, energy, r.optical_thickness)
            if limit:
                outside.append((len(lines), limit))
        else:
            b = r.buildup_factor
        # An underflowed line stays 0 whatever its (continued) build-up.
        r_dose = _dose(r, 1.0)
        line_dose = 0.0 if r_dose == 0.0 else r_dose * (b if use_gp else 1.0) * weight * s
        lines.append(PhotonLine(energy, weight, r.optical_thickness, b, line_dose))

    if use_gp:
        dose = math.fsum(line.dose for line in lines)
        for index, limit in outside:
            line_dose = lines[index].dose
            share = 0.0 if line_dose == 0.0 else (line_dose / dose if math.isfinite(dose) else math.inf)
            if not share < NEGLIGIBLE_SHARE:
                raise BuildupRangeError(
                    f"{limit}, and that line carries {100 * share:.3g} % of the dose; "
                    "use buildup=None for the uncollided dose or a korvane_core build-up model"
                )
        medium_label = table.name if table is not None else None
        buildup_label: Optional[str] = "gp"
    else:
        dose = _dose(total, s)
        medium_label = None
        buildup_label = None if core_buildup is None else repr(core_buildup)
    return PhotonDose(
        dose=dose,
        uncollided_dose=uncollided_dose,
        lines=tuple(lines),
        strength=s,
        geometry=geometry,
        buildup=buildup_label,
        buildup_medium=medium_label,
        distance_cm=distance,
    )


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
        if not math.isfinite(fb):
            fb = -math.inf if fb < 0 or math.isnan(fb) else math.inf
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
    buildup: Any = "gp",
    strength: float = 1.0,
) -> float:
    """Thickness (cm) of one layer of ``material`` at which the dose equals
    ``target_dose``.

    The layer sits between the fixed ``inner`` and ``outer`` layers. Photon
    sources are computed as :func:`photon_dose` computes them (G-P medium:
    the outermost non-void layer's material, the solved layer's unless an
    ``outer`` layer has one); neutron sources as the total of
    the neutron and the secondary-photon dose of
    :func:`korvane_core.calculate_secondary_photon_dose` (a spectrum line by
    line), with ``buildup`` applied to the neutrons when it is a
    korvane_core build-up object ("gp" means none for neutrons).

    The thickness is bracketed from 0 upward, then found by Brent's method to
    a relative 1e-6.

    Args:
        material: the layer's material, or a compendium name for
            :func:`korvane.material`.
        source: a :class:`korvane_core.Source`, or an object with ``source``
            and ``strength`` (see :func:`resolve_source`).
        target_dose: dose in Sv per source particle times the strength (Sv/s
            for a strength in particles per second), or a dose rate with its
            unit such as ``(2.5, "uSv/h")``.
        inner: fixed layers between the source and the layer.
        outer: fixed layers outside the layer.
        distance_cm: fixed source-to-detector distance (cm); the layer cannot
            grow beyond it. None puts the detector on the outer surface.
        geometry: dose geometry.
        buildup: as for :func:`photon_dose`.
        strength: source strength multiplied into the doses (1.0 when the
            source object carries its own).

    Returns:
        The thickness in cm (0.0 when the fixed layers alone give exactly the target).

    Raises:
        ValueError: an unreachable target (the message gives the dose range
            covered), a target that is not a positive number, or any error of
            the dose calculation.
    """
    from korvane.materials import material as named_material

    mat = named_material(material) if isinstance(material, str) else material
    if not isinstance(mat, Material):
        raise TypeError(f"material must be a korvane_core.Material or a material name, not {type(mat).__name__}")
    try:
        target = to_sv_per_s(target_dose)
    except ValueError as e:
        raise ValueError(f"target_dose: {e}") from None
    if not (target > 0 and math.isfinite(target)):
        raise ValueError(f"target_dose must be a positive finite dose in Sv, got {target_dose!r}")
    core_source, s = resolve_source(source, strength)
    inner_layers = _as_layers(inner, "inner")
    outer_layers = _as_layers(outer, "outer")
    fixed = sum(layer.thickness for layer in inner_layers + outer_layers)
    t_max = math.inf
    if distance_cm is not None:
        t_max = float(distance_cm) - fixed
        if not t_max > 0:
            raise ValueError(f"distance_cm={distance_cm!r} leaves no room for the layer beyond the fixed {fixed:g} cm")

    medium: Optional[Material] = None
    if core_source.particle == "photon" and buildup is not None:
        medium = _default_medium(outer_layers) or mat

    def stack(t: float) -> list[Layer]:
        middle = [Layer(t, mat)] if t > 0 else []
        return inner_layers + middle + outer_layers

    def dose(t: float) -> float:
        layers = stack(t)
        if core_source.particle == "photon":
            return photon_dose(
                layers, core_source, distance_cm=distance_cm, geometry=geometry, buildup=buildup,
                buildup_medium=medium if t > 0 else None, strength=s,
            ).dose
        return _neutron_dose(_with_distance(layers, distance_cm), core_source, geometry, buildup) * s

    def g(t: float) -> float:
        d = dose(t)
        return math.log(d / target) if d > 0 else -math.inf

    d0 = dose(0.0)
    if d0 == target:
        return 0.0
    if not d0 > target:
        raise ValueError(
            f"target dose {target:.6g} Sv is not reachable: without the layer the dose is already "
            f"{d0:.6g} Sv, and a thicker layer only lowers it (doses covered: {d0:.6g} Sv and below)"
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
        f"target dose {target:.6g} Sv is not reachable: the doses covered run from {d0:.6g} Sv "
        f"(no layer) down to {lowest:.6g} Sv ({lo:.6g} cm){why}"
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


def _neutron_dose(layers: list[Layer], source: Source, geometry: str, buildup: Any) -> float:
    neutron_buildup = buildup if isinstance(buildup, _CORE_BUILDUP) else None
    if buildup is not None and neutron_buildup is None and buildup != "gp":
        raise ValueError(f"buildup must be 'gp', None, or a korvane_core build-up object, got {buildup!r}")
    if isinstance(source.energy, float):
        r = korvane_core.calculate_secondary_photon_dose(layers, source, geometry, neutron_buildup)
        return r.total_dose
    lines = _lines(source)
    return math.fsum(
        w * korvane_core.calculate_secondary_photon_dose(layers, Source("neutron", e), geometry, neutron_buildup).total_dose
        for e, w in lines
    )
