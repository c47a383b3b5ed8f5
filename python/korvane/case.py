"""Shielding cases written down in a TOML file, read and run.

A case file holds the materials, the layer stack from the source outward,
the sources, the detectors and the responses::

    title = "D-T generator room"
    unit = "uSv/h"                    # dose-rate unit of the table
    responses = ["effective", "H*(10)"]
    geometry = "AP"
    buildup = "gp-layered"            # photons: "gp-layered" (default), "gp" or "none"

    [materials.concrete]
    name = "ordinary concrete"        # a compendium material (korvane.material)
    density = 2.3                     # optional: another density, g/cm3

    [materials.water]
    composition = { H2O = 1.0 }       # mass fractions (elements, nuclides, formulas)
    density = 1.0

    [[layer]]
    material = "water"                # a [materials] key or a compendium name
    thickness_cm = 30

    [[source]]
    name = "generator"
    neutron = "D-T"                   # korvane.neutron_source by name
    strength = 1e10                   # neutrons per second

    [[source]]
    nuclide = "Co-60"                 # korvane.nuclide_source by name
    activity_ci = 1                   # or activity_bq; a bare "activity" is refused

    [[source]]
    particle = "photon"               # a spectrum of (energy_eV, weight) lines
    spectrum = [[1.17e6, 1.0], [1.33e6, 1.0]]
    strength = 7.4e10                 # particles per second

    [[detector]]
    name = "door"
    distance_cm = 200                 # from the source, beyond the shield

Instead of ``[[layer]]``, a case can describe a geometry model
(:class:`korvane.Model`; neutron sources there are points, their dose
:func:`korvane.neutron.model_neutron_dose` along the ray): ``filler`` (the room's
material), ``[[body]]`` tables with ``shape`` ("sphere": center, radius,
inner_radius; "box": lower, upper; "cylinder": start, end, radius,
inner_radius; "slab": normal, start, end), ``material`` and ``name``; each
source gets ``at``, a point ``[x, y, z]`` or a shape table (segment, disk,
rectangle, or a volume with ``material``); each detector a ``point``::

    filler = "air"
    [[body]]
    shape = "slab"
    normal = "x"
    start = 100
    end = 150
    material = "ordinary concrete"
    [[source]]
    nuclide = "Co-60"
    activity_ci = 1
    at = [0, 0, 0]
    [[detector]]
    point = [200, 0, 0]

:func:`load_case` checks everything before anything is computed; errors are
:class:`CaseError` naming the file, the table and the key, e.g.
``case.toml: [[source]] 2: unknown nuclide 'Co-6O'; closest: Co-60``.
:func:`run_case` gives one :class:`CaseRow` per source, detector and response.
"""

from __future__ import annotations

import difflib
import math
import re
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Optional, Union

import korvane_core
from korvane_core import Layer, Material, Source

from korvane.units import DoseRateMixin, rate_factor

__all__ = ["Case", "CaseError", "CaseRow", "CaseSource", "CaseDetector", "load_case", "run_case"]

_TOP_KEYS = {"title", "unit", "responses", "geometry", "buildup", "buildup_medium", "materials", "layer",
             "body", "filler", "source", "detector"}
_MATERIAL_KEYS = {"name", "composition", "density"}
_LAYER_KEYS = {"material", "thickness_cm"}
_SOURCE_KEYS = {"name", "nuclide", "neutron", "particle", "energy_ev", "spectrum", "activity_bq", "activity_ci",
                "mass_g", "strength", "chain", "min_intensity", "at", "material"}
_DETECTOR_KEYS = {"name", "distance_cm", "point", "geometry", "responses"}
_BODY_SHAPES = ("sphere", "box", "cylinder", "slab")
_SOURCE_SHAPES = ("segment", "disk", "rectangle", "sphere", "box", "cylinder")
_GEOMETRIES = ("AP", "PA", "RLAT", "LLAT", "ROT", "ISO")
_BUILDUPS = ("gp", "gp-layered", "none")


