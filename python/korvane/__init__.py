"""korvane: answers a shielding engineer can use directly, on top of the
point-kernel module :mod:`korvane_core`.

- :func:`material`, :func:`material_names`: materials by name from the PNNL
  compendium (PNNL-15870 Rev. 2).
- :func:`gp_buildup`, :func:`gp_medium`, :func:`layered_buildup`:
  ANSI/ANS-6.4.3 G-P exposure build-up factors (numbers or numpy arrays), for
  the standard's media, materials matching them, and by equivalent atomic
  number any material; Broder's rule for layered shields.
- :mod:`korvane.attenuation`: photon attenuation in the module's convention
  and in the standard's (coherent scattering left out).
- :mod:`korvane.responses`: effective dose, H*(10), air kerma and exposure
  per fluence.
- :func:`photon_dose`: photon dose with build-up, line by line, at a distance,
  as any of those responses.
- :func:`thickness_for_dose`: the layer thickness that gives a target dose.
- :func:`nuclide_source`, :func:`available_nuclides`: the photon source of a
  radionuclide by name and activity (ENDF/B-VIII.1 decay data), with its
  progeny in equilibrium; it feeds :func:`photon_dose` directly.
- :class:`Model` with the shapes :class:`Sphere`, :class:`Box`,
  :class:`Cylinder`, :class:`Slab`, :class:`Segment`, :class:`Disk`,
  :class:`Rectangle`: point, line, area and volume sources among shields of
  any of these shapes, doses (:class:`ModelDose`) at any point.
- :func:`map_cases`: many cases in other processes or on a Dask cluster.
- :mod:`korvane.openmc` (imported on its own: ``import korvane.openmc``): the
  OpenMC bridge, Monte Carlo build-up factors and weight windows; needs the
  optional extra ``korvane[openmc]`` (Python 3.12+).

Units: energies in eV, lengths in cm, densities in g/cm³, doses in the
response's unit (Sv, Gy or R) per source particle, or per second with a
strength in particles per second.
"""

from korvane.buildup import (
    BuildupRangeError,
    BuildupRangeWarning,
    GPMedium,
    equivalent_z,
    gp_buildup,
    gp_media,
    gp_medium,
    layered_buildup,
)
from korvane.dose import PhotonDose, PhotonLine, photon_dose, resolve_source, thickness_for_dose
from korvane.geometry import Box, Cylinder, Disk, Model, ModelDose, Rectangle, Segment, Slab, Sphere
from korvane.materials import material, material_names
from korvane.parallel import CaseFailures, map_cases
from korvane.sources import (
    BQ_PER_CI,
    DEFAULT_MIN_INTENSITY,
    DecayLine,
    NuclideSource,
    available_nuclides,
    nuclide_source,
)

__all__ = [
    "BQ_PER_CI",
    "Box",
    "BuildupRangeError",
    "BuildupRangeWarning",
    "GPMedium",
    "CaseFailures",
    "Cylinder",
    "DEFAULT_MIN_INTENSITY",
    "DecayLine",
    "Disk",
    "Model",
    "ModelDose",
    "NuclideSource",
    "PhotonDose",
    "PhotonLine",
    "Rectangle",
    "Segment",
    "Slab",
    "Sphere",
    "available_nuclides",
    "equivalent_z",
    "gp_buildup",
    "gp_media",
    "gp_medium",
    "layered_buildup",
    "map_cases",
    "material",
    "material_names",
    "nuclide_source",
    "photon_dose",
    "resolve_source",
    "thickness_for_dose",
]
