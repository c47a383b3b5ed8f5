"""Geometry of a shielding problem: shapes, sources in them, doses anywhere.

- :mod:`~korvane.geometry.shapes`: :class:`Sphere`, :class:`Box`,
  :class:`Cylinder`, :class:`Slab` (bodies); :class:`Segment`, :class:`Disk`,
  :class:`Rectangle` (line and area sources).
- :mod:`~korvane.geometry.tracing`: chords of rays through the bodies; the
  overlap rule (the body added last fills the overlap).
- :mod:`~korvane.geometry.quadrature`: adaptive Gauss quadrature over
  lines, areas and volumes with an error estimate.
- :mod:`~korvane.geometry.model`: :class:`Model` and its :class:`ModelDose`.
- :mod:`~korvane.geometry.plot`: cuts through a model and dose maps (matplotlib).
"""

from korvane.geometry.model import Body, LineDose, Model, ModelDose, ModelSource, SourceDose
from korvane.geometry.shapes import Box, Cylinder, Disk, Rectangle, Segment, Shape, Slab, Sphere

__all__ = [
    "Body", "Box", "Cylinder", "Disk", "LineDose", "Model", "ModelDose", "ModelSource", "Rectangle",
    "Segment", "Shape", "Slab", "SourceDose", "Sphere",
]