class CaseError(ValueError):
    """A case file that cannot be read or run; the message names the file,
    the table and the key."""


@dataclass
class CaseSource:
    """One [[source]] of a case, resolved."""

    label: str
    #: a korvane_core.Source, NuclideSource or NeutronSource
    source: Any
    #: strength to pass alongside a bare korvane_core.Source (1.0 otherwise)
    strength: float
    particle: str
    index: int
    #: in a geometry model: a point (x, y, z) or a korvane.geometry shape
    where: Any = None
    #: in a geometry model: the material filling a volume source
    material: Optional[Material] = None


@dataclass
class CaseDetector:
    """One [[detector]] of a case."""

    label: str
    #: distance from the source of a layer stack, cm (None in a geometry model)
    distance_cm: Optional[float]
    geometry: str
    responses: tuple[str, ...]
    index: int
    #: the detector point (x, y, z) in cm, in a geometry model
    point: Optional[tuple[float, float, float]] = None


@dataclass
class Case:
    """A case file, read and checked."""

    path: str
    title: str
    unit: str
    layers: list[Layer]
    layer_names: list[str]
    sources: list[CaseSource]
    detectors: list[CaseDetector]
    buildup: str
    buildup_medium: Optional[str] = None
    #: a korvane.Model when the case gives [[body]] tables instead of [[layer]]
    model: Any = None

    @property
    def shield_cm(self) -> float:
        """Outer radius of the layer stack, cm."""
        return math.fsum(layer.thickness for layer in self.layers)


@dataclass
class CaseRow(DoseRateMixin):
    """One line of a case's table: a source at a detector in a response."""

    source: str
    detector: str
    response: str
    #: dose rate in the response's unit per second (Sv/s, Gy/s, R/s)
    dose: float
    uncollided_dose: float
    buildup: Optional[str]
    medium: Optional[str]
    distance_cm: float
    #: the study layer's result (PhotonDose or NeutronDose)
    result: Any = field(repr=False, default=None)

    def to_dict(self, unit: Optional[str] = None) -> dict[str, Any]:
        """Plain dict; with ``unit``, the rates in that unit too."""
        d: dict[str, Any] = {
            "source": self.source,
            "detector": self.detector,
            "response": self.response,
            "distance_cm": self.distance_cm,
            "dose_per_s": self.dose,
            "uncollided_dose_per_s": self.uncollided_dose,
            "buildup": self.buildup,
            "medium": self.medium,
        }
        if unit is not None:
            u = unit_for(unit, self.response)
            f = rate_factor(u, self.response)
            d.update(unit=u, rate=self.dose / f, uncollided_rate=self.uncollided_dose / f)
        if self.result is not None and hasattr(self.result, "to_dict"):
            d["result"] = self.result.to_dict()
        return d


# ---------------------------------------------------------------------- helpers


def unit_for(unit: str, response: str) -> str:
    """The unit of ``response`` that matches ``unit`` given for Sv: "uSv/h"
    reads "uGy/h" for air kerma and "uR/h" for exposure, "mrem/h" "mrad/h"
    and "mR/h"."""
    from korvane.units import RATE_UNITS, _base_unit

    base = _base_unit(response)
    if unit in RATE_UNITS[base]:
        return unit
    if base == "Gy":
        u = unit.replace("rem", "rad").replace("Sv", "Gy")
    elif base == "R":
        u = unit.replace("mrem", "mR").replace("rem", "R").replace("Sv", "R").replace("Gy", "R")
        if u.startswith("n"):
            u = "u" + u[1:]
    else:
        u = unit.replace("rad", "rem").replace("Gy", "Sv")
    return u if u in RATE_UNITS[base] else unit


def _pretty_nuclide(name: str) -> str:
    m = re.fullmatch(r"([A-Z][a-z]?)(\d+)(?:_m(\d))?", name)
    if not m:
        return name
    return f"{m[1]}-{m[2]}" + ("m" if m[3] else "")


