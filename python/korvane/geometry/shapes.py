"""Shapes of a model: bodies that hold material and the shapes sources occupy.

Lengths are in cm and points are 3-sequences. Every shape is a small frozen
dataclass, checked when it is made (finite coordinates, positive sizes,
an inner radius below the radius).

Bodies (:class:`Sphere`, :class:`Box`, :class:`Cylinder`, :class:`Slab`)
answer two vectorised questions for the tracer:

- ``intervals(origins, directions)``: where each ray ``origin + t direction``
  (``direction`` a unit vector) is inside the body, as entry and exit
  parameters of shape ``(n, k)`` (k = 1 for a convex body, 2 for a hollow
  one; an empty interval has entry > exit);
- ``contains(points)``: a boolean per point (the surface counts as inside).

``chords(origins, directions, lengths)`` gives the path length inside the
body along each ray's segment ``0 <= t <= length``.

Shapes that can emit (every body but the slab, and the source-only
:class:`Segment`, :class:`Disk`, :class:`Rectangle`) map a parameter box
``[lo, hi]`` of ``dim`` dimensions onto themselves: ``parameter_box()`` and
``map(u) -> (points, jacobian)``; integrating ``jacobian`` over the box gives
the shape's length, area or volume (``measure``).
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any, Union

import numpy as np

__all__ = ["Shape", "Sphere", "Box", "Cylinder", "Slab", "Segment", "Disk", "Rectangle", "as_point"]

_AXES = {"x": (1.0, 0.0, 0.0), "y": (0.0, 1.0, 0.0), "z": (0.0, 0.0, 1.0)}


# ------------------------------------------------------------------ checks


def as_point(value: Any, name: str) -> np.ndarray:
    """A finite 3-vector (float array of shape (3,)), or ValueError naming ``name``."""
    try:
        p = np.asarray(value, dtype=float)
    except (TypeError, ValueError):
        raise ValueError(f"{name} must be 3 numbers (x, y, z in cm), got {value!r}") from None
    if p.shape != (3,):
        raise ValueError(f"{name} must be 3 numbers (x, y, z in cm), got {value!r}")
    if not np.all(np.isfinite(p)):
        raise ValueError(f"{name} must be finite, got {tuple(p.tolist())}")
    return p


def _length(value: Any, name: str, *, allow_zero: bool = False) -> float:
    try:
        x = float(value)
    except (TypeError, ValueError):
        raise ValueError(f"{name} must be a number of cm, got {value!r}") from None
    if not math.isfinite(x) or x < 0 or (x == 0 and not allow_zero):
        need = "a finite number >= 0" if allow_zero else "a positive finite number"
        raise ValueError(f"{name} must be {need} (cm), got {value!r}")
    return x


def _frozen_set(obj: object, **values: Any) -> None:
    for key, val in values.items():
        object.__setattr__(obj, key, val)


def _tuple(p: np.ndarray) -> tuple[float, float, float]:
    return (float(p[0]), float(p[1]), float(p[2]))


def _basis(axis: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Two unit vectors that make a right-handed frame with the unit ``axis``."""
    helper = np.array([1.0, 0.0, 0.0]) if abs(axis[0]) < 0.9 else np.array([0.0, 1.0, 0.0])
    e1 = np.cross(axis, helper)
    e1 /= np.linalg.norm(e1)
    return e1, np.cross(axis, e1)


def _empty(n: int, k: int = 1) -> tuple[np.ndarray, np.ndarray]:
    return np.full((n, k), np.inf), np.full((n, k), -np.inf)


def _slab_interval(o: np.ndarray, d: np.ndarray, lo: float, hi: float) -> tuple[np.ndarray, np.ndarray]:
    """Parameters where lo <= o + t d <= hi (o, d: (n,) projections on one axis)."""
    with np.errstate(divide="ignore", invalid="ignore"):
        t1 = (lo - o) / d
        t2 = (hi - o) / d
    t_in = np.minimum(t1, t2)
    t_out = np.maximum(t1, t2)
    parallel = d == 0.0
    if np.any(parallel):
        inside = (o >= lo) & (o <= hi)
        t_in = np.where(parallel, np.where(inside, -np.inf, np.inf), t_in)
        t_out = np.where(parallel, np.where(inside, np.inf, -np.inf), t_out)
    return t_in, t_out


