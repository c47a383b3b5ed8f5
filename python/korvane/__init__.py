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
- :func:`neutron_source`, :func:`neutron_dose`: neutron sources by name
  (Cf-252, Am-Be, Pu-Be, D-T, D-D) and their dose with the secondary photons.
- :mod:`korvane.units`: ``result.rate("uSv/h")`` on every dose result.
- :func:`load_case`, :func:`run_case`, :func:`report`: TOML case files
  (the ``korvane run case.toml`` command) and CSV/Markdown tables.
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
from korvane.case import CaseError, load_case, run_case
from korvane.geometry import Box, Cylinder, Disk, Model, ModelDose, Rectangle, Segment, Slab, Sphere
from korvane.materials import material, material_names
from korvane.neutron import NeutronDose, NeutronGroupDose, neutron_dose
from korvane.neutron_sources import NeutronSource, PhotonEmission, neutron_source, neutron_source_names
from korvane.parallel import CaseFailures, CaseLost, WorkerDied, map_cases
from korvane.report import report
from korvane.sources import (
    BQ_PER_CI,
    BremsstrahlungWarning,
    NeutronEmitterWarning,
    DEFAULT_MIN_INTENSITY,
    DecayLine,
    NuclideSource,
    available_nuclides,
    nuclide_source,
)

__all__ = [
    "BQ_PER_CI",
    "BremsstrahlungWarning",
    "NeutronEmitterWarning",
    "Box",
    "BuildupRangeError",
    "CaseError",
    "BuildupRangeWarning",
    "GPMedium",
    "CaseFailures",
    "CaseLost",
    "Cylinder",
    "DEFAULT_MIN_INTENSITY",
    "DecayLine",
    "NeutronDose",
    "NeutronGroupDose",
    "NeutronSource",
    "PhotonEmission",
    "Disk",
    "Model",
    "ModelDose",
    "NuclideSource",
    "PhotonDose",
    "PhotonLine",
    "WorkerDied",
    "Rectangle",
    "Segment",
    "Slab",
    "Sphere",
    "available_nuclides",
    "equivalent_z",
    "gp_buildup",
    "gp_media",
    "load_case",
    "gp_medium",
    "layered_buildup",
    "map_cases",
    "material",
    "material_names",
    "neutron_dose",
    "neutron_source",
    "neutron_source_names",
    "nuclide_source",
    "photon_dose",
    "report",
    "resolve_source",
    "run_case",
    "thickness_for_dose",
]