class _Reader:
    def __init__(self, path: str) -> None:
        self.path = path
        self.name = Path(path).name

    def fail(self, where: str, message: str) -> CaseError:
        return CaseError(f"{self.name}: {where}: {message}" if where else f"{self.name}: {message}")

    def keys(self, table: dict[str, Any], allowed: set[str], where: str) -> None:
        for key in table:
            if key not in allowed:
                close = difflib.get_close_matches(key, sorted(allowed), n=1)
                hint = f"; did you mean {close[0]!r}?" if close else f"; known keys: {', '.join(sorted(allowed))}"
                if key == "activity":
                    hint = "; give activity_bq (becquerels) or activity_ci (curies): a bare activity is ambiguous"
                if key in ("thickness", "distance"):
                    hint = f"; give {key}_cm (lengths are in cm)"
                raise self.fail(where, f"unknown key {key!r}{hint}")

    def number(self, table: dict[str, Any], key: str, where: str, *, positive: bool = True,
               required: bool = True) -> Optional[float]:
        if key not in table:
            if required:
                raise self.fail(where, f"missing {key!r}")
            return None
        v = table[key]
        if isinstance(v, bool) or not isinstance(v, (int, float)):
            raise self.fail(where, f"{key} must be a number, got {v!r}")
        x = float(v)
        if not math.isfinite(x) or (positive and not x > 0) or (not positive and x < 0):
            raise self.fail(where, f"{key} must be a {'positive' if positive else 'non-negative'} finite number, got {v!r}")
        return x

    def string(self, table: dict[str, Any], key: str, where: str, default: Optional[str] = None) -> Optional[str]:
        if key not in table:
            return default
        v = table[key]
        if not isinstance(v, str):
            raise self.fail(where, f"{key} must be a string, got {v!r}")
        return v


def _tables(data: dict[str, Any], key: str, reader: _Reader) -> list[dict[str, Any]]:
    v = data.get(key, [])
    if isinstance(v, dict):
        v = [v]
    if not isinstance(v, list) or not all(isinstance(t, dict) for t in v):
        raise reader.fail("", f"{key} must be an array of tables ([[{key}]])")
    return v


def _check_unit(unit: str, reader: _Reader, where: str) -> None:
    try:
        rate_factor(unit, "effective")
    except (ValueError, TypeError) as e:
        raise reader.fail(where, f"unit: {e}") from None


def _responses(value: Any, reader: _Reader, where: str) -> tuple[str, ...]:
    from korvane.units import _base_unit

    items = [value] if isinstance(value, str) else value
    if not isinstance(items, list) or not items or not all(isinstance(x, str) for x in items):
        raise reader.fail(where, f"responses must be a response name or a list of them, got {value!r}")
    out = []
    for r in items:
        try:
            from korvane.responses import check_response

            out.append(check_response("photon", r))
        except ImportError:
            try:
                _base_unit(r)
            except ValueError as e:
                raise reader.fail(where, str(e)) from None
            out.append("H*(10)" if r.lower() == "h*(10)" else r.lower())
        except ValueError as e:
            raise reader.fail(where, str(e)) from None
    return tuple(out)


# ------------------------------------------------------------------------ load


def load_case(path: Union[str, Path]) -> Case:
    """Read and check a TOML case file (see the module docstring).

    Raises:
        CaseError: the file is missing, not TOML, or has a bad table or key;
            the message names the file, the table and the key.
    """
    import tomllib

    p = Path(path)
    reader = _Reader(str(p))
    try:
        text = p.read_bytes()
    except OSError as e:
        raise CaseError(f"{p}: cannot read the case file ({e.strerror or e})") from None
    try:
        data = tomllib.loads(text.decode("utf-8"))
    except UnicodeDecodeError as e:
        raise reader.fail("", f"not UTF-8 text ({e.reason} at byte {e.start})") from None
    except tomllib.TOMLDecodeError as e:
        raise reader.fail("", f"not valid TOML: {e}") from None
    return _build(data, reader)


