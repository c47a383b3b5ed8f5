"""Cuts through a model and dose maps, with matplotlib (imported here only).

:func:`plot_model` draws the plane ``axis = at``: each body in the colour of
its material (the body added last on top, as the overlap rule says), the
sources (points, lines, outlines of areas and volumes), the detectors, and
optionally a dose map computed on a coarse grid of the same plane.
"""

from __future__ import annotations

from typing import Any, Optional, Sequence

import numpy as np

from korvane.geometry.shapes import Shape

__all__ = ["plot_model"]

_AXIS = {"x": 0, "y": 1, "z": 2}


def _plane_points(axis: int, at: float, u: np.ndarray, v: np.ndarray) -> np.ndarray:
    """3-D points of the plane axis = at for in-plane coordinates u, v (same shape)."""
    dims = [k for k in range(3) if k != axis]
    pts = np.empty(u.shape + (3,))
    pts[..., axis] = at
    pts[..., dims[0]] = u
    pts[..., dims[1]] = v
    return pts


def _default_extent(model: Any, axis: int, detectors: np.ndarray) -> tuple[float, float, float, float]:
    dims = [k for k in range(3) if k != axis]
    lo = np.full(3, np.inf)
    hi = np.full(3, -np.inf)
    shapes: list[Shape] = [b.shape for b in model.bodies]
    shapes += [s.where for s in model.sources if isinstance(s.where, Shape)]
    for shape in shapes:
        a, b = shape.bounding_box()
        lo = np.minimum(lo, np.where(np.isfinite(a), a, lo))
        hi = np.maximum(hi, np.where(np.isfinite(b), b, hi))
    pts = [np.asarray(s.where) for s in model.sources if not isinstance(s.where, Shape)]
    pts += list(detectors)
    for p in pts:
        lo = np.minimum(lo, p)
        hi = np.maximum(hi, p)
    lo = np.where(np.isfinite(lo), lo, -1.0)
    hi = np.where(np.isfinite(hi), hi, 1.0)
    span = np.maximum(hi - lo, 1e-6)
    pad = 0.08 * span.max()
    return (lo[dims[0]] - pad, hi[dims[0]] + pad, lo[dims[1]] - pad, hi[dims[1]] + pad)


