"""Adaptive Gauss quadrature over points, lines, areas and volumes.

A source region maps a parameter box onto itself (see
:mod:`korvane.geometry.shapes`). The box is cut into cells; on each cell two
tensor Gauss-Legendre rules of neighbouring orders are applied to the same
integrand. The higher one gives the cell's value, the difference between the
two its error estimate. While the summed estimates exceed ``rtol`` times the
total, the cells carrying the largest estimates are halved along every axis
and evaluated afresh. The reported relative error is the sum of the cells'
estimates over the total: a bound-like, usually pessimistic figure, since it
measures the lower rule's error while the higher rule's value is kept.

The integrand is smooth in the interior of a source away from the detector
(1/r^2 and exponentials), so the rules converge fast there; the cells near
the detector and along shadow edges (where a ray starts to graze a body) are
the ones that get cut.
"""

from __future__ import annotations

import functools
import warnings
from dataclasses import dataclass
from typing import Callable, Optional

import numpy as np

from korvane.geometry.shapes import Shape

__all__ = ["Integral", "integrate", "gauss_rule", "ORDERS"]

#: (higher, lower) Gauss-Legendre orders per axis, by the region's dimension.
ORDERS = {1: (8, 6), 2: (6, 4), 3: (5, 3)}
#: Values (nodes x integrand columns) evaluated in one batch: bounds the
#: size of the integrand's arrays (a few tens of MB).
CHUNK_VALUES = 1 << 18
#: Evaluations after which the refinement stops and warns.
MAX_NODES = 20_000_000


@dataclass(frozen=True)
class Integral:
    """Result of :func:`integrate`."""

    value: np.ndarray  # (q,) integral of each column of the integrand
    rel_error: float  # estimated relative error of the control quantity
    cells: int
    nodes: int  # integrand evaluations


@functools.lru_cache(maxsize=None)
def gauss_rule(order: int, dim: int) -> tuple[np.ndarray, np.ndarray]:
    """Tensor Gauss-Legendre nodes (order**dim, dim) on [0, 1]^dim and their weights."""
    x, w = np.polynomial.legendre.leggauss(order)
    x = 0.5 * (x + 1.0)
    w = 0.5 * w
    grids = np.meshgrid(*([x] * dim), indexing="ij")
    wgrids = np.meshgrid(*([w] * dim), indexing="ij")
    nodes = np.stack([g.ravel() for g in grids], axis=1)
    weights = np.prod(np.stack([g.ravel() for g in wgrids], axis=1), axis=1)
    nodes.setflags(write=False)
    weights.setflags(write=False)
    return nodes, weights


def _children(lo: np.ndarray, hi: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Halve every cell along every axis: (n * 2**dim, dim)."""
    dim = lo.shape[1]
    mid = 0.5 * (lo + hi)
    los, his = [], []
    for corner in range(2**dim):
        bits = np.array([(corner >> k) & 1 for k in range(dim)], dtype=bool)
        los.append(np.where(bits, mid, lo))
        his.append(np.where(bits, hi, mid))
    return np.concatenate(los), np.concatenate(his)


def _evaluate_cells(shape: Shape, lo: np.ndarray, hi: np.ndarray,
                    f: Callable[[np.ndarray], np.ndarray], orders: tuple[int, int],
                    control: np.ndarray) -> tuple[np.ndarray, np.ndarray, int]:
    """Higher-rule values (n, q) and error estimates (n,) of the cells."""
    dim = lo.shape[1]
    xh, wh = gauss_rule(orders[0], dim)
    xl, wl = gauss_rule(orders[1], dim)
    x = np.concatenate([xh, xl])
    nh = len(xh)
    per_cell = len(x)
    step = max(1, CHUNK_VALUES // (per_cell * max(1, len(control))))
    values = []
    errors = []
    for a in range(0, len(lo), step):
        clo, chi = lo[a : a + step], hi[a : a + step]
        size = chi - clo
        u = clo[:, None, :] + size[:, None, :] * x[None, :, :]  # (c, per_cell, dim)
        points, jac = shape.map(u)
        vol = np.prod(size, axis=1)[:, None] * jac  # (c, per_cell)
        g = f(points.reshape(-1, 3)).reshape(len(clo), per_cell, -1)
        g = g * vol[:, :, None]
        qh = np.einsum("cnq,n->cq", g[:, :nh], wh)
        ql = np.einsum("cnq,n->cq", g[:, nh:], wl)
        values.append(qh)
        errors.append(np.abs((qh - ql) @ control))
    return np.concatenate(values), np.concatenate(errors), len(lo) * per_cell


def integrate(shape: Shape, f: Callable[[np.ndarray], np.ndarray], control: np.ndarray, rtol: float, *,
              point: Optional[np.ndarray] = None, max_nodes: int = MAX_NODES) -> Integral:
    """Integral over the region of ``shape`` of the integrand ``f``.

    Args:
        shape: the region (ignored when ``point`` is given).
        f: maps points (n, 3) to integrand values (n, q).
        control: (q,) weights of the quantity whose relative error must stay
            below ``rtol`` (for a dose: 1 on every line's dose).
        rtol: target relative error of the control quantity.
        point: a point source: the integrand at that point, exact.
        max_nodes: refinement stops (with a RuntimeWarning) after this many
            evaluations.
    """
    if point is not None:
        return Integral(f(point[None, :])[0], 0.0, 0, 1)
    dim = shape.dim
    assert dim is not None and dim >= 1
    orders = ORDERS[dim]
    lo0, hi0 = shape.parameter_box()
    lo, hi = _children(lo0[None, :], hi0[None, :])  # start from 2**dim cells
    values, errors, nodes = _evaluate_cells(shape, lo, hi, f, orders, control)
    while True:
        total = values.sum(axis=0)
        target = rtol * abs(float(total @ control))
        err = float(errors.sum())
        if err <= target or not np.isfinite(err):
            break
        if nodes >= max_nodes:
            warnings.warn(
                f"quadrature stopped after {nodes} evaluations at an estimated relative error of "
                f"{err / max(abs(float(total @ control)), 1e-300):.2g} (asked for {rtol:g})",
                RuntimeWarning, stacklevel=3,
            )
            break
        # Cut the cells with the largest estimates until what is left of the
        # error is a quarter of the target.
        order = np.argsort(errors)[::-1]
        remaining = err - np.cumsum(errors[order])
        count = int(np.searchsorted(-remaining, -0.25 * target)) + 1
        count = min(max(count, 1), len(order))
        cut = order[:count]
        keep = np.ones(len(errors), dtype=bool)
        keep[cut] = False
        clo, chi = _children(lo[cut], hi[cut])
        cvalues, cerrors, n_new = _evaluate_cells(shape, clo, chi, f, orders, control)
        nodes += n_new
        lo = np.concatenate([lo[keep], clo])
        hi = np.concatenate([hi[keep], chi])
        values = np.concatenate([values[keep], cvalues])
        errors = np.concatenate([errors[keep], cerrors])
    total = values.sum(axis=0)
    ref = abs(float(total @ control))
    rel = float(errors.sum()) / ref if ref > 0 else 0.0
    return Integral(total, rel, len(lo), nodes)