def _build(data: dict[str, Any], reader: _Reader) -> Case:
    from korvane.materials import material as named_material

    reader.keys(data, _TOP_KEYS, "")
    title = reader.string(data, "title", "", default=reader.name) or reader.name
    unit = reader.string(data, "unit", "", default="uSv/h") or "uSv/h"
    _check_unit(unit, reader, "unit")
    geometry = reader.string(data, "geometry", "", default="AP") or "AP"
    if geometry not in _GEOMETRIES:
        raise reader.fail("geometry", f"unknown geometry {geometry!r}; use one of {', '.join(_GEOMETRIES)}")
    from korvane.dose import DEFAULT_BUILDUP

    buildup = reader.string(data, "buildup", "", default=DEFAULT_BUILDUP) or DEFAULT_BUILDUP
    if buildup not in _BUILDUPS:
        raise reader.fail("buildup", f"unknown build-up {buildup!r}; use one of {', '.join(_BUILDUPS)}")
    buildup_medium = reader.string(data, "buildup_medium", "")
    responses = _responses(data.get("responses", ["effective"]), reader, "responses")

    # materials
    mats: dict[str, Material] = {}
    raw_mats = data.get("materials", {})
    if not isinstance(raw_mats, dict):
        raise reader.fail("", "materials must be a table of tables ([materials.NAME])")
    for key, t in raw_mats.items():
        where = f"[materials.{key}]"
        if not isinstance(t, dict):
            raise reader.fail(where, "must be a table with name or composition (and density)")
        reader.keys(t, _MATERIAL_KEYS, where)
        density = reader.number(t, "density", where, required=False)
        if "composition" in t:
            if "name" in t:
                raise reader.fail(where, "give name (a compendium material) or composition, not both")
            comp = t["composition"]
            if not isinstance(comp, dict) or not comp:
                raise reader.fail(where, "composition must be a table of mass fractions, e.g. { H2O = 1.0 }")
            if density is None:
                raise reader.fail(where, "missing 'density' (g/cm3) for a composition")
            try:
                mats[key] = Material({str(k): float(v) for k, v in comp.items()}, density)
            except (ValueError, TypeError) as e:
                raise reader.fail(where, f"composition: {e}") from None
        else:
            name = reader.string(t, "name", where)
            if name is None:
                raise reader.fail(where, "missing 'name' (a compendium material) or 'composition'")
            try:
                mats[key] = named_material(name, density=density)
            except KeyError as e:
                raise reader.fail(where, f"name: {e.args[0]}") from None
            except (ValueError, TypeError) as e:
                raise reader.fail(where, f"name: {e}") from None

    # layers
    layers: list[Layer] = []
    layer_names: list[str] = []
    for i, t in enumerate(_tables(data, "layer", reader), 1):
        where = f"[[layer]] {i}"
        reader.keys(t, _LAYER_KEYS, where)
        thickness = reader.number(t, "thickness_cm", where)
        assert thickness is not None
        name = reader.string(t, "material", where)
        if name is None or name.lower() in ("void", "vacuum", "none"):
            layers.append(Layer(thickness))
            layer_names.append("void")
            continue
        if name in mats:
            mat = mats[name]
        else:
            try:
                mat = named_material(name)
            except KeyError as e:
                known = f" (case materials: {', '.join(mats)})" if mats else ""
                raise reader.fail(where, f"material: {e.args[0]}{known}") from None
            mats[name] = mat
        layers.append(Layer(thickness, mat))
        layer_names.append(name)
    shield = math.fsum(layer.thickness for layer in layers)

    def lookup(name: str, where: str, key: str) -> Optional[Material]:
        if name.lower() in ("void", "vacuum", "none"):
            return None
        if name in mats:
            return mats[name]
        try:
            mats[name] = named_material(name)
        except KeyError as e:
            known = f" (case materials: {', '.join(mats)})" if mats else ""
            raise reader.fail(where, f"{key}: {e.args[0]}{known}") from None
        return mats[name]

    # a geometry model
    body_tables = _tables(data, "body", reader)
    model = None
    if body_tables or "filler" in data:
        from korvane.geometry import Model

        if layers:
            raise reader.fail("", "give [[layer]] (a spherical stack around the source) or [[body]] (a geometry "
                                  "model), not both")
        filler_name = reader.string(data, "filler", "")
        model = Model(filler=lookup(filler_name, "filler", "filler") if filler_name else None)
        for i, t in enumerate(body_tables, 1):
            where = f"[[body]] {i}"
            name = reader.string(t, "material", where)
            if name is None:
                raise reader.fail(where, "missing 'material' (a [materials] key, a compendium name, or \"void\")")
            shape = _shape({k: v for k, v in t.items() if k not in ("material", "name")}, _BODY_SHAPES, reader, where)
            label = reader.string(t, "name", where) or f"{name} {i}"
            model.add_shield(shape, lookup(name, where, "material"), name=label)

    # sources
    sources = [_source(t, i, reader) for i, t in enumerate(_tables(data, "source", reader), 1)]
    if not sources:
        raise reader.fail("", "no [[source]]: a case needs at least one")
    for src, t in zip(sources, _tables(data, "source", reader)):
        where = f"[[source]] {src.index}"
        if model is None:
            for key in ("at", "material"):
                if key in t:
                    raise reader.fail(where, f"{key!r} places a source in a geometry model; this case has a layer "
                                             "stack, whose source sits at its centre")
            continue
        if "at" not in t:
            raise reader.fail(where, "missing 'at': a point [x, y, z] in cm, or a shape table")
        at = t["at"]
        if src.particle != "photon":
            if isinstance(at, dict) or "material" in t:
                raise reader.fail(where, "a neutron source in a geometry model is a point: at = [x, y, z]")
            src.where = _point(at, reader, where, "at")
            continue
        if isinstance(at, dict):
            src.where = _shape(at, _SOURCE_SHAPES, reader, f"{where}: at")
        else:
            src.where = _point(at, reader, where, "at")
        if "material" in t:
            mname = reader.string(t, "material", where) or ""
            src.material = lookup(mname, where, "material")
        try:
            model.add_source(src.where, src.source, strength=None if src.strength == 1.0 else src.strength,
                             material=src.material, name=src.label)
        except (TypeError, ValueError) as e:
            raise reader.fail(where, str(e)) from None

    # detectors
    detectors: list[CaseDetector] = []
    for i, t in enumerate(_tables(data, "detector", reader), 1):
        where = f"[[detector]] {i}"
        reader.keys(t, _DETECTOR_KEYS, where)
        point: Optional[tuple[float, float, float]] = None
        distance: Optional[float] = None
        if model is not None:
            if "distance_cm" in t or "point" not in t:
                raise reader.fail(where, "in a geometry model a detector is a point = [x, y, z] (cm), not a distance_cm")
            point = _point(t["point"], reader, where, "point")
        else:
            if "point" in t:
                raise reader.fail(where, "'point' is for a geometry model ([[body]]); a layer stack takes distance_cm")
            distance = reader.number(t, "distance_cm", where)
            assert distance is not None
            if distance < shield * (1 - 1e-12):
                raise reader.fail(where, f"distance_cm={distance:g} is inside the shield, whose outer radius is {shield:g} cm")
        g = reader.string(t, "geometry", where, default=geometry) or geometry
        if g not in _GEOMETRIES:
            raise reader.fail(where, f"unknown geometry {g!r}; use one of {', '.join(_GEOMETRIES)}")
        r = _responses(t["responses"], reader, where) if "responses" in t else responses
        default_label = f"{distance:g} cm" if point is None else "(" + ", ".join(f"{x:g}" for x in point) + ") cm"
        label = reader.string(t, "name", where, default=default_label) or default_label
        detectors.append(CaseDetector(label, distance, g, r, i, point))
    if not detectors:
        raise reader.fail("", "no [[detector]]: a case needs at least one (distance_cm from the source)")
    return Case(reader.path, title, unit, layers, layer_names, sources, detectors, buildup, buildup_medium, model)


