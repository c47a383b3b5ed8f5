"""Shared pieces of the OpenMC benchmarks (bench_openmc_*.py).

Each benchmark builds the OpenMC data it needs with korvane.openmc.make_library
into a folder of its own (default build/openmc-data, reused between runs) and
runs OpenMC with one thread unless told otherwise.
"""

from __future__ import annotations

import argparse
import os
import resource
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
SHARED = REPO.parent / "shared"


def arguments(description: str) -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--data", default=str(REPO / "build" / "openmc-data"),
                        help="folder of the OpenMC data library (built there if needed)")
    parser.add_argument("--nucdata", default=str(SHARED / "nucdata"), help="raw nuclear data")
    parser.add_argument("--threads", type=int, default=1, help="OpenMP threads for OpenMC")
    parser.add_argument("--workdir", default=None,
                        help="keep OpenMC's files here (default: temporary folders)")
    return parser


def ensure_library(args: argparse.Namespace, photon=(), neutron=()) -> Path:
    """Build (or reuse) the library and point OpenMC at it."""
    import openmc

    import korvane.openmc as ko

    index = ko.make_library(args.data, photon, neutron, nucdata=args.nucdata,
                            log=lambda line: print("  data:", line))
    openmc.config["cross_sections"] = index
    os.environ["OPENMC_CROSS_SECTIONS"] = str(index)
    return index


def workdir(args: argparse.Namespace, name: str) -> Path | None:
    return None if args.workdir is None else Path(args.workdir) / name


class CpuClock:
    """CPU time (user + system) of finished child processes, i.e. of OpenMC runs."""

    def __enter__(self) -> "CpuClock":
        use = resource.getrusage(resource.RUSAGE_CHILDREN)
        self._start = use.ru_utime + use.ru_stime
        self._wall = time.perf_counter()
        return self

    def __exit__(self, *exc) -> None:
        use = resource.getrusage(resource.RUSAGE_CHILDREN)
        self.cpu_s = use.ru_utime + use.ru_stime - self._start
        self.wall_s = time.perf_counter() - self._wall


def photon_mu(material, energy_ev: float, coherent: bool = False) -> float:
    """Linear attenuation coefficient (1/cm) from the OpenMC photon data in use.

    Without coherent scattering by default: the ANS-6.4.3 build-up factors were
    computed without it, and their mean free path excludes it.
    """
    import openmc.data

    lib = openmc.data.DataLibrary.from_xml(openmc.config["cross_sections"])
    moles: dict[str, float] = {}
    for nuc, w in material.nuclide_mass_fractions().items():
        el = "".join(ch for ch in nuc if ch.isalpha())
        moles[el] = moles.get(el, 0.0) + w / openmc.data.atomic_mass(nuc)
    reactions = (502, 504, 515, 517, 522) if coherent else (504, 515, 517, 522)
    mu = 0.0
    for el, m in moles.items():
        data = openmc.data.IncidentPhoton.from_hdf5(lib.get_by_material(el, data_type="photon")["path"])
        sigma = sum(data[mt].xs(energy_ev) for mt in reactions if mt in data.reactions)
        mu += material.density * 0.602214076 * m * sigma
    return mu