def _sphere_interval(o: np.ndarray, d: np.ndarray, center: np.ndarray, r: float) -> tuple[np.ndarray, np.ndarray]:
    rel = o - center
    b = np.einsum("ij,ij->i", rel, d)
    c = np.einsum("ij,ij->i", rel, rel) - r * r
    disc = b * b - c
    hit = disc > 0.0
    s = np.sqrt(np.where(hit, disc, 0.0))
    return np.where(hit, -b - s, np.inf), np.where(hit, -b + s, -np.inf)


def _hollow(outer: tuple[np.ndarray, np.ndarray], inner: tuple[np.ndarray, np.ndarray]) -> tuple[np.ndarray, np.ndarray]:
    """The outer interval minus the inner one (which lies inside it): two intervals."""
    a0, a1 = outer
    b0, b1 = inner
    hole = b0 < b1
    first_out = np.where(hole, np.minimum(a1, b0), a1)
    second_in = np.where(hole, np.maximum(a0, b1), np.inf)
    second_out = np.where(hole, a1, -np.inf)
    return np.stack([a0, second_in], axis=1), np.stack([first_out, second_out], axis=1)


class Shape:
    """Base of every shape: the chord along ray segments from the intervals."""

    #: dimension of the emitting region (0 point, 1 line, 2 area, 3 volume); None for a slab
    dim: int | None = None
    #: True for shapes that can hold material (bodies)
    is_body: bool = False

    def intervals(self, origins: np.ndarray, directions: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        raise TypeError(f"{type(self).__name__} is not a body: it holds no material")

    def contains(self, points: Any) -> np.ndarray:
        raise TypeError(f"{type(self).__name__} is not a body: it holds no material")

    def chords(self, origins: Any, directions: Any, lengths: Any) -> np.ndarray:
        """Path length (cm) inside the shape along each ray segment.

        Args:
            origins: (n, 3) start points.
            directions: (n, 3) unit vectors.
            lengths: (n,) segment lengths; the segment is 0 <= t <= length.
        """
        o = np.atleast_2d(np.asarray(origins, dtype=float))
        d = np.atleast_2d(np.asarray(directions, dtype=float))
        length = np.atleast_1d(np.asarray(lengths, dtype=float))
        t_in, t_out = self.intervals(o, d)
        lo = np.clip(t_in, 0.0, length[:, None])
        hi = np.clip(t_out, 0.0, length[:, None])
        return np.maximum(hi - lo, 0.0).sum(axis=1)

    # Emitting shapes override these three.
    def parameter_box(self) -> tuple[np.ndarray, np.ndarray]:
        raise TypeError(f"{type(self).__name__} cannot be a source region")

    def map(self, u: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        raise TypeError(f"{type(self).__name__} cannot be a source region")

    @property
    def measure(self) -> float:
        raise TypeError(f"{type(self).__name__} cannot be a source region")

    def distance_to(self, point: np.ndarray) -> float:
        """Distance (cm) from ``point`` to the emitting region (0 inside); used to refuse detectors on a source."""
        raise TypeError(f"{type(self).__name__} cannot be a source region")

    def bounding_box(self) -> tuple[np.ndarray, np.ndarray]:
        raise NotImplementedError


# ------------------------------------------------------------------ bodies


@dataclass(frozen=True)
class Sphere(Shape):
    """A solid sphere, or a spherical shell when ``inner_radius`` > 0."""

    center: tuple[float, float, float]
    radius: float
    inner_radius: float = 0.0
    dim = 3
    is_body = True

    def __init__(self, center: Any, radius: float, *, inner_radius: float = 0.0) -> None:
        c = as_point(center, "Sphere center")
        r = _length(radius, "Sphere radius")
        ri = _length(inner_radius, "Sphere inner_radius", allow_zero=True)
        if not ri < r:
            raise ValueError(f"Sphere inner_radius ({ri:g} cm) must be below the radius ({r:g} cm)")
        _frozen_set(self, center=_tuple(c), radius=r, inner_radius=ri)

    def intervals(self, origins: np.ndarray, directions: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        c = np.asarray(self.center)
        outer = _sphere_interval(origins, directions, c, self.radius)
        if self.inner_radius == 0.0:
            return outer[0][:, None], outer[1][:, None]
        return _hollow(outer, _sphere_interval(origins, directions, c, self.inner_radius))

    def contains(self, points: Any) -> np.ndarray:
        p = np.atleast_2d(np.asarray(points, dtype=float))
        r2 = np.sum((p - np.asarray(self.center)) ** 2, axis=1)
        return (r2 <= self.radius**2) & (r2 >= self.inner_radius**2)

    def parameter_box(self) -> tuple[np.ndarray, np.ndarray]:
        # radius, cosine of the polar angle, azimuth
        return np.array([self.inner_radius, -1.0, 0.0]), np.array([self.radius, 1.0, 2 * math.pi])

    def map(self, u: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        r, mu, phi = u[..., 0], u[..., 1], u[..., 2]
        s = np.sqrt(np.maximum(1.0 - mu * mu, 0.0))
        p = np.stack([r * s * np.cos(phi), r * s * np.sin(phi), r * mu], axis=-1) + np.asarray(self.center)
        return p, r * r

    @property
    def measure(self) -> float:
        return 4.0 / 3.0 * math.pi * (self.radius**3 - self.inner_radius**3)

    def distance_to(self, point: np.ndarray) -> float:
        r = float(np.linalg.norm(point - np.asarray(self.center)))
        return max(r - self.radius, self.inner_radius - r, 0.0)

    def bounding_box(self) -> tuple[np.ndarray, np.ndarray]:
        c = np.asarray(self.center)
        return c - self.radius, c + self.radius


@dataclass(frozen=True)
class Box(Shape):
    """An axis-aligned box from its ``lower`` to its ``upper`` corner."""

    lower: tuple[float, float, float]
    upper: tuple[float, float, float]
    dim = 3
    is_body = True

    def __init__(self, lower: Any, upper: Any) -> None:
        lo = as_point(lower, "Box lower")
        hi = as_point(upper, "Box upper")
        if not np.all(hi > lo):
            raise ValueError(
                f"Box upper {tuple(hi.tolist())} must exceed lower {tuple(lo.tolist())} on every axis "
                "(a box of zero or negative size)"
            )
        _frozen_set(self, lower=_tuple(lo), upper=_tuple(hi))

    def intervals(self, origins: np.ndarray, directions: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        t_in = np.full(len(origins), -np.inf)
        t_out = np.full(len(origins), np.inf)
        for axis in range(3):
            a, b = _slab_interval(origins[:, axis], directions[:, axis], self.lower[axis], self.upper[axis])
            t_in = np.maximum(t_in, a)
            t_out = np.minimum(t_out, b)
        return t_in[:, None], t_out[:, None]

    def contains(self, points: Any) -> np.ndarray:
        p = np.atleast_2d(np.asarray(points, dtype=float))
        return np.all((p >= np.asarray(self.lower)) & (p <= np.asarray(self.upper)), axis=1)

    def parameter_box(self) -> tuple[np.ndarray, np.ndarray]:
        return np.asarray(self.lower), np.asarray(self.upper)

    def map(self, u: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        return u, np.ones(u.shape[:-1])

    @property
    def measure(self) -> float:
        return float(np.prod(np.asarray(self.upper) - np.asarray(self.lower)))

    def distance_to(self, point: np.ndarray) -> float:
        lo, hi = np.asarray(self.lower), np.asarray(self.upper)
        return float(np.linalg.norm(np.maximum(np.maximum(lo - point, point - hi), 0.0)))

    def bounding_box(self) -> tuple[np.ndarray, np.ndarray]:
        return np.asarray(self.lower), np.asarray(self.upper)


@dataclass(frozen=True)
class Cylinder(Shape):
    """A right circular cylinder whose axis runs from ``start`` to ``end`` (any
    direction), hollow (a pipe with flat annular ends) when ``inner_radius`` > 0."""

    start: tuple[float, float, float]
    end: tuple[float, float, float]
    radius: float
    inner_radius: float = 0.0
    dim = 3
    is_body = True

    def __init__(self, start: Any, end: Any, radius: float, *, inner_radius: float = 0.0) -> None:
        s = as_point(start, "Cylinder start")
        e = as_point(end, "Cylinder end")
        r = _length(radius, "Cylinder radius")
        ri = _length(inner_radius, "Cylinder inner_radius", allow_zero=True)
        if not float(np.linalg.norm(e - s)) > 0:
            raise ValueError(f"Cylinder start and end are the same point {tuple(s.tolist())}: zero height")
        if not ri < r:
            raise ValueError(f"Cylinder inner_radius ({ri:g} cm) must be below the radius ({r:g} cm)")
        _frozen_set(self, start=_tuple(s), end=_tuple(e), radius=r, inner_radius=ri)

    @property
    def height(self) -> float:
        return float(np.linalg.norm(np.asarray(self.end) - np.asarray(self.start)))

    @property
    def axis(self) -> np.ndarray:
        v = np.asarray(self.end) - np.asarray(self.start)
        return v / np.linalg.norm(v)

    def _radial(self, op: np.ndarray, dp: np.ndarray, r: float) -> tuple[np.ndarray, np.ndarray]:
        a = np.einsum("ij,ij->i", dp, dp)
        b = np.einsum("ij,ij->i", op, dp)
        c = np.einsum("ij,ij->i", op, op) - r * r
        disc = b * b - a * c
        moving = a > 0.0
        hit = moving & (disc > 0.0)
        s = np.sqrt(np.where(hit, disc, 0.0))
        safe_a = np.where(moving, a, 1.0)
        t_in = np.where(hit, (-b - s) / safe_a, np.inf)
        t_out = np.where(hit, (-b + s) / safe_a, -np.inf)
        # A ray parallel to the axis is inside for all t or never.
        inside = ~moving & (c <= 0.0)
        t_in = np.where(inside, -np.inf, t_in)
        t_out = np.where(inside, np.inf, t_out)
        return t_in, t_out

    def intervals(self, origins: np.ndarray, directions: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        axis = self.axis
        rel = origins - np.asarray(self.start)
        oa = rel @ axis
        da = directions @ axis
        op = rel - oa[:, None] * axis
        dp = directions - da[:, None] * axis
        z0, z1 = _slab_interval(oa, da, 0.0, self.height)
        r0, r1 = self._radial(op, dp, self.radius)
        outer = (np.maximum(z0, r0), np.minimum(z1, r1))
        if self.inner_radius == 0.0:
            return outer[0][:, None], outer[1][:, None]
        i0, i1 = self._radial(op, dp, self.inner_radius)
        inner = (np.maximum(z0, i0), np.minimum(z1, i1))
        return _hollow(outer, inner)

    def _local(self, p: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        rel = p - np.asarray(self.start)
        z = rel @ self.axis
        r = np.linalg.norm(rel - z[:, None] * self.axis, axis=1)
        return z, r

    def contains(self, points: Any) -> np.ndarray:
        z, r = self._local(np.atleast_2d(np.asarray(points, dtype=float)))
        return (z >= 0) & (z <= self.height) & (r <= self.radius) & (r >= self.inner_radius)

    def parameter_box(self) -> tuple[np.ndarray, np.ndarray]:
        # radius, azimuth, height along the axis
        return np.array([self.inner_radius, 0.0, 0.0]), np.array([self.radius, 2 * math.pi, self.height])

    def map(self, u: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        e1, e2 = _basis(self.axis)
        r, phi, z = u[..., 0], u[..., 1], u[..., 2]
        p = (
            np.asarray(self.start)
            + (r * np.cos(phi))[..., None] * e1
            + (r * np.sin(phi))[..., None] * e2
            + z[..., None] * self.axis
        )
        return p, r

    @property
    def measure(self) -> float:
        return math.pi * (self.radius**2 - self.inner_radius**2) * self.height

    def distance_to(self, point: np.ndarray) -> float:
        z, r = self._local(point[None, :])
        dz = max(-float(z[0]), float(z[0]) - self.height, 0.0)
        dr = max(float(r[0]) - self.radius, self.inner_radius - float(r[0]), 0.0)
        return math.hypot(dz, dr)

    def bounding_box(self) -> tuple[np.ndarray, np.ndarray]:
        s, e = np.asarray(self.start), np.asarray(self.end)
        a = self.axis
        ext = self.radius * np.sqrt(np.maximum(1.0 - a * a, 0.0))
        return np.minimum(s, e) - ext, np.maximum(s, e) + ext


@dataclass(frozen=True)
class Slab(Shape):
    """The region ``start <= n . p <= end``, unbounded across; ``normal`` is
    "x", "y", "z" or a vector (normalised here)."""

    normal: tuple[float, float, float]
    start: float
    end: float
    is_body = True

    def __init__(self, normal: Union[str, Any], start: float, end: float) -> None:
        if isinstance(normal, str):
            key = normal.strip().lower()
            if key not in _AXES:
                raise ValueError(f"Slab normal must be 'x', 'y', 'z' or a vector, got {normal!r}")
            n = np.asarray(_AXES[key])
        else:
            n = as_point(normal, "Slab normal")
            norm = float(np.linalg.norm(n))
            if not norm > 0:
                raise ValueError("Slab normal must be a non-zero vector")
            n = n / norm
        try:
            s, e = float(start), float(end)
        except (TypeError, ValueError):
            raise ValueError(f"Slab start and end must be numbers (cm), got {start!r}, {end!r}") from None
        if not (math.isfinite(s) and math.isfinite(e)):
            raise ValueError(f"Slab start and end must be finite, got {start!r}, {end!r}")
        if not e > s:
            raise ValueError(f"Slab end ({e:g} cm) must exceed its start ({s:g} cm): a slab of zero or negative thickness")
        _frozen_set(self, normal=_tuple(n), start=s, end=e)

    @property
    def thickness(self) -> float:
        return self.end - self.start

    def intervals(self, origins: np.ndarray, directions: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        n = np.asarray(self.normal)
        t_in, t_out = _slab_interval(origins @ n, directions @ n, self.start, self.end)
        return t_in[:, None], t_out[:, None]

    def contains(self, points: Any) -> np.ndarray:
        s = np.atleast_2d(np.asarray(points, dtype=float)) @ np.asarray(self.normal)
        return (s >= self.start) & (s <= self.end)

    def bounding_box(self) -> tuple[np.ndarray, np.ndarray]:
        n = np.asarray(self.normal)
        lo = np.full(3, -np.inf)
        hi = np.full(3, np.inf)
        axis = int(np.argmax(np.abs(n)))
        if abs(n[axis]) == 1.0:
            lo[axis], hi[axis] = sorted((self.start * n[axis], self.end * n[axis]))
        return lo, hi


# ------------------------------------------------------------ source shapes


@dataclass(frozen=True)
class Segment(Shape):
    """A straight line source from ``start`` to ``end``."""

    start: tuple[float, float, float]
    end: tuple[float, float, float]
    dim = 1

    def __init__(self, start: Any, end: Any) -> None:
        s = as_point(start, "Segment start")
        e = as_point(end, "Segment end")
        if not float(np.linalg.norm(e - s)) > 0:
            raise ValueError(f"Segment start and end are the same point {tuple(s.tolist())}: a segment of zero length")
        _frozen_set(self, start=_tuple(s), end=_tuple(e))

    def parameter_box(self) -> tuple[np.ndarray, np.ndarray]:
        return np.array([0.0]), np.array([1.0])

    def map(self, u: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        s, e = np.asarray(self.start), np.asarray(self.end)
        return s + u[..., 0:1] * (e - s), np.full(u.shape[:-1], self.measure)

    @property
    def measure(self) -> float:
        return float(np.linalg.norm(np.asarray(self.end) - np.asarray(self.start)))

    def distance_to(self, point: np.ndarray) -> float:
        s, e = np.asarray(self.start), np.asarray(self.end)
        v = e - s
        t = min(max(float((point - s) @ v / (v @ v)), 0.0), 1.0)
        return float(np.linalg.norm(point - (s + t * v)))

    def bounding_box(self) -> tuple[np.ndarray, np.ndarray]:
        s, e = np.asarray(self.start), np.asarray(self.end)
        return np.minimum(s, e), np.maximum(s, e)


@dataclass(frozen=True)
class Disk(Shape):
    """A flat disk source of ``radius`` centred on ``center``, facing ``normal``."""

    center: tuple[float, float, float]
    normal: tuple[float, float, float]
    radius: float
    dim = 2

    def __init__(self, center: Any, normal: Any, radius: float) -> None:
        c = as_point(center, "Disk center")
        if isinstance(normal, str) and normal.strip().lower() in _AXES:
            n = np.asarray(_AXES[normal.strip().lower()])
        else:
            n = as_point(normal, "Disk normal")
        norm = float(np.linalg.norm(n))
        if not norm > 0:
            raise ValueError("Disk normal must be a non-zero vector")
        r = _length(radius, "Disk radius")
        _frozen_set(self, center=_tuple(c), normal=_tuple(n / norm), radius=r)

    def parameter_box(self) -> tuple[np.ndarray, np.ndarray]:
        return np.array([0.0, 0.0]), np.array([self.radius, 2 * math.pi])

    def map(self, u: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        e1, e2 = _basis(np.asarray(self.normal))
        r, phi = u[..., 0], u[..., 1]
        p = np.asarray(self.center) + (r * np.cos(phi))[..., None] * e1 + (r * np.sin(phi))[..., None] * e2
        return p, r

    @property
    def measure(self) -> float:
        return math.pi * self.radius**2

    def distance_to(self, point: np.ndarray) -> float:
        n = np.asarray(self.normal)
        rel = point - np.asarray(self.center)
        h = float(rel @ n)
        rho = float(np.linalg.norm(rel - h * n))
        return math.hypot(h, max(rho - self.radius, 0.0))

    def bounding_box(self) -> tuple[np.ndarray, np.ndarray]:
        n = np.asarray(self.normal)
        ext = self.radius * np.sqrt(np.maximum(1.0 - n * n, 0.0))
        c = np.asarray(self.center)
        return c - ext, c + ext


@dataclass(frozen=True)
class Rectangle(Shape):
    """A flat area source: the parallelogram ``corner + a edge_u + b edge_v``
    (0 <= a, b <= 1), a rectangle when the edges are perpendicular."""

    corner: tuple[float, float, float]
    edge_u: tuple[float, float, float]
    edge_v: tuple[float, float, float]
    dim = 2

    def __init__(self, corner: Any, edge_u: Any, edge_v: Any) -> None:
        c = as_point(corner, "Rectangle corner")
        u = as_point(edge_u, "Rectangle edge_u")
        v = as_point(edge_v, "Rectangle edge_v")
        area = float(np.linalg.norm(np.cross(u, v)))
        if not area > 1e-12 * max(float(u @ u), float(v @ v), 1e-300):
            raise ValueError(
                f"Rectangle edges {tuple(u.tolist())} and {tuple(v.tolist())} span no area "
                "(zero length or parallel)"
            )
        _frozen_set(self, corner=_tuple(c), edge_u=_tuple(u), edge_v=_tuple(v))

    def parameter_box(self) -> tuple[np.ndarray, np.ndarray]:
        return np.array([0.0, 0.0]), np.array([1.0, 1.0])

    def map(self, u: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        p = np.asarray(self.corner) + u[..., 0:1] * np.asarray(self.edge_u) + u[..., 1:2] * np.asarray(self.edge_v)
        return p, np.full(u.shape[:-1], self.measure)

    @property
    def measure(self) -> float:
        return float(np.linalg.norm(np.cross(np.asarray(self.edge_u), np.asarray(self.edge_v))))

    def distance_to(self, point: np.ndarray) -> float:
        c, u, v = np.asarray(self.corner), np.asarray(self.edge_u), np.asarray(self.edge_v)
        # Closest point of the parallelogram: the plane's foot clipped in the
        # edge coordinates is exact for a rectangle and a bound otherwise.
        g = np.array([[u @ u, u @ v], [u @ v, v @ v]])
        a, b = np.clip(np.linalg.solve(g, np.array([(point - c) @ u, (point - c) @ v])), 0.0, 1.0)
        return float(np.linalg.norm(point - (c + a * u + b * v)))

    def bounding_box(self) -> tuple[np.ndarray, np.ndarray]:
        c, u, v = np.asarray(self.corner), np.asarray(self.edge_u), np.asarray(self.edge_v)
        pts = np.array([c, c + u, c + v, c + u + v])
        return pts.min(axis=0), pts.max(axis=0)