def _point(value: Any, reader: _Reader, where: str, key: str) -> tuple[float, float, float]:
    if (not isinstance(value, list) or len(value) != 3
            or not all(isinstance(x, (int, float)) and not isinstance(x, bool) and math.isfinite(x) for x in value)):
        raise reader.fail(where, f"{key} must be a point [x, y, z] of three numbers (cm), got {value!r}")
    return (float(value[0]), float(value[1]), float(value[2]))


def _shape(table: dict[str, Any], allowed: tuple[str, ...], reader: _Reader, where: str) -> Any:
    """A korvane.geometry shape from a table with ``shape`` and the shape's
    own keys (lengths in cm, points as [x, y, z])."""
    import inspect

    from korvane import geometry

    kind = table.get("shape")
    if not isinstance(kind, str) or kind.lower() not in allowed:
        raise reader.fail(where, f"shape must be one of {', '.join(allowed)}, got {kind!r}")
    cls = getattr(geometry, kind.capitalize())
    params = inspect.signature(cls.__init__).parameters
    keys = {k for k in params if k != "self"}
    kwargs = {k: v for k, v in table.items() if k != "shape"}
    reader.keys(kwargs, keys, f"{where} ({kind})")
    missing = [k for k, p in params.items() if k != "self" and p.default is inspect.Parameter.empty and k not in kwargs]
    if missing:
        raise reader.fail(where, f"a {kind} needs {', '.join(missing)}")
    try:
        return cls(**kwargs)
    except (TypeError, ValueError) as e:
        raise reader.fail(where, f"{kind}: {e}") from None


