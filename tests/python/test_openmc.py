"""OpenMC bridge: the data tool, the OpenMC model of a problem, Monte Carlo
build-up results and their round trip through the store and the fit, and
weight windows read back and used by OpenMC.

Everything but the first test needs OpenMC (the optional extra, Python 3.12+),
the raw data in ../shared/nucdata and the njoy executable; without them the
tests skip. The runs are tiny: a hydrogen medium, whose data (H photon, H1
neutron) the data tool builds in a second. Set KORVANE_OPENMC_DATA to a folder
to build that library there once and reuse it.
"""

from __future__ import annotations

import importlib.util
import math
import os
import shutil
import sys
from pathlib import Path
from types import SimpleNamespace
from xml.etree import ElementTree

import pytest

import korvane_core as k
import korvane.openmc as ko

REPO = Path(__file__).resolve().parents[2]
NUCDATA = REPO.parent / "shared" / "nucdata"
HAVE_OPENMC = importlib.util.find_spec("openmc") is not None
needs_openmc = pytest.mark.skipif(
    not HAVE_OPENMC, reason="OpenMC is not installed (extra korvane[openmc], Python 3.12+)")

pytestmark = [
    # OpenMC's own data readers, not this code
    pytest.mark.filterwarnings("ignore:Setting the shape on a NumPy array:DeprecationWarning"),
    pytest.mark.filterwarnings("ignore:Interpolation scheme for continuous tabular:UserWarning"),
]

HYDROGEN = k.Material({"H": 1.0}, 1.0)  # natural hydrogen (H1 + H2), dense enough for short runs
PHOTON = k.Source("photon", 1e6)


def test_missing_openmc_names_the_extra(monkeypatch):
    monkeypatch.setitem(sys.modules, "openmc", None)
    with pytest.raises(ImportError, match=r"korvane\[openmc\]"):
        ko.weight_windows(None)
    with pytest.raises(ImportError, match=r"korvane\[openmc\]"):
        ko.model([k.Layer(1.0, HYDROGEN)], PHOTON)


# --------------------------------------------------------------------------
# Data tool