def plot_model(model: Any, *, axis: str = "z", at: float = 0.0, extent: Optional[Sequence[float]] = None,
               detectors: Sequence[Sequence[float]] = (), dose_map: bool = False, dose_kwargs: Optional[dict] = None,
               map_points: int = 40, resolution: int = 400, ax: Any = None, title: Optional[str] = None) -> Any:
    """Draw a cut through ``model`` in the plane ``axis = at`` (cm).

    Args:
        model: a :class:`korvane.Model`.
        axis: "x", "y" or "z", the axis normal to the cut.
        at: the cut's coordinate along that axis.
        extent: (u_min, u_max, v_min, v_max) of the in-plane axes (in x, y, z
            order without ``axis``); default: every bounded body, source
            and detector with a margin.
        detectors: points to mark (and label with their dose when
            ``dose_map`` is set).
        dose_map: also compute the dose on a ``map_points`` x ``map_points``
            grid of the cut (points inside volume sources are left blank)
            and draw it in colour on a log scale over the bodies.
        dose_kwargs: keyword arguments of :meth:`Model.doses` (response,
            buildup, rtol: 1e-2 by default for a map).
        ax: a matplotlib Axes to draw into; a new figure otherwise.

    Returns:
        The matplotlib Axes.
    """
    import matplotlib.pyplot as plt
    from matplotlib.colors import LogNorm, ListedColormap
    from matplotlib.patches import Patch

    key = axis.strip().lower() if isinstance(axis, str) else axis
    if key not in _AXIS:
        raise ValueError(f"axis must be 'x', 'y' or 'z', got {axis!r}")
    k = _AXIS[key]
    dims = [d for d in range(3) if d != k]
    names = "xyz"
    det = np.array([np.asarray(p, dtype=float) for p in detectors]).reshape(-1, 3)
    u0, u1, v0, v1 = extent if extent is not None else _default_extent(model, k, det)
    if ax is None:
        _, ax = plt.subplots(figsize=(7, 6))

    # Bodies: the owner of every pixel, later bodies over earlier ones.
    n = int(resolution)
    uu, vv = np.meshgrid(np.linspace(u0, u1, n), np.linspace(v0, v1, n))
    pts = _plane_points(k, float(at), uu, vv).reshape(-1, 3)
    mats: list[Any] = []
    labels: list[str] = []
    owner = np.full(len(pts), -1)
    from korvane.geometry.model import _material_name

    for body in model.bodies:
        if body.material is None:
            idx = -1
        else:
            for idx, m in enumerate(mats):
                if m is body.material or m == body.material:
                    break
            else:
                mats.append(body.material)
                labels.append(_material_name(body.material, body.material_name))
                idx = len(mats) - 1
        owner = np.where(body.shape.contains(pts), idx, owner)
    palette = plt.get_cmap("tab10")
    colours = ["white"] + [palette(i % 10) for i in range(len(mats))]
    ax.imshow((owner + 1).reshape(n, n), origin="lower", extent=(u0, u1, v0, v1), cmap=ListedColormap(colours),
              vmin=-0.5, vmax=len(colours) - 0.5, interpolation="nearest", alpha=0.55 if dose_map else 0.8)
    handles = [Patch(color=colours[i + 1], label=labels[i]) for i in range(len(mats))]

    # Sources.
    for src in model.sources:
        where = src.where
        if not isinstance(where, Shape):
            p = np.asarray(where)
            ax.plot(p[dims[0]], p[dims[1]], marker="*", color="red", markersize=14, linestyle="none")
            ax.annotate(src.name, (p[dims[0]], p[dims[1]]), textcoords="offset points", xytext=(6, 6), color="red")
            continue
        if where.dim == 1:
            s, e = np.asarray(where.start), np.asarray(where.end)  # type: ignore[attr-defined]
            ax.plot([s[dims[0]], e[dims[0]]], [s[dims[1]], e[dims[1]]], color="red", linewidth=3)
            continue
        if where.dim == 2:
            # the outline of the area, projected on the cut
            lo, hi = where.parameter_box()
            t = np.linspace(0, 1, 200)
            edge = np.concatenate([
                np.stack([lo[0] + (hi[0] - lo[0]) * t, np.full_like(t, lo[1])], 1),
                np.stack([np.full_like(t, hi[0]), lo[1] + (hi[1] - lo[1]) * t], 1),
                np.stack([hi[0] - (hi[0] - lo[0]) * t, np.full_like(t, hi[1])], 1),
                np.stack([np.full_like(t, lo[0]), hi[1] - (hi[1] - lo[1]) * t], 1),
            ])
            p, _ = where.map(edge)
            ax.plot(p[:, dims[0]], p[:, dims[1]], color="red", linewidth=2)
            continue
        inside = where.contains(pts).reshape(n, n).astype(float)
        if inside.any():
            ax.contour(uu, vv, inside, levels=[0.5], colors="red", linewidths=2)
            ax.contourf(uu, vv, inside, levels=[0.5, 1.5], colors="none", hatches=["//"])
    handles.append(Patch(facecolor="none", edgecolor="red", hatch="//", label="source"))

    if dose_map:
        kw = {"rtol": 1e-2, **(dose_kwargs or {})}
        m = int(map_points)
        mu_, mv_ = np.meshgrid(np.linspace(u0, u1, m), np.linspace(v0, v1, m))
        grid = _plane_points(k, float(at), mu_, mv_).reshape(-1, 3)
        blank = np.zeros(len(grid), dtype=bool)
        for src in model.sources:
            if isinstance(src.where, Shape):
                if src.where.dim == 3:
                    blank |= src.where.contains(grid)
                else:
                    blank |= np.array([src.where.distance_to(p) < 1e-9 for p in grid])
            else:
                blank |= np.all(grid == np.asarray(src.where), axis=1)
        values = np.full(len(grid), np.nan)
        if (~blank).any():
            values[~blank] = model.doses(grid[~blank], **kw)
        image = values.reshape(m, m)
        positive = image[np.isfinite(image) & (image > 0)]
        if positive.size:
            unit = "Sv/s"
            try:
                from korvane.responses import response_unit as _response_unit

                unit = f"{_response_unit(kw.get('response', 'effective'))}/s"
            except Exception:  # pragma: no cover - labels only
                pass
            lo_v = max(positive.min(), positive.max() * 1e-12)
            mesh = ax.pcolormesh(mu_, mv_, np.where(image > 0, image, np.nan), shading="auto",
                                 norm=LogNorm(vmin=lo_v, vmax=positive.max()), cmap="viridis", alpha=0.75)
            ax.figure.colorbar(mesh, ax=ax, label=f"{kw.get('response', 'effective')} dose rate, {unit}")

    for i, p in enumerate(det):
        ax.plot(p[dims[0]], p[dims[1]], marker="o", color="black", markersize=7, linestyle="none")
        ax.annotate(f"D{i + 1}", (p[dims[0]], p[dims[1]]), textcoords="offset points", xytext=(6, -12))
    if len(det):
        handles.append(Patch(color="black", label="detectors"))

    ax.set_xlim(u0, u1)
    ax.set_ylim(v0, v1)
    ax.set_aspect("equal")
    ax.set_xlabel(f"{names[dims[0]]} (cm)")
    ax.set_ylabel(f"{names[dims[1]]} (cm)")
    ax.set_title(title or f"cut at {names[k]} = {at:g} cm")
    ax.legend(handles=handles, loc="upper left", fontsize=8, framealpha=0.8)
    return ax