def _source(t: dict[str, Any], i: int, reader: _Reader) -> CaseSource:
    from korvane.neutron_sources import neutron_source, neutron_source_names
    from korvane.sources import available_nuclides, nuclide_source

    where = f"[[source]] {i}"
    reader.keys(t, _SOURCE_KEYS, where)
    kinds = [k for k in ("nuclide", "neutron", "spectrum", "energy_ev") if k in t]
    if not kinds:
        raise reader.fail(where, "give nuclide (and activity_bq or activity_ci), neutron (a neutron source by name), "
                                 "or particle with energy_ev or spectrum")
    if len(kinds) > 1:
        raise reader.fail(where, f"give one of nuclide, neutron, energy_ev or spectrum, not {' and '.join(kinds)}")
    kind = kinds[0]
    amounts: dict[str, Any] = {
        k: reader.number(t, k, where) for k in ("activity_bq", "activity_ci", "mass_g", "strength") if k in t
    }
    src: Any

    if kind == "nuclide":
        name = reader.string(t, "nuclide", where) or ""
        extra = set(amounts) - {"activity_bq", "activity_ci"}
        if extra:
            raise reader.fail(where, f"a nuclide takes activity_bq or activity_ci, not {', '.join(sorted(extra))}")
        if len(amounts) != 1:
            raise reader.fail(where, "give the activity as activity_bq or activity_ci (exactly one)")
        kwargs: dict[str, Any] = {}
        if "chain" in t:
            if not isinstance(t["chain"], bool):
                raise reader.fail(where, f"chain must be true or false, got {t['chain']!r}")
            kwargs["chain"] = t["chain"]
        if "min_intensity" in t:
            kwargs["min_intensity"] = reader.number(t, "min_intensity", where, positive=False)
        try:
            src = nuclide_source(name, **amounts, **kwargs)
        except KeyError:
            names = available_nuclides()
            pretty = {_pretty_nuclide(n): n for n in names}
            query = name.strip()
            close = difflib.get_close_matches(query, list(pretty), n=3, cutoff=0.5)
            hint = f"; closest: {', '.join(close)}" if close else "; korvane nuclides lists the known ones"
            raise reader.fail(where, f"unknown nuclide {name!r}{hint}") from None
        except (ValueError, TypeError) as e:
            raise reader.fail(where, f"nuclide {name!r}: {e}") from None
        label = reader.string(t, "name", where) or f"{_pretty_nuclide(src.name)} {_activity_label(amounts)}"
        return CaseSource(label, src, 1.0, "photon", i)

    if kind == "neutron":
        name = reader.string(t, "neutron", where) or ""
        try:
            src = neutron_source(name, **amounts)
        except KeyError:
            close = difflib.get_close_matches(name, neutron_source_names(), n=3, cutoff=0.3)
            hint = f"; closest: {', '.join(close)}" if close else f"; known: {', '.join(neutron_source_names())}"
            raise reader.fail(where, f"unknown neutron source {name!r}{hint}") from None
        except (ValueError, TypeError) as e:
            raise reader.fail(where, f"neutron {name!r}: {e}") from None
        label = reader.string(t, "name", where) or f"{src.name} {src.strength:.3g} n/s"
        return CaseSource(label, src, 1.0, "neutron", i)

    particle = reader.string(t, "particle", where)
    if particle not in ("photon", "neutron"):
        raise reader.fail(where, f"particle must be \"photon\" or \"neutron\" for an energy_ev or spectrum source, got {particle!r}")
    extra = set(amounts) - {"strength"}
    if extra:
        raise reader.fail(where, f"a spectrum source takes strength (particles per second), not {', '.join(sorted(extra))}")
    strength = amounts.get("strength")
    if strength is None:
        raise reader.fail(where, "missing 'strength' (particles per second)")
    if kind == "energy_ev":
        energy: Any = reader.number(t, "energy_ev", where)
    else:
        spec = t["spectrum"]
        if (not isinstance(spec, list) or not spec
                or not all(isinstance(x, list) and len(x) == 2 and all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in x) for x in spec)):
            raise reader.fail(where, "spectrum must be a list of [energy_eV, weight] pairs")
        energy = [(float(e), float(w)) for e, w in spec]
    try:
        src = Source(particle, energy)
    except (ValueError, TypeError) as e:
        raise reader.fail(where, f"{kind}: {e}") from None
    label = reader.string(t, "name", where) or f"{particle} source {i}"
    return CaseSource(label, src, strength, particle, i)