def _checkout_tool():
    spec = importlib.util.spec_from_file_location(
        "make_library", REPO / "tools" / "openmc" / "make_library.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def tool():
    """The packaged data tool (korvane.openmc.make_library and its module)."""
    if not HAVE_OPENMC:
        pytest.skip("OpenMC is not installed (extra korvane[openmc], Python 3.12+)")
    if os.environ.get("KORVANE_SANITIZED"):
        pytest.skip("OpenMC runs are left out of the sanitizer pass (the ASan preload would reach them)")
    if not NUCDATA.is_dir():
        pytest.skip("raw nuclear data (../shared/nucdata) not available")
    for program in ("njoy", "openmc"):
        if shutil.which(program) is None:
            pytest.skip(f"the {program} executable is not on PATH")
    from korvane import _openmc_data

    assert ko.make_library is _openmc_data.make_library
    return _openmc_data


@pytest.fixture(scope="module")
def library(tool, tmp_path_factory):
    """cross_sections.xml with H photon and H1 neutron data; OpenMC is pointed at it."""
    import openmc

    import openmc.data

    folder = os.environ.get("KORVANE_OPENMC_DATA") or tmp_path_factory.mktemp("openmc-data")
    built = tool.make_library(folder, ["H"], ["H1"], nucdata=NUCDATA, log=None)
    # Exactly these two, whatever else a reused folder holds.
    full = openmc.data.DataLibrary.from_xml(str(built))
    only = openmc.data.DataLibrary()
    for name, kind in (("H", "photon"), ("H1", "neutron")):
        only.register_file(full.get_by_material(name, data_type=kind)["path"])
    index = tmp_path_factory.mktemp("openmc-index") / "cross_sections.xml"
    only.export_to_xml(str(index))
    previous = openmc.config.get("cross_sections")
    openmc.config["cross_sections"] = index
    yield index
    if previous is None:
        del openmc.config["cross_sections"]
    else:
        openmc.config["cross_sections"] = previous


def test_library_holds_what_was_asked_and_is_kept_on_rerun(library, tool):
    import openmc.data

    lib = openmc.data.DataLibrary.from_xml(str(library))
    kinds = {(entry["type"], name) for entry in lib.libraries for name in entry["materials"]}
    assert kinds == {("photon", "H"), ("neutron", "H1")}
    stamps = {e["path"]: Path(e["path"]).stat().st_mtime_ns for e in lib.libraries}
    lines = []
    folder = Path(lib.libraries[0]["path"]).parents[1]
    tool.make_library(folder, ["H"], ["H1"], nucdata=NUCDATA, log=lines.append)
    assert all(line.endswith("kept") for line in lines) and len(lines) == 2
    assert {p: Path(p).stat().st_mtime_ns for p in stamps} == stamps


@pytest.mark.parametrize("photon, neutron, message", [
    (["Xx"], [], "unknown element symbol 'Xx'"),
    ([], ["h1"], "not a nuclide name: 'h1'"),
    ([], ["H9"], "neutron data for H9: no evaluation"),
])
def test_tool_refuses_unknown_names(tool, tmp_path, photon, neutron, message):
    with pytest.raises(tool.LibraryError, match=message):
        tool.make_library(tmp_path, photon, neutron, nucdata=NUCDATA, log=None)


def test_tool_keeps_what_it_built_when_one_nuclide_fails(tool, tmp_path):
    import openmc.data

    # The trimmed H2 evaluation lacks sections NJOY reads; H photon data still land.
    with pytest.raises(tool.LibraryError, match=r"H2: no usable evaluation.*NJOY failed"):
        tool.make_library(tmp_path, ["H"], ["H2"], nucdata=NUCDATA, log=None)
    lib = openmc.data.DataLibrary.from_xml(str(tmp_path / "cross_sections.xml"))
    assert [e["materials"] for e in lib.libraries] == [["H"]]
    assert not list(tmp_path.rglob("*.part"))


@pytest.mark.parametrize("entry", ["package", "checkout"])
def test_tool_command_line(tool, tmp_path, capsys, entry):
    main = tool.main if entry == "package" else _checkout_tool().main
    assert main([str(tmp_path), "--photon", "H", "--nucdata", str(NUCDATA)]) == 0
    assert f"OPENMC_CROSS_SECTIONS={tmp_path / 'cross_sections.xml'}" in capsys.readouterr().out
    assert main([str(tmp_path), "--neutron", "Zz1", "--nucdata", str(NUCDATA)]) == 1
    assert "unknown element symbol 'Zz'" in capsys.readouterr().err


@pytest.mark.parametrize("nuclide, complete", [
    ("H1", True),    # trimmed, but only of its covariances
    ("O16", True),   # complete evaluation kept apart
    ("Fe54", True),  # processed OpenMC data
    ("H2", False),   # trimmed of sections NJOY reads
    ("O17", False),
    ("Tc98", False),  # no evaluation at all
])
def test_tool_knows_which_evaluations_are_complete(tool, nuclide, complete):
    assert tool.neutron_data_complete(nuclide, NUCDATA) is complete


def test_tool_without_raw_data_says_where_to_point_it(tool, tmp_path, monkeypatch):
    monkeypatch.setenv(tool.NUCDATA_ENV, str(tmp_path / "absent"))
    with pytest.raises(tool.LibraryError, match="nuclear data folder .*absent not found"):
        tool.make_library(tmp_path, ["H"], log=None)


# --------------------------------------------------------------------------
# Model


@needs_openmc
def test_required_data():
    water = [k.Layer(5.0, k.Material({"H2O": 1.0}, 1.0)), k.Layer(1.0)]
    assert ko.required_data(water, PHOTON) == {"neutron": ["H1", "O16"], "photon": ["H", "O"]}
    assert ko.required_data(water, k.Source("neutron", 2e6)) == {
        "neutron": ["H1", "H2", "O16", "O17", "O18"], "photon": []}


def _cells(model):
    return {c.name: c for c in model.geometry.get_all_cells().values()}


def test_model_geometry_materials_and_tallies(library):
    import openmc
    import openmc.data

    layers = [k.Layer(2.0, HYDROGEN), k.Layer(1.0), k.Layer(3.0, k.Material({"H": 1.0}, 0.5))]
    model = ko.model(layers, PHOTON, geometry="ROT", particles=100, batches=3, seed=7)

    cells = _cells(model)
    assert list(cells) == ["layer 0", "layer 1", "layer 2", ko.DETECTOR_CELL_NAME]
    assert cells["layer 1"].fill is None and cells[ko.DETECTOR_CELL_NAME].fill is None
    spheres = sorted((s for s in model.geometry.get_all_surfaces().values()), key=lambda s: s.r)
    assert [s.r for s in spheres] == pytest.approx([2.0, 3.0, 6.0, 6.0 + 6e-4])
    assert [s.boundary_type for s in spheres] == ["transmission"] * 3 + ["vacuum"]

    # H2 has no data here: in a photon run it is folded into H1 at the same atom
    # density, that of natural hydrogen (NIST abundances and masses).
    per_barn = 0.602214076 / (0.999885 * 1.00782503 + 0.000115 * 2.01410178)
    for mat, density in zip(model.materials, (1.0, 0.5)):
        assert mat.get_nuclides() == ["H1"]
        assert mat.get_nuclide_atom_densities()["H1"] == pytest.approx(density * per_barn, rel=1e-6)

    assert model.settings.photon_transport and model.settings.seed == 7
    assert (model.settings.particles, model.settings.batches) == (100, 3)
    assert [t.name for t in model.tallies] == ["flux-photon", "dose-ROT-photon", "uncollided-flux-photon"]
    dose_filter = model.tallies[1].filters[-1]
    energy, coeffs = openmc.data.dose_coefficients("photon", geometry="ROT")
    assert list(dose_filter.y) == list(coeffs) and dose_filter.interpolation == "log-log"


def test_model_spectrum_source_and_backing(library):
    source = k.Source("photon", [(1e6, 1.0), (5e5, 3.0)])
    model = ko.model([k.Layer(4.0, HYDROGEN)], source, backing_cm=10.0, detector_cm=0.01)
    energy = model.settings.source[0].energy
    assert list(energy.x) == [1e6, 5e5] and list(energy.p) == [1.0, 3.0]
    cells = _cells(model)
    assert cells["backing"].fill is model.materials[0]
    radii = sorted(s.r for s in model.geometry.get_all_surfaces().values())
    assert radii == pytest.approx([4.0, 4.01, 14.01])


def test_model_neutron_source_needs_every_nuclide_or_consent(library):
    source = k.Source("neutron", 2e6)
    with pytest.raises(ValueError, match=r"no neutron data for H2 .*substitute_isotopes=True"):
        ko.model([k.Layer(5.0, HYDROGEN)], source)
    model = ko.model([k.Layer(5.0, HYDROGEN)], source, substitute_isotopes=True)
    assert model.materials[0].get_nuclides() == ["H1"]
    assert not model.settings.photon_transport
    assert [t.name for t in model.tallies][:2] == ["flux-neutron", "dose-AP-neutron"]


@pytest.mark.filterwarnings("ignore:Another .* instance already exists")
def test_model_tallies_the_photons_neutrons_make(library):
    import openmc.data

    layers = [k.Layer(10.0, HYDROGEN)]
    source = k.Source("neutron", 2e6)
    model = ko.model(layers, source, particles=300, batches=2, substitute_isotopes=True,
                     secondary_photons=True, geometry="ISO")
    assert model.settings.photon_transport
    assert [t.name for t in model.tallies] == ["flux-neutron", "dose-ISO-neutron", "uncollided-flux-neutron",
                                               "flux-photon", "dose-ISO-photon"]
    run = ko.run(model, threads=1, progress=False)
    assert run.values["flux-photon"] > 0.0
    # Hydrogen's only photons are its 2.22 MeV capture line and what Compton scattering
    # leaves of it: dose per fluence below that of the line (ICRP-116 rises with energy).
    per_fluence = run.values["dose-ISO-photon"] / run.values["flux-photon"]
    energy, coeffs = openmc.data.dose_coefficients("photon", geometry="ISO")
    line = 1e-12 * float(coeffs[energy.searchsorted(2.2245e6)])  # the grid point above the line
    assert 0.2 * line < per_fluence < line
    with pytest.raises(ValueError, match="secondary_photons needs a neutron source"):
        ko.model(layers, PHOTON, secondary_photons=True)


def test_model_names_data_the_library_lacks(library, monkeypatch):
    monkeypatch.setenv("KORVANE_NUCDATA", str(NUCDATA))
    water = [k.Layer(5.0, k.Material({"H2O": 1.0}, 1.0))]
    folder = Path(library).parent
    with pytest.raises(ValueError, match=r"no neutron data for any nuclide of O .*"
                       rf"korvane-openmc-data {folder} --neutron O16 --nucdata "):
        ko.model(water, PHOTON)
    # A neutron run: only what the raw data can build is offered, the rest named apart.
    with pytest.raises(ValueError) as info:
        ko.model(water, k.Source("neutron", 2e6))
    message = str(info.value)
    assert "no neutron data for H2, O16, O17, O18" in message
    assert f"--neutron O16 --nucdata {NUCDATA}" in message
    assert f"make_library({str(folder)!r}, neutron=['O16'])" in message
    assert "no complete evaluation of H2, O17, O18: substitute_isotopes=True" in message


@needs_openmc
@pytest.mark.parametrize("layers, source, options, exc, message", [
    ([], PHOTON, {}, ValueError, "layers is empty"),
    ("abc", PHOTON, {}, TypeError, "sequence of korvane_core.Layer"),
    ([1.0], PHOTON, {}, TypeError, r"layers\[0\] is float"),
    ([k.Layer(1.0, HYDROGEN)], "photon", {}, TypeError, "korvane_core.Source"),
    ([k.Layer(1.0, HYDROGEN)], PHOTON, {"geometry": "ap"}, ValueError, "geometry must be one of"),
    ([k.Layer(1.0, HYDROGEN)], PHOTON, {"batches": 1}, ValueError, "batches must be an int >= 2"),
    ([k.Layer(1.0, HYDROGEN)], PHOTON, {"particles": 0}, ValueError, "particles must be"),
    ([k.Layer(1.0, HYDROGEN)], k.Source("photon", [(1e6, 1.0), (2e6, -1.0)]), {}, ValueError,
     "weights must be finite and >= 0"),
    ([k.Layer(1.0, HYDROGEN)], k.Source("photon", []), {}, ValueError, "spectrum is empty"),
    ([k.Layer(1.0, HYDROGEN)], k.Source("photon", -5.0), {}, ValueError, "energies must be"),
    ([k.Layer(1.0, HYDROGEN), k.Layer(1.0)], PHOTON, {"backing_cm": 5.0}, ValueError,
     "needs a material in the outermost layer"),
    ([k.Layer(1.0, HYDROGEN)], PHOTON, {"backing_cm": -1.0}, ValueError, "backing_cm must be"),
    ([k.Layer(1.0, HYDROGEN)], PHOTON, {"detector_cm": 0.0}, ValueError, "detector_cm must be"),
    ([k.Layer(1.0, HYDROGEN)], PHOTON, {"cross_sections": "/nonexistent/cross_sections.xml"},
     ValueError, "not found"),
])
def test_model_refuses_bad_input(layers, source, options, exc, message):
    with pytest.raises(exc, match=message):
        ko.model(layers, source, **options)


# --------------------------------------------------------------------------
# Monte Carlo build-up results


def test_photon_buildup_result_against_the_point_kernel(library):
    layers = [k.Layer(10.0, HYDROGEN)]
    result = ko.buildup_result(layers, PHOTON, particles=1000, batches=4, threads=1)

    keys = ["flux-photon", "dose-AP-photon"]
    for table in (result.mc, result.mc_std_dev, result.pk, result.buildup):
        assert list(table) == keys
    flux, dose = k.calculate_flux(layers, PHOTON), k.calculate_dose(layers, PHOTON, "AP")
    assert result.pk == {"flux-photon": flux.flux, "dose-AP-photon": dose.dose}
    assert result.optical_thickness == flux.optical_thickness
    for key in keys:
        assert result.buildup[key] == result.mc[key] / result.pk[key]
        assert 0.0 < result.mc_std_dev[key] < 0.05 * result.mc[key]
    # Scattered photons are softer: per unit fluence they give less dose.
    assert 1.2 < result.buildup["dose-AP-photon"] < result.buildup["flux-photon"] < 10.0
    # The result works as a build-up argument right away.
    assert k.calculate_dose(layers, PHOTON, "AP", buildup=result).dose == pytest.approx(result.mc["dose-AP-photon"])


def test_neutron_buildup_result(library):
    layers = [k.Layer(3.0, HYDROGEN)]
    source = k.Source("neutron", 2e6)
    result = ko.buildup_result(layers, source, geometry="ISO", particles=300, batches=2,
                               threads=1, substitute_isotopes=True)
    assert list(result.mc) == list(result.buildup) == ["flux-neutron", "dose-ISO-neutron"]
    assert result.pk["dose-ISO-neutron"] == k.calculate_dose(layers, source, "ISO").dose
    assert all(v > 0.0 for v in result.mc.values())


def test_uncollided_tally_matches_the_point_kernel(library):
    # Photons that never collided reach the surface with exp(-tau)/(4 pi R^2):
    # checks the geometry, the material conversion and the surface normalisation
    # against korvane_core's own cross-sections.
    layers = [k.Layer(4.0, HYDROGEN), k.Layer(3.0), k.Layer(4.0, HYDROGEN)]
    model = ko.model(layers, PHOTON, particles=1000, batches=4)
    run = ko.run(model, threads=1)
    assert run.histories == 4000 and run.batches == 4 and not run.stopped_early
    assert run.statepoint is None
    assert 0.0 < run.transport_time_s < run.wall_time_s and 0.0 < run.cpu_time_s
    expected = k.calculate_flux(layers, PHOTON).flux
    got, sd = run.values["uncollided-flux-photon"], run.std_devs["uncollided-flux-photon"]
    assert abs(got - expected) < 4.0 * sd + 1e-3 * expected
    assert sd < 0.03 * expected
    assert run.values["flux-photon"] > got


def test_run_keeps_its_files_in_a_named_folder(library, tmp_path):
    model = ko.model([k.Layer(2.0, HYDROGEN)], PHOTON, particles=200, batches=3)
    seen = []
    run = ko.run(model, threads=1, cwd=tmp_path / "run", progress=seen.append, max_history_splits=50)
    assert run.statepoint is not None and run.statepoint.parent == tmp_path / "run"
    assert run.statepoint.is_file()
    # Only the last statepoint is kept; what ran is in model.xml.
    assert sorted(p.name for p in (tmp_path / "run").iterdir()) == ["model.xml", run.statepoint.name]
    written = ElementTree.parse(tmp_path / "run" / "model.xml").getroot()
    assert written.findtext("settings/max_history_splits") == "50"
    assert model.settings.max_history_splits is None and model.settings.statepoint == {}

    # One progress report per batch, the last one the result itself.
    assert [(p.batch, p.batches, p.histories) for p in seen] == [(1, 3, 200), (2, 3, 400), (3, 3, 600)]
    assert all(p.tally == "dose-AP-photon" for p in seen)
    assert seen[-1].mean == run.values["dose-AP-photon"]
    assert seen[-1].rel_error == pytest.approx(run.std_devs["dose-AP-photon"] / run.values["dose-AP-photon"])
    assert "batch 3/3: 600 histories, dose-AP-photon" in str(seen[-1])


def test_run_prints_progress_by_default(library, capfd):
    model = ko.model([k.Layer(2.0, HYDROGEN)], PHOTON, particles=100, batches=2)
    ko.run(model, threads=1)
    err = capfd.readouterr().err
    assert "OpenMC batch 1/2: 100 histories" in err and "OpenMC batch 2/2: 200 histories" in err
    ko.run(model, threads=1, progress=False)
    assert "OpenMC batch" not in capfd.readouterr().err


def test_run_stops_at_the_time_limit_with_the_batches_done(library):
    # 5000 batches take over 20 s (a statepoint each): the limit cuts in well before the
    # end, and well after the first batch even on a loaded machine.
    model = ko.model([k.Layer(2.0, HYDROGEN)], PHOTON, particles=50, batches=5000)
    with pytest.warns(RuntimeWarning, match=r"stopped at max_seconds=3.0 after \d+ of 5000 batches"):
        run = ko.run(model, threads=1, max_seconds=3.0, progress=False)
    assert run.stopped_early and 1 <= run.batches < 5000
    assert run.histories == 50 * run.batches
    assert run.values["flux-photon"] > 0.0 and run.std_devs["flux-photon"] > 0.0
    with pytest.raises(TimeoutError, match="before its first batch ended"):
        ko.run(model, threads=1, max_seconds=1e-3)


@pytest.mark.parametrize("options, exc, message", [
    ({"max_seconds": 0.0}, ValueError, "max_seconds must be > 0"),
    ({"max_history_splits": 0}, ValueError, "max_history_splits must be an int >= 1"),
    ({"progress": "yes"}, TypeError, "progress must be True, False or a callable"),
])
def test_run_refuses_bad_options(library, options, exc, message):
    model = ko.model([k.Layer(2.0, HYDROGEN)], PHOTON, particles=10, batches=2)
    with pytest.raises(exc, match=message):
        ko.run(model, **options)


def test_run_reports_openmc_failures(library, tmp_path, monkeypatch):
    import openmc.data

    model = ko.model([k.Layer(2.0, HYDROGEN)], PHOTON, particles=100, batches=2)
    photon_only = openmc.data.DataLibrary()
    full = openmc.data.DataLibrary.from_xml(str(library))
    photon_only.register_file(full.get_by_material("H", data_type="photon")["path"])
    photon_only.export_to_xml(str(tmp_path / "cross_sections.xml"))
    model.materials.cross_sections = str(tmp_path / "cross_sections.xml")
    with pytest.raises(RuntimeError, match="H1"):
        ko.run(model, threads=1)
    monkeypatch.setenv("PATH", str(tmp_path))
    with pytest.raises(RuntimeError, match="cannot start OpenMC"):
        ko.run(model, threads=1)


def test_calibrate_sweeps_stores_fits_and_feeds_the_dose(library, tmp_path):
    thicknesses = [4.0, 8.0, 12.0, 16.0]
    store = tmp_path / "sweep.json"
    cal = ko.calibrate(lambda t: [k.Layer(t, HYDROGEN)], thicknesses, PHOTON,
                       quantity=k.Quantity.dose("AP"), histories=1000, batches=4, threads=1,
                       store=store, tolerance=0.5, progress=False)
    assert cal.quantity == "dose-AP-photon" and cal.thicknesses_cm == thicknesses
    assert cal.store == store
    loaded = k.BuildupResult.load(store)
    assert [r.to_dict() for r in loaded] == [r.to_dict() for r in cal.results]
    assert cal.fit.available_quantities == ["dose-AP-photon", "flux-photon"]
    assert [s.end for s in cal.samples] == [True, False, False, True]
    for s, r in zip(cal.samples, cal.results):
        assert s.buildup == r.buildup["dose-AP-photon"]
        assert 0.0 < s.rel_std_dev < 0.05
        assert s.loo_error == pytest.approx(s.loo_buildup / s.buildup - 1.0)
    assert not cal.flagged and "| 16 |" in cal.report()

    guess = cal.buildup(10.0)
    assert not guess.is_extrapolated
    b8, b12 = (r.buildup["dose-AP-photon"] for r in cal.results[1:3])
    assert b8 * 0.97 < guess.value < b12 * 1.03

    # Calibrated point kernel against a direct OpenMC run at a thickness not in the sweep.
    layers = [k.Layer(10.0, HYDROGEN)]
    predicted = k.calculate_dose(layers, PHOTON, "AP", buildup=guess)
    assert predicted.dose == pytest.approx(k.calculate_dose(layers, PHOTON, "AP").dose * guess.value)
    direct = ko.buildup_result(layers, PHOTON, particles=1000, batches=4, seed=9, threads=1, progress=False)
    assert predicted.dose == pytest.approx(direct.mc["dose-AP-photon"], rel=0.06)


@pytest.mark.filterwarnings("ignore:Another .* instance already exists")
def test_calibrate_the_neutron_kernel_to_the_total_dose(library):
    # Neutron + capture-photon dose from coupled runs, calibrated on the neutron point kernel.
    source = k.Source("neutron", 2e6)
    cal = ko.calibrate(lambda t: [k.Layer(t, HYDROGEN)], [2.0, 4.0, 6.0], source, quantity="dose-ISO-total",
                       histories=600, batches=3, threads=1, substitute_isotopes=True, progress=False,
                       tolerance=10.0)
    for r in cal.results:
        n, g = r.mc["dose-ISO-neutron"], r.mc["dose-ISO-coupled-photon"]
        assert n > 0.0 and g > 0.0 and r.mc["dose-ISO-total"] == pytest.approx(n + g)
        assert r.buildup["dose-ISO-total"] == pytest.approx((n + g) / r.pk["dose-ISO-neutron"])
    # The fitted total is the sum of the fitted parts, and it turns the neutron
    # point kernel into the Monte Carlo total at the samples (within the fit's smoothing).
    b = cal.buildup(4.0)
    parts = sum(cal.buildup(4.0, q).value for q in ("dose-ISO-neutron", "dose-ISO-coupled-photon"))
    assert b.value == pytest.approx(parts)
    total = k.calculate_dose([k.Layer(4.0, HYDROGEN)], source, "ISO", buildup=b).dose
    assert total == pytest.approx(cal.results[1].mc["dose-ISO-total"], rel=0.3)


def _synthetic(t, b, rel=0.01):
    r = k.BuildupResult()
    pk = math.exp(-0.1 * t)
    r.pk = {"dose-AP-neutron": pk}
    r.mc = {"dose-AP-neutron": b * pk}
    r.mc_std_dev = {"dose-AP-neutron": rel * b * pk}
    r.buildup = {"dose-AP-neutron": b}
    r.optical_thickness = 0.1 * t
    return r


def test_fit_calibration_flags_samples_the_others_miss():
    ts = [10.0, 20.0, 30.0, 40.0, 50.0, 60.0]
    smooth = [1.0 + 0.08 * t for t in ts]
    # A smooth curve: every left-out sample is predicted closely by the rest.
    cal = ko.fit_calibration(ts, [_synthetic(t, b) for t, b in zip(ts, smooth)], "dose-AP-neutron")
    assert cal.tolerance == ko.CALIBRATION_TOLERANCE and not cal.flagged
    assert max(abs(s.loo_error) for s in cal.samples) < 0.05
    # The last sample turns upwards: the fit of the others cannot know it.
    bent = smooth[:-1] + [smooth[-1] * 1.5]
    flagged = r"misses left-out samples by more than 10 %: .*60 cm \(-\d+ %, end of sweep\)"
    with pytest.warns(ko.CalibrationWarning, match=flagged):
        cal = ko.fit_calibration(ts[::-1], [_synthetic(t, b) for t, b in zip(ts, bent)][::-1],
                                 "dose-AP-neutron")
    assert cal.thicknesses_cm == ts  # sorted
    assert [s.thickness_cm for s in cal.flagged][-1] == 60.0
    assert "over tolerance (end of sweep: extrapolated)" in cal.report()


@pytest.mark.parametrize("call, exc, message", [
    (lambda: ko.fit_calibration([1.0, 2.0], [_synthetic(1, 1), _synthetic(2, 1)], "dose-AP-neutron"),
     ValueError, "at least 3 thicknesses"),
    (lambda: ko.fit_calibration([1.0, 1.0, 2.0], [_synthetic(1, 1)] * 3, "dose-AP-neutron"),
     ValueError, "distinct"),
    (lambda: ko.fit_calibration([1.0, 2.0, 3.0], [_synthetic(1, 1)] * 3, "flux-neutron"),
     ValueError, "no build-up factor for 'flux-neutron'"),
    (lambda: ko.fit_calibration([1.0, 2.0, 3.0], [_synthetic(1, 1)] * 3, "dose-AP-neutron", tolerance=0),
     ValueError, "tolerance must be"),
    (lambda: ko.calibrate(lambda t: [], [1.0, 2.0, 3.0], PHOTON, quantity=k.Quantity.secondary_photon_dose("AP"),
                          histories=100), ValueError, "flux and the dose of the source particle"),
    (lambda: ko.calibrate(lambda t: [], [1.0, 2.0, 3.0], PHOTON, quantity="dose-AP-neutron", histories=100),
     ValueError, "expected 'flux-photon', 'dose-{geometry}-photon' for a photon source"),
    (lambda: ko.calibrate(lambda t: [], [1.0, 2.0, 3.0], PHOTON, quantity="dose-AP-total", histories=100),
     ValueError, "expected 'flux-photon'"),
    (lambda: ko.calibrate(lambda t: [], [1.0, 2.0], PHOTON, quantity=k.Quantity.flux(), histories=100),
     ValueError, "at least 3 distinct"),
    (lambda: ko.calibrate(lambda t: [], [1.0, 2.0, 3.0], PHOTON, quantity=k.Quantity.flux(), histories=5),
     ValueError, "histories must be an int >= batches"),
    (lambda: ko.calibrate([], [1.0, 2.0, 3.0], PHOTON, quantity=k.Quantity.flux(), histories=100),
     TypeError, "make_layers must be a callable"),
])
def test_calibration_refuses_bad_input(call, exc, message):
    with pytest.raises(exc, match=message):
        call()


# --------------------------------------------------------------------------
# Weight windows


@needs_openmc
def test_weight_windows_layout():
    plan = SimpleNamespace(r_grid=[0.0, 1.0, 3.0, 6.0], energy_bounds=[1.0, 10.0, 100.0],
                           lower_bounds=[[1.0, 0.5, 0.25], [0.8, 0.4, 0.2]])
    ww = ko.weight_windows(plan, particle="photon", upper_ratio=4.0)
    assert list(ww.mesh.r_grid) == plan.r_grid
    assert ww.mesh.dimension == (3, 1, 1)
    assert list(ww.energy_bounds) == plan.energy_bounds
    assert ww.lower_ww_bounds.shape == (3, 1, 1, 2)
    for g, row in enumerate(plan.lower_bounds):
        for i, value in enumerate(row):
            assert ww.lower_ww_bounds[i, 0, 0, g] == value
            assert ww.upper_ww_bounds[i, 0, 0, g] == 4.0 * value
    assert str(ww.particle_type) == "photon"


@needs_openmc
@pytest.mark.parametrize("slow_ev, edges, rows", [
    # cut inside the first plan bin: both plan rows stay, the first one narrowed
    (5.0, [1.0, 5.0, 10.0, 100.0], [[20.0] * 3, [1.0, 0.5, 0.25], [0.8, 0.4, 0.2]]),
    # cut on a plan edge and inside the second bin
    (10.0, [1.0, 10.0, 100.0], [[20.0] * 3, [0.8, 0.4, 0.2]]),
    (20.0, [1.0, 20.0, 100.0], [[20.0] * 3, [0.8, 0.4, 0.2]]),
])
def test_weight_windows_slow_bin(slow_ev, edges, rows):
    plan = SimpleNamespace(r_grid=[0.0, 1.0, 3.0, 6.0], energy_bounds=[1.0, 10.0, 100.0],
                           lower_bounds=[[1.0, 0.5, 0.25], [0.8, 0.4, 0.2]])
    ww = ko.weight_windows(plan, slow_ev=slow_ev, slow_factor=20.0)
    assert list(ww.energy_bounds) == edges
    assert ww.lower_ww_bounds[:, 0, 0, :].T.tolist() == rows
    assert ww.upper_ww_bounds.tolist() == (5.0 * ww.lower_ww_bounds).tolist()


@needs_openmc
@pytest.mark.parametrize("plan, options, message", [
    (None, {}, "no weight-window plan"),
    (SimpleNamespace(r_grid=[0, 1], energy_bounds=[1, 2], lower_bounds=[[1.0]]),
     {"particle": "gamma"}, "particle must be 'neutron' or 'photon'"),
    (SimpleNamespace(r_grid=[0, 1], energy_bounds=[1, 2], lower_bounds=[[1.0]]),
     {"upper_ratio": 1.0}, "upper_ratio must be"),
    (SimpleNamespace(r_grid=[0, 1], energy_bounds=[1, 2], lower_bounds=[[1.0]]),
     {"upper_ratio": math.nan}, "upper_ratio must be"),
    (SimpleNamespace(r_grid=[0, 1, 2], energy_bounds=[1, 2], lower_bounds=[[1.0]]),
     {}, r"shape \(1, 1\), expected"),
    (SimpleNamespace(r_grid=[0, 2, 1], energy_bounds=[1, 2], lower_bounds=[[1.0, 0.5]]),
     {}, "r_grid must start"),
    (SimpleNamespace(r_grid=[0, 1], energy_bounds=[0, 2], lower_bounds=[[1.0]]),
     {}, "energy_bounds must be positive"),
    (SimpleNamespace(r_grid=[0, 1], energy_bounds=[1, 2], lower_bounds=[[0.0]]),
     {}, "lower_bounds must be finite and > 0"),
    (SimpleNamespace(r_grid=[0], energy_bounds=[1, 2], lower_bounds=[]),
     {}, "at least two of each"),
    (SimpleNamespace(r_grid=[0, 1], energy_bounds=[1, 2], lower_bounds=[[1.0]]),
     {"slow_ev": 1.0}, "slow_ev must lie inside"),
    (SimpleNamespace(r_grid=[0, 1], energy_bounds=[1, 2], lower_bounds=[[1.0]]),
     {"slow_ev": 3.0}, "slow_ev must lie inside"),
    (SimpleNamespace(r_grid=[0, 1], energy_bounds=[1, 2], lower_bounds=[[1.0]]),
     {"slow_ev": 1.5, "slow_factor": 0.0}, "slow_factor must be"),
])
def test_weight_windows_refuses_bad_plans(plan, options, message):
    with pytest.raises(ValueError, match=message):
        ko.weight_windows(plan, **options)


@needs_openmc
@pytest.mark.parametrize("quantity, particle, slow", [
    # dose: neutrons below 1 keV rouletted; everything else keeps its slow particles
    (k.Quantity.dose("AP"), None, True),
    (k.Quantity.dose("ISO"), "neutron", True),
    (k.Quantity.flux(), None, False),
    (k.Quantity.secondary_photon_dose("AP"), None, False),
    (k.Quantity.dose("AP"), "photon", False),
])
def test_default_windows_follow_the_plan_quantity(quantity, particle, slow):
    layers = [k.Layer(30.0, k.Material({"H2O": 1.0}, 1.0))]
    source = k.Source("neutron", 2e6)
    target = particle or "neutron"
    # (The planner gives no plan for a secondary-photon dose here: a dose plan stands in.)
    core = k.build_weight_windows_maybe(layers, source, k.Quantity.dose("AP"), target)
    plan = ko.WindowPlan(core, quantity, target)

    ww = ko.weight_windows(plan)
    assert str(ww.particle_type) == plan.particle
    edges = list(ww.energy_bounds)
    if slow:
        assert edges == [plan.energy_bounds[0], ko.SLOW_EV_FOR_DOSE] + plan.energy_bounds[1:]
        slow_row = ww.lower_ww_bounds[:, 0, 0, 0]
        assert slow_row.tolist() == [100.0 * max(map(max, plan.lower_bounds))] * len(plan.r_grid[1:])
    else:
        assert edges == plan.energy_bounds
    # The bare core plan has no quantity: mapped as it is; an explicit cut overrides.
    assert list(ko.weight_windows(core).energy_bounds) == core.energy_bounds
    assert list(ko.weight_windows(plan, slow_ev=None).energy_bounds) == plan.energy_bounds
    cut = 10.0 * plan.energy_bounds[0]
    assert ko.weight_windows(plan, slow_ev=cut).energy_bounds[1] == cut


@needs_openmc
def test_plan_windows_keeps_the_core_plan_and_its_quantity():
    water = [k.Layer(30.0, k.Material({"H2O": 1.0}, 1.0))]
    source = k.Source("neutron", 2e6)
    quantity = k.Quantity.dose("AP")
    plan = ko.plan_windows(water, source, quantity, log_ratio_per_bin=0.5)
    core = k.build_weight_windows_maybe(water, source, quantity, "neutron", 0.5)
    assert plan.quantity is quantity and plan.particle == "neutron"
    assert (plan.r_grid, plan.energy_bounds, plan.lower_bounds, plan.tau_total) == (
        core.r_grid, core.energy_bounds, core.lower_bounds, core.tau_total)
    with pytest.raises(TypeError, match="korvane_core.Quantity"):
        ko.plan_windows(water, source, "dose")
    with pytest.raises(ValueError, match="particle must be"):
        ko.plan_windows(water, source, k.Quantity.flux(), "gamma")
    with pytest.raises(ValueError, match="slow_ev must be a number, None or 'auto'"):
        ko.weight_windows(plan, slow_ev="on")
    assert ko.plan_windows([k.Layer(0.5, HYDROGEN)], source, k.Quantity.flux()) is None


@pytest.mark.filterwarnings("ignore:Another .* instance already exists")
def test_planner_windows_read_back_and_used_by_openmc(library, tmp_path):
    import openmc

    layers = [k.Layer(6.0, HYDROGEN)]
    source = k.Source("neutron", 2e6)
    plan = k.build_weight_windows_maybe(layers, source, k.Quantity.dose("AP"), "neutron")
    assert plan is not None
    ww = ko.weight_windows(plan)
    path = tmp_path / "weight_windows.h5"
    openmc.WeightWindowsList([ww]).export_to_hdf5(path)
    back = openmc.WeightWindowsList.from_hdf5(path)[0]
    assert list(back.mesh.r_grid) == plan.r_grid
    assert list(back.energy_bounds) == plan.energy_bounds
    assert back.lower_ww_bounds.ravel().tolist() == plan.lower_bounds[0]

    def tally(**options):
        model = ko.model(layers, source, particles=300, batches=2, substitute_isotopes=True, **options)
        if "windows" not in options:
            model.settings.weight_windows_file = path
            model.settings.weight_windows_on = True
        return ko.run(model, threads=1).values["flux-neutron"]

    from_file = tally()
    assert tally(windows=ww) == from_file
    analog = tally(windows=None)
    assert analog != from_file  # the windows did act
    assert tally(windows=ko.weight_windows(plan, slow_ev=1e3)) not in (analog, from_file)
