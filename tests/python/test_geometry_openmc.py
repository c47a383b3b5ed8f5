"""The geometry model against a real OpenMC run: a self-absorbing cylinder
source behind an iron slab (the reduced case of bench/bench_openmc_geometry.py).

Skips without OpenMC (the optional extra, Python 3.12+), the raw data in
../shared/nucdata or the njoy/openmc executables. The source cylinder is of
hydrogen (1 g/cm3), whose data the library tool builds in a second or two;
the slab is iron. Set KORVANE_OPENMC_DATA to a folder to build the library
there once and reuse it.
"""

from __future__ import annotations

import importlib.util
import os
import shutil
from pathlib import Path

import pytest

import korvane_core as k

REPO = Path(__file__).resolve().parents[2]
NUCDATA = REPO.parent / "shared" / "nucdata"
HAVE_OPENMC = importlib.util.find_spec("openmc") is not None

pytestmark = [
    pytest.mark.filterwarnings("ignore:Setting the shape on a NumPy array:DeprecationWarning"),
    pytest.mark.filterwarnings("ignore:Interpolation scheme for continuous tabular:UserWarning"),
]


def _load(path: Path, name: str):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def library(tmp_path_factory):
    if not HAVE_OPENMC:
        pytest.skip("OpenMC is not installed (extra korvane[openmc], Python 3.12+)")
    if os.environ.get("KORVANE_SANITIZED"):
        pytest.skip("OpenMC runs are left out of the sanitizer pass")
    if not NUCDATA.is_dir():
        pytest.skip("raw nuclear data (../shared/nucdata) not available")
    for program in ("njoy", "openmc"):
        if shutil.which(program) is None:
            pytest.skip(f"the {program} executable is not on PATH")
    tool = _load(REPO / "tools" / "openmc" / "make_library.py", "make_library")
    folder = os.environ.get("KORVANE_OPENMC_DATA") or tmp_path_factory.mktemp("openmc-data")
    return tool.build_library(folder, ["H", "Fe"], ["H1", "Fe54"], nucdata=NUCDATA, log=None)


def test_cylinder_source_behind_a_slab_agrees_with_openmc(library):
    bench = _load(REPO / "bench" / "bench_openmc_geometry.py", "bench_openmc_geometry")
    mats = (k.Material({"H": 1.0}, 1.0), k.Material({"Fe": 1.0}, 7.874))
    mc, _ = bench.run_openmc(20_000, 10, str(library), mats=mats)
    mine = bench.model_values(rtol=1e-3, mats=mats, rules=("gp-layered",))
    for cell in ("ring", "disk"):
        u, su = mc[cell]["uncollided"]
        # uncollided: the same geometry, self-absorption and attenuation, within the statistics
        # (about 5 % on the ring, 20 % on the small disk at this size)
        assert abs(mine[cell]["uncollided fluence, full mu"] - u) < 4 * su
    # With build-up, on the ring: infinite-medium G-P factors (hydrogen takes beryllium's, the
    # lightest of the standard) in a finite geometry without backscatter beyond the detector
    # overestimate; measured 1.34 +- 5 % here, 1.18 for the water cylinder of the bench.
    kerma, _ = mc["ring"]["kerma"]
    assert 1.0 < mine["ring"]["air kerma, gp-layered"] / kerma < 1.7