def _medium_label(medium: Optional[str], case: Case, layered: bool) -> Optional[str]:
    """The build-up medium label with the case's material names in place of
    material reprs ("water | concrete (equivalent Z)")."""
    if medium is None or "Material(" not in medium:
        return medium
    pattern = re.compile(r"Material\([^)]*\)")
    if not layered:
        outer = _outer_material_name(case)
        return pattern.sub(outer, medium) if outer else medium
    names = [n for layer, n in zip(case.layers, case.layer_names)
             if layer.material is not None and layer.material.density >= 0.01]
    segments = medium.split(" | ")
    if len(segments) != len(names):
        return medium
    return " | ".join(pattern.sub(n, seg) for seg, n in zip(segments, names))


def _outer_material_name(case: Case) -> Optional[str]:
    if case.buildup_medium is not None:
        return case.buildup_medium
    for layer, name in zip(reversed(case.layers), reversed(case.layer_names)):
        if layer.has_material:
            return name
    return None


def _activity_label(amounts: dict[str, Any]) -> str:
    if "activity_ci" in amounts:
        return f"{amounts['activity_ci']:g} Ci"
    return f"{amounts['activity_bq']:.3g} Bq"


# ------------------------------------------------------------------------- run


def run_case(case: Union[Case, str, Path]) -> list[CaseRow]:
    """Every source at every detector in every response of the case.

    Photon sources go through :func:`korvane.photon_dose` (with the case's
    build-up), neutron sources through :func:`korvane.neutron_dose`
    (neutrons, secondary photons and the source's own photons).

    Raises:
        CaseError: a calculation fails; the message names the source and the
            detector.
    """
    from korvane.dose import photon_dose
    from korvane.neutron import neutron_dose

    if not isinstance(case, Case):
        case = load_case(case)
    name = Path(case.path).name
    rows: list[CaseRow] = []
    buildup: Any = None if case.buildup == "none" else case.buildup
    if case.model is not None:
        return _run_model(case, buildup)
    for det in case.detectors:
        for src in case.sources:
            for response in det.responses:
                where = f"{name}: [[source]] {src.index} at [[detector]] {det.index} ({response})"
                r: Any
                try:
                    if src.particle == "photon":
                        kwargs: dict[str, Any] = {} if response == "effective" else {"response": response}
                        if case.buildup_medium is not None:
                            kwargs["buildup_medium"] = case.buildup_medium
                        r = photon_dose(case.layers, src.source, distance_cm=det.distance_cm, geometry=det.geometry,
                                        buildup=buildup, strength=src.strength, **kwargs)
                        medium = _medium_label(r.buildup_medium, case, r.buildup == "gp-layered")
                        row = CaseRow(src.label, det.label, response, r.dose, r.uncollided_dose, r.buildup,
                                      medium, r.distance_cm, r)
                    else:
                        r = neutron_dose(case.layers, src.source, distance_cm=det.distance_cm, geometry=det.geometry,
                                         response=response, strength=src.strength)
                        row = CaseRow(src.label, det.label, response, r.dose, r.uncollided_dose,
                                      "removal + secondary photons", None, r.distance_cm, r)
                except CaseError:
                    raise
                except TypeError as e:
                    raise CaseError(f"{where}: {e}") from None
                except ValueError as e:
                    raise CaseError(f"{where}: {e}") from None
                rows.append(row)
    return rows


