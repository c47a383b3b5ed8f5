"""Neutron dose at a distance, with the photons the neutrons make in the shield.

:func:`neutron_dose` takes a neutron source (a `korvane_core.Source`, one
energy or a spectrum, or a :class:`korvane.NeutronSource`) and a layer stack,
and returns the neutron dose, the dose of the secondary photons (capture and
inelastic photons made in the shield, from
:func:`korvane_core.calculate_secondary_photon_dose`) and, for sources that
emit photons themselves (Am-Be, Pu-Be), the dose of those photons.

The module's secondary-photon routine takes one neutron energy; a spectrum is
done group by group, each group's doses weighted by its share of the source.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any, NamedTuple, Optional, Sequence, Union

import korvane_core
from korvane_core import Layer, Source

from korvane.dose import _as_layers, _lines, _with_distance, resolve_source
from korvane.units import DoseRateMixin

__all__ = ["NeutronDose", "NeutronGroupDose", "model_neutron_dose", "neutron_dose", "ray_layers"]

_CORE_BUILDUP = (korvane_core.BuildupModel, korvane_core.BuildupResult, korvane_core.InterpolationResult)

#: Photon energies (eV) over which the ratio of a photon response to the
#: AP effective dose is bounded when the secondary photons are converted to
#: H*(10): capture and inelastic photons of shields lie in 0.5-10 MeV.
SECONDARY_PHOTON_RANGE_EV = (0.5e6, 10e6)


class NeutronGroupDose(NamedTuple):
    """One energy (group) of a :class:`NeutronDose`."""

    energy_ev: float
    #: share of the source's neutrons (sums to 1)
    weight: float
    #: neutron fluence at the detector from this group, per source neutron
    #: times the strength (1/cm^2, or 1/cm^2/s)
    flux: float
    neutron_dose: float
    secondary_photon_dose: float


@dataclass(frozen=True)
class NeutronDose(DoseRateMixin):
    """Dose of a neutron source at the detector.

    ``dose`` is the total: neutrons, secondary photons and the source's own
    photons. Doses are in the response's unit (Sv for "effective" and
    "H*(10)") per source neutron times ``strength``: Sv/s for a strength in
    neutrons per second; ``rate("uSv/h")`` reads them in other units.
    """

    dose: float
    neutron_dose: float
    secondary_photon_dose: float
    #: dose of the photons the source emits itself (Am-Be 4.44 MeV), 0 if none
    source_photon_dose: float
    response: str
    geometry: str
    strength: float
    distance_cm: float
    groups: tuple[NeutronGroupDose, ...]
    #: how the secondary photons were turned into the response
    secondary_method: str = "core"
    #: "removal" (uncollided neutrons, the module's point kernel) or the repr
    #: of a korvane_core build-up object applied to the neutrons
    buildup: Optional[str] = None
    source_name: Optional[str] = None
    #: the neutron dose without the neutron build-up model (equal to
    #: ``neutron_dose`` when none is given)
    uncollided_dose: float = 0.0

    def to_dict(self) -> dict[str, Any]:
        """Plain dict (JSON-serialisable)."""
        return {
            "kind": "neutron",
            "dose": self.dose,
            "neutron_dose": self.neutron_dose,
            "secondary_photon_dose": self.secondary_photon_dose,
            "source_photon_dose": self.source_photon_dose,
            "uncollided_dose": self.uncollided_dose,
            "response": self.response,
            "geometry": self.geometry,
            "strength": self.strength,
            "distance_cm": self.distance_cm,
            "secondary_method": self.secondary_method,
            "buildup": self.buildup,
            "source_name": self.source_name,
            "groups": [g._asdict() for g in self.groups],
        }

    def __repr__(self) -> str:
        unit = "Sv" if self.strength == 1.0 else "Sv/s"
        return (
            f"NeutronDose(dose={self.dose:.4e} {unit}: neutrons {self.neutron_dose:.4e}, secondary photons "
            f"{self.secondary_photon_dose:.4e}, source photons {self.source_photon_dose:.4e}; "
            f"response={self.response!r}, geometry={self.geometry!r}, distance_cm={self.distance_cm:g}, "
            f"strength={self.strength:g}, {len(self.groups)} groups)"
        )


def _check_response(response: str) -> str:
    try:
        from korvane.responses import check_response
    except ImportError:  # the responses table is not there: effective dose only
        if isinstance(response, str) and response.strip().lower() == "effective":
            return "effective"
        raise ValueError(f"response {response!r} needs korvane.responses; only 'effective' is available") from None
    name = check_response("neutron", response)
    return name


def _neutron_coefficients(response: str, energies: list[float], geometry: str) -> list[float]:
    from korvane.responses import fluence_to_response

    values = fluence_to_response("neutron", response, energies, geometry)
    return [float(v) for v in values]


def _secondary_ratio(response: str) -> float:
    """Upper bound of (photon coefficient of ``response``) / (photon AP
    effective-dose coefficient) over 0.5-10 MeV."""
    import numpy as np

    from korvane.responses import fluence_to_response

    e = np.geomspace(*SECONDARY_PHOTON_RANGE_EV, 60)
    ratio = np.asarray(fluence_to_response("photon", response, e)) / np.asarray(
        fluence_to_response("photon", "effective", e, "AP")
    )
    return float(ratio.max())


def neutron_dose(
    layers: Union[Layer, Sequence[Layer]],
    source: Any,
    *,
    distance_cm: Optional[float] = None,
    response: str = "effective",
    geometry: str = "AP",
    secondary: bool = True,
    strength: float = 1.0,
    buildup: Any = None,
    source_photons: bool = True,
) -> NeutronDose:
    """Neutron dose of a point source inside spherical shells.

    Each energy of the source (one, or each group of a spectrum) is taken on
    its own: the neutron dose is the module's uncollided (removal) point
    kernel, the flux at the detector times the response's coefficient; the
    secondary photons are those of
    :func:`korvane_core.calculate_secondary_photon_dose` for that energy;
    the group's doses are weighted by its share of the neutrons.

    Args:
        layers: the shells from the source outward.
        source: a neutron `korvane_core.Source` or an object with ``source``
            and ``strength`` such as :func:`korvane.neutron_source`'s.
        distance_cm: source-to-detector distance (a void layer is added
            beyond the shield); None: the detector is on the outer surface.
        response: "effective" (ICRP-116, in ``geometry``) or "H*(10)"
            (ICRP-74 ambient dose equivalent; ``geometry`` is then not used
            for the neutrons).
        geometry: "AP", "PA", "RLAT", "LLAT", "ROT" or "ISO".
        secondary: add the photons made in the shield.
        strength: neutrons per second multiplied into the doses; leave 1.0
            when the source object carries its own.
        buildup: None, or a korvane_core build-up object applied to the
            neutrons as korvane_core.calculate_dose applies it.
        source_photons: add the dose of the photons the source emits itself
            (``source.photons``; Am-Be and Pu-Be 4.44 MeV), computed by
            :func:`korvane.photon_dose` with G-P build-up.

    Returns:
        :class:`NeutronDose`. For "H*(10)" the module gives the secondary
        photons' effective dose only, not their spectrum: their H*(10) is
        taken as their AP effective dose times the largest ratio of the
        photon H*(10) to AP effective-dose coefficients over 0.5-10 MeV (an
        upper bound, at most about 25 % above; ``secondary_method`` says so).

    Raises:
        ValueError: a photon source, an unknown response or geometry, a
            response without neutron coefficients (air kerma, exposure).
    """
    core_source, s = resolve_source(source, strength)
    if core_source.particle != "neutron":
        raise ValueError("neutron_dose needs a neutron source; for photons use korvane.photon_dose")
    canonical = _check_response(response)
    neutron_buildup = None
    if buildup is not None:
        if not isinstance(buildup, _CORE_BUILDUP):
            raise ValueError(f"buildup must be None or a korvane_core build-up object, got {buildup!r}")
        neutron_buildup = buildup
    stack = _with_distance(_as_layers(layers), distance_cm)
    distance = sum(layer.thickness for layer in stack)
    lines = _lines(core_source)
    # The whole source once: the core checks the geometry and the stack.
    korvane_core.calculate_dose(stack, core_source, geometry)
    coefficients = None if canonical == "effective" else _neutron_coefficients(canonical, [e for e, _ in lines], geometry)

    groups: list[NeutronGroupDose] = []
    uncollided_total = []
    for i, (energy, weight) in enumerate(lines):
        mono = Source("neutron", energy)
        r = korvane_core.calculate_dose(stack, mono, geometry, neutron_buildup)
        flux = r.flux * weight * s
        if coefficients is None:
            n = (r.dose or 0.0) * weight * s
            uncollided = n if neutron_buildup is None else (korvane_core.calculate_dose(stack, mono, geometry).dose or 0.0) * weight * s
        else:
            b = r.buildup_factor if neutron_buildup is not None else 1.0
            n = flux * coefficients[i]
            uncollided = n / b if b else n
        uncollided_total.append(uncollided)
        g = 0.0
        if secondary:
            sg = korvane_core.calculate_secondary_photon_dose(stack, mono, geometry if coefficients is None else "AP",
                                                              neutron_buildup)
            g = sg.secondary_photon_dose * weight * s
        groups.append(NeutronGroupDose(energy, weight, flux, n, g))

    neutron = math.fsum(g.neutron_dose for g in groups)
    second = math.fsum(g.secondary_photon_dose for g in groups)
    method = "core" if secondary else "none"
    if secondary and coefficients is not None:
        ratio = _secondary_ratio(canonical)
        second *= ratio
        groups = [g._replace(secondary_photon_dose=g.secondary_photon_dose * ratio) for g in groups]
        method = (f"AP effective dose x {ratio:.4g} (largest {canonical}/E(AP) ratio of the photon "
                  f"coefficients over 0.5-10 MeV)")

    photon_part = 0.0
    photons = getattr(source, "photons", None) if source_photons else None
    if photons is not None:
        from korvane.dose import photon_dose

        kwargs: dict[str, Any] = {} if canonical == "effective" else {"response": canonical}
        photon_part = photon_dose(stack, photons, geometry=geometry, **kwargs).dose
    total = neutron + second + photon_part
    return NeutronDose(
        dose=total,
        neutron_dose=neutron,
        secondary_photon_dose=second,
        source_photon_dose=photon_part,
        response=canonical,
        geometry=geometry,
        strength=s,
        distance_cm=distance,
        groups=tuple(groups),
        secondary_method=method,
        buildup=None if neutron_buildup is None else repr(neutron_buildup),
        source_name=getattr(source, "name", None),
        uncollided_dose=math.fsum(uncollided_total),
    )


def ray_layers(model: Any, at: Any, point: Any) -> list[Layer]:
    """The layers a straight ray from ``at`` to ``point`` crosses in a
    :class:`korvane.Model`, in order, with the model's overlap rule (the body
    added last fills an overlap) and its filler between the bodies; adjacent
    pieces of one body are merged. Lengths in cm."""
    import numpy as np

    from korvane.geometry.shapes import as_point
    from korvane.geometry.tracing import rays_to, trace

    a = as_point(at, "source point")[None, :]
    b = as_point(point, "detector point")
    d, length = rays_to(a, b)
    if not length[0] > 0:
        raise ValueError("the detector is on the source point")
    bodies = [body for body in model.bodies if body.source is None]
    tr = trace([body.shape for body in bodies], a, d, length, pieces=True)
    materials = [body.material for body in bodies] + [model.filler]
    layers: list[Layer] = []
    owner_before = -1
    for owner, piece in zip(tr.owners[0], tr.pieces[0]):
        if not piece > 0:
            continue
        owner = int(owner)
        if owner == owner_before and layers:
            last = layers.pop()
            piece = last.thickness + float(piece)
        mat = materials[owner]
        layers.append(Layer(float(piece), mat) if mat is not None else Layer(float(piece)))
        owner_before = owner
    if not layers:
        layers = [Layer(float(length[0]))]
    return layers


def model_neutron_dose(
    model: Any,
    source: Any,
    at: Any,
    point: Any,
    *,
    response: str = "effective",
    geometry: str = "AP",
    secondary: bool = True,
    strength: float = 1.0,
    source_photons: bool = True,
) -> NeutronDose:
    """Dose at ``point`` of a neutron point source at ``at`` in a
    :class:`korvane.Model`: :func:`neutron_dose` of the layers the straight
    ray crosses (:func:`ray_layers`), the point kernel the model applies to
    photons. The secondary photons are those of the module's routine for
    that sequence of layers, as for a spherical stack."""
    layers = ray_layers(model, at, point)
    return neutron_dose(layers, source, response=response, geometry=geometry, secondary=secondary,
                        strength=strength, source_photons=source_photons)
