"""Chords of rays through the bodies of a model, with the overlap rule.

The overlap rule lives here and nowhere else: **where bodies overlap, the body
added last fills the overlap** (as a later statement overwrites an earlier
one). Everything downstream sees non-overlapping path lengths.

Each ray runs from a source point to the detector. Its segment ``[0, L]`` is
cut at every entry and exit of every body; each piece belongs to the last
added body that holds its middle, or to the space outside all bodies (index
``n_bodies``, the model's filler). Tracing knows nothing of materials.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Optional, Sequence

import numpy as np

from korvane.geometry.shapes import Shape

__all__ = ["Trace", "trace", "rays_to"]


@dataclass(frozen=True)
class Trace:
    """The rays' path lengths.

    Attributes:
        chords: (n, n_bodies + 1) path length in each body after the overlap
            rule, the last column the filler (the rest of the ray).
        owners: (n, m) the body (or ``n_bodies`` for the filler) of each
            piece of the ray, in order from the source to the detector.
        pieces: (n, m) the pieces' lengths (0 for unused slots).
        exits: (n, n_bodies) where each ray last leaves each body (-1 for a
            body it does not cross); set when the bodies do not overlap on
            any ray and ``pieces`` was not asked for (then ``owners`` and
            ``pieces`` are empty).
    """

    chords: np.ndarray
    owners: np.ndarray
    pieces: np.ndarray
    exits: Optional[np.ndarray] = None


def rays_to(points: np.ndarray, detector: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Unit directions (n, 3) and lengths (n,) of the rays from ``points`` to ``detector``."""
    v = detector - points
    length = np.sqrt(np.einsum("ij,ij->i", v, v))
    with np.errstate(invalid="ignore", divide="ignore"):
        d = v / length[:, None]
    return np.nan_to_num(d), length


def trace(bodies: Sequence[Shape], origins: np.ndarray, directions: np.ndarray, lengths: np.ndarray,
          *, pieces: bool = False) -> Trace:
    """Path lengths of the rays ``origin + t direction`` (0 <= t <= length) in each body.

    Args:
        bodies: the bodies in the order they were added (later ones win overlaps).
        origins, directions: (n, 3); directions are unit vectors.
        lengths: (n,).
        pieces: also return the ordered pieces of every ray (for rules that
            need the order of the materials along the ray).
    """
    n = len(origins)
    nb = len(bodies)
    length = lengths[:, None]
    if nb == 0:
        chords = lengths[:, None].copy()
        empty = np.zeros((n, 1))
        return Trace(chords, np.zeros((n, 1), dtype=np.intp), chords.copy() if pieces else empty)
    starts: list[np.ndarray] = []
    ends: list[np.ndarray] = []
    owner_of: list[int] = []
    for j, body in enumerate(bodies):
        t_in, t_out = body.intervals(origins, directions)
        lo = np.clip(t_in, 0.0, length)
        hi = np.clip(t_out, 0.0, length)
        for k in range(lo.shape[1]):
            starts.append(lo[:, k])
            ends.append(np.maximum(hi[:, k], lo[:, k]))
            owner_of.append(j)
    lo_all = np.stack(starts, axis=1)  # (n, K)
    hi_all = np.stack(ends, axis=1)
    chords = np.zeros((n, nb + 1))
    overlapping = False
    if nb > 1:
        # Any two intervals of different bodies sharing a stretch of a ray?
        inside = hi_all > lo_all
        for a in range(len(owner_of)):
            for b in range(a + 1, len(owner_of)):
                if owner_of[a] == owner_of[b]:
                    continue
                both = inside[:, a] & inside[:, b]
                if np.any(both & (np.minimum(hi_all[:, a], hi_all[:, b]) > np.maximum(lo_all[:, a], lo_all[:, b]))):
                    overlapping = True
                    break
            if overlapping:
                break
    if not overlapping and not pieces:
        # Disjoint bodies: each body's chord is the sum of its own intervals.
        exits = np.full((n, nb), -1.0)
        for col, j in enumerate(owner_of):
            piece = hi_all[:, col] - lo_all[:, col]
            chords[:, j] += piece
            exits[:, j] = np.where(piece > 0, np.maximum(exits[:, j], hi_all[:, col]), exits[:, j])
        chords[:, nb] = np.maximum(lengths - chords[:, :nb].sum(axis=1), 0.0)
        return Trace(chords, np.zeros((n, 0), dtype=np.intp), np.zeros((n, 0)), exits)

    # General case: cut each ray at every boundary, give each piece to the
    # last added body holding its middle.
    cuts = np.sort(np.concatenate([np.zeros((n, 1)), lo_all, hi_all, length], axis=1), axis=1)
    piece = np.diff(cuts, axis=1)  # (n, m)
    mid = 0.5 * (cuts[:, 1:] + cuts[:, :-1])
    owner = np.full(piece.shape, nb, dtype=np.intp)
    for col, j in enumerate(owner_of):  # later bodies overwrite earlier ones
        holds = (mid >= lo_all[:, col : col + 1]) & (mid <= hi_all[:, col : col + 1]) & (hi_all[:, col : col + 1] > lo_all[:, col : col + 1])
        owner = np.where(holds, j, owner)
    for j in range(nb + 1):
        chords[:, j] = np.where(owner == j, piece, 0.0).sum(axis=1)
    return Trace(chords, owner, piece)