def _run_model(case: Case, buildup: Any) -> list[CaseRow]:
    from korvane.neutron import model_neutron_dose

    name = Path(case.path).name
    photons = [src for src in case.sources if src.particle == "photon"]
    rows: list[CaseRow] = []
    for det in case.detectors:
        assert det.point is not None
        for response in det.responses:
            parts: dict[int, Any] = {}
            md = None
            if photons:
                try:
                    md = case.model.dose(det.point, response=response, geometry=det.geometry, buildup=buildup,
                                         buildup_medium=case.buildup_medium)
                except (TypeError, ValueError) as e:
                    raise CaseError(f"{name}: [[detector]] {det.index} ({response}): {e}") from None
                parts = {src.index: part for src, part in zip(photons, md.sources)}
            for src in case.sources:
                distance = math.dist(det.point, _centre(src.where))
                if src.particle == "photon":
                    assert md is not None
                    part = parts[src.index]
                    rows.append(CaseRow(src.label, det.label, md.response, part.dose, part.uncollided_dose,
                                        md.buildup, md.buildup_medium, distance, md))
                    continue
                try:
                    r = model_neutron_dose(case.model, src.source, src.where, det.point, response=response,
                                           geometry=det.geometry, strength=src.strength)
                except (TypeError, ValueError) as e:
                    raise CaseError(f"{name}: [[source]] {src.index} at [[detector]] {det.index} ({response}): {e}") from None
                rows.append(CaseRow(src.label, det.label, r.response, r.dose, r.uncollided_dose,
                                    "removal + secondary photons", None, distance, r))
    return rows


def _centre(where: Any) -> tuple[float, float, float]:
    if isinstance(where, tuple):
        return where
    lo, hi = where.bounding_box()
    return tuple(float(0.5 * (a + b)) for a, b in zip(lo, hi))  # type: ignore[return-value]
