"""Case files, the korvane command and report tables."""

import csv
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

import korvane
import korvane_core as kc
from korvane.cli import main

ROOT = Path(__file__).resolve().parents[2]
EXAMPLE = ROOT / "examples" / "dt_room.toml"

GOOD = """
title = "test"
unit = "uSv/h"
[materials.water]
composition = { H2O = 1.0 }
density = 1.0
[[layer]]
material = "water"
thickness_cm = 30
[[layer]]
material = "ordinary concrete"
thickness_cm = 100
[[source]]
neutron = "D-T"
strength = 1e10
[[source]]
nuclide = "Co-60"
activity_ci = 1
[[detector]]
distance_cm = 200
"""


def _write(tmp_path, text, name="case.toml"):
    p = tmp_path / name
    p.write_text(text, encoding="utf-8")
    return p


def _replace(old, new):
    assert old in GOOD
    return GOOD.replace(old, new, 1)


# (what is wrong, the file, what the message must say). Every message starts
# with the file's name and names the table and the key.
BAD_FILES = [
    ("unknown nuclide", _replace('nuclide = "Co-60"', 'nuclide = "Co-6O"'),
     "case.toml: [[source]] 2: unknown nuclide 'Co-6O'; closest: Co-60"),
    ("bare activity", _replace("activity_ci = 1", "activity = 1"),
     "case.toml: [[source]] 2: unknown key 'activity'; give activity_bq (becquerels) or activity_ci"),
    ("no activity", _replace("activity_ci = 1\n", ""),
     "case.toml: [[source]] 2: give the activity as activity_bq or activity_ci"),
    ("unknown material", _replace('material = "water"', 'material = "watter"'),
     "case.toml: [[layer]] 1: material: unknown material 'watter'"),
    ("thickness without unit", _replace("thickness_cm = 30", "thickness = 30"),
     "case.toml: [[layer]] 1: unknown key 'thickness'; give thickness_cm"),
    ("negative thickness", _replace("thickness_cm = 30", "thickness_cm = -30"),
     "case.toml: [[layer]] 1: thickness_cm must be a positive finite number"),
    ("composition without density", _replace("density = 1.0\n", ""),
     "case.toml: [materials.water]: missing 'density'"),
    ("detector inside the shield", _replace("distance_cm = 200", "distance_cm = 100"),
     "case.toml: [[detector]] 1: distance_cm=100 is inside the shield, whose outer radius is 130 cm"),
    ("unknown neutron source", _replace('neutron = "D-T"', 'neutron = "D-TT"'),
     "case.toml: [[source]] 1: unknown neutron source 'D-TT'; closest: D-T"),
    ("generator by activity", _replace("strength = 1e10", "activity_bq = 1e10"),
     "case.toml: [[source]] 1: neutron 'D-T': D-T generator: give its neutron emission rate as strength="),
    ("unknown response", 'responses = ["dose"]\n' + GOOD,
     "case.toml: responses: unknown response 'dose'"),
    ("unknown unit", GOOD.replace('unit = "uSv/h"', 'unit = "uSv/hr"'),
     "case.toml: unit: unit: unknown dose-rate unit 'uSv/hr'"),
    ("unknown top-level key", "buildups = 'gp'\n" + GOOD,
     "case.toml: unknown key 'buildups'; did you mean 'buildup'?"),
    ("unknown build-up", 'buildup = "taylor"\n' + GOOD,
     "case.toml: buildup: unknown build-up 'taylor'; use one of gp, gp-layered, none"),
    ("spectrum without particle", GOOD + "\n[[source]]\nspectrum = [[1e6, 1.0]]\nstrength = 1.0\n",
     "case.toml: [[source]] 3: particle must be \"photon\" or \"neutron\""),
    ("bad spectrum", GOOD + "\n[[source]]\nparticle = \"photon\"\nspectrum = [1e6, 1.0]\nstrength = 1.0\n",
     "case.toml: [[source]] 3: spectrum must be a list of [energy_eV, weight] pairs"),
    ("no detector", GOOD.split("[[detector]]")[0],
     "case.toml: no [[detector]]"),
    ("not TOML", GOOD + "\n[[source]\n",
     "case.toml: not valid TOML"),
]


@pytest.mark.parametrize("what, text, message", BAD_FILES, ids=[b[0] for b in BAD_FILES])
def test_bad_case_files_are_named(tmp_path, what, text, message):
    p = _write(tmp_path, text)
    with pytest.raises(korvane.CaseError) as e:
        korvane.load_case(p)
    assert message in str(e.value)
    assert str(e.value).startswith("case.toml: ")


MODEL = """
unit = "uSv/h"
buildup = "gp"
filler = "air"
[[body]]
name = "wall"
shape = "slab"
normal = "x"
start = 100
end = 150
material = "ordinary concrete"
[[source]]
nuclide = "Co-60"
activity_ci = 1
at = [0, 0, 0]
[[detector]]
point = [200, 0, 0]
"""


def test_geometry_model_case(tmp_path):
    # A point source on the axis of a slab: along the one ray the model
    # traces, the same as the spherical stack air | concrete | air.
    rows = korvane.run_case(_write(tmp_path, MODEL))
    assert len(rows) == 1 and rows[0].distance_cm == 200.0
    air, concrete = korvane.material("air"), korvane.material("ordinary concrete")
    stack = [kc.Layer(100, air), kc.Layer(50, concrete), kc.Layer(50, air)]
    d = korvane.photon_dose(stack, korvane.nuclide_source("Co-60", activity_ci=1), buildup="gp",
                            buildup_medium=concrete)
    assert rows[0].dose == pytest.approx(d.dose, rel=1e-6)
    assert rows[0].uncollided_dose == pytest.approx(d.uncollided_dose, rel=1e-6)


def test_neutrons_in_a_geometry_model(tmp_path):
    # D-T and Co-60 side by side at the origin; the wall crossed by the ray
    # to the detector is the stack air | concrete | air.
    text = MODEL + '[[source]]\nneutron = "D-T"\nstrength = 1e10\nat = [0, 0, 0]\n'
    rows = korvane.run_case(_write(tmp_path, text))
    assert [r.source for r in rows] == ["Co-60 1 Ci", "D-T 1e+10 n/s"]
    air, concrete = korvane.material("air"), korvane.material("ordinary concrete")
    stack = [kc.Layer(100, air), kc.Layer(50, concrete), kc.Layer(50, air)]
    n = korvane.neutron_dose(stack, korvane.neutron_source("D-T", strength=1e10))
    assert rows[1].dose == pytest.approx(n.dose, rel=1e-12)


BAD_MODELS = [
    ("neutron source not a point", MODEL.replace('nuclide = "Co-60"\nactivity_ci = 1\nat = [0, 0, 0]',
                                                 'neutron = "D-T"\nstrength = 1e10\nat = { shape = "segment", start = [0, 0, 0], end = [0, 0, 1] }'),
     "case.toml: [[source]] 1: a neutron source in a geometry model is a point"),
    ("distance in a model", MODEL.replace("point = [200, 0, 0]", "distance_cm = 200"),
     "case.toml: [[detector]] 1: in a geometry model a detector is a point"),
    ("bad shape", MODEL.replace('shape = "slab"', 'shape = "cone"'),
     "case.toml: [[body]] 1: shape must be one of sphere, box, cylinder, slab, got 'cone'"),
    ("misspelt shape key", MODEL.replace("start = 100", "strat = 100"),
     "case.toml: [[body]] 1 (slab): unknown key 'strat'; did you mean 'start'?"),
    ("source without a place", MODEL.replace("at = [0, 0, 0]\n", ""),
     "case.toml: [[source]] 1: missing 'at'"),
    ("layers and bodies", MODEL + "[[layer]]\nmaterial = \"lead\"\nthickness_cm = 1\n",
     "give [[layer]] (a spherical stack around the source) or [[body]]"),
]


@pytest.mark.parametrize("what, text, message", BAD_MODELS, ids=[b[0] for b in BAD_MODELS])
def test_bad_model_cases(tmp_path, what, text, message):
    with pytest.raises(korvane.CaseError) as e:
        korvane.load_case(_write(tmp_path, text))
    assert message in str(e.value)


def test_missing_file(tmp_path):
    with pytest.raises(korvane.CaseError, match="cannot read"):
        korvane.load_case(tmp_path / "nope.toml")
    assert main(["run", str(tmp_path / "nope.toml")]) == 2


def test_run_gives_the_study_layer_answers(tmp_path):
    rows = korvane.run_case(_write(tmp_path, GOOD))
    assert [(r.source, r.response) for r in rows] == [("D-T 1e+10 n/s", "effective"), ("Co-60 1 Ci", "effective")]
    stack = [kc.Layer(30, kc.Material({"H2O": 1.0}, 1.0)), kc.Layer(100, korvane.material("ordinary concrete"))]
    n = korvane.neutron_dose(stack, korvane.neutron_source("D-T", strength=1e10), distance_cm=200)
    p = korvane.photon_dose(stack, korvane.nuclide_source("Co-60", activity_ci=1), distance_cm=200)
    assert rows[0].dose == n.dose and rows[1].dose == p.dose
    assert rows[1].buildup == "gp-layered"
    assert rows[0].rate("uSv/h") == pytest.approx(n.dose * 3.6e9)
    json.dumps([r.to_dict("mrem/h") for r in rows])


def _dt_room_core_usv_per_h():
    """The README's D-T room (examples/shielding.py) through korvane_core alone."""
    water = kc.Material({"H2O": 1.0}, 1.0)
    concrete = kc.Material(
        {"H": 0.0221, "C": 0.002484, "O": 0.574930, "Na": 0.015208, "Mg": 0.001266,
         "Al": 0.019953, "Si": 0.304627, "K": 0.010045, "Ca": 0.042951, "Fe": 0.006435}, 2.3)
    layers = [kc.Layer(30.0, water), kc.Layer(100.0, concrete), kc.Layer(70.0)]
    r = kc.calculate_secondary_photon_dose(layers, kc.Source("neutron", 14.1e6), "AP").scale(1e10)
    return r.total_dose * 3.6e9


def test_example_case_through_the_command(tmp_path):
    """`python -m korvane run examples/dt_room.toml` gives the core's D-T
    answer, and writes JSON and CSV on request."""
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python") + os.pathsep + os.environ.get("PYTHONPATH", ""))
    out_csv, out_json = tmp_path / "dt.csv", tmp_path / "dt.json"
    proc = subprocess.run(
        [sys.executable, "-m", "korvane", "run", str(EXAMPLE), "--csv", str(out_csv), "--json", str(out_json)],
        capture_output=True, text=True, env=env, timeout=300,
    )
    assert proc.returncode == 0, proc.stderr
    assert "D-T generator" in proc.stdout and "uSv/h" in proc.stdout
    rows = list(csv.DictReader(out_csv.open(encoding="utf-8")))
    dt = [r for r in rows if r["source"] == "D-T generator" and r["response"] == "effective"]
    assert len(dt) == 1 and dt[0]["unit"] == "uSv/h"
    core = _dt_room_core_usv_per_h()
    assert float(dt[0]["rate"]) == pytest.approx(core, rel=1e-12)
    payload = json.loads(out_json.read_text(encoding="utf-8"))
    assert len(payload["rows"]) == len(rows)


def test_json_and_csv_default_beside_the_case(tmp_path, capsys):
    p = _write(tmp_path, GOOD)
    assert main(["run", str(p), "--json", "--csv", "--unit", "mrem/h"]) == 0
    assert (tmp_path / "case.json").exists() and (tmp_path / "case.csv").exists()
    rows = list(csv.DictReader((tmp_path / "case.csv").open(encoding="utf-8")))
    assert {r["unit"] for r in rows} == {"mrem/h"}
    assert "mrem/h" in capsys.readouterr().out


def test_command_reports_case_errors(tmp_path, capsys):
    p = _write(tmp_path, _replace('nuclide = "Co-60"', 'nuclide = "Co-6O"'))
    assert main(["run", str(p)]) == 2
    assert "case.toml: [[source]] 2: unknown nuclide 'Co-6O'; closest: Co-60" in capsys.readouterr().err


@pytest.mark.parametrize("argv, expect, status", [
    (["materials", "lead"], "Lead", 0),
    (["nuclides", "co-60"], "Co-60", 0),
    (["nuclides", "cf"], "Cf-252", 0),
    (["materials", "unobtainium"], "", 1),
])
def test_listings(capsys, argv, expect, status):
    assert main(argv) == status
    assert expect in capsys.readouterr().out


def test_report_tables(tmp_path):
    src = korvane.neutron_source("D-T", strength=1e10)
    stack = [kc.Layer(50, korvane.material("ordinary concrete"))]
    results = [
        korvane.neutron_dose(stack, src, distance_cm=200),
        korvane.photon_dose(stack, korvane.nuclide_source("Cs-137", 1e9), distance_cm=200),
    ]
    rows = list(csv.DictReader(korvane.report(results, tmp_path / "t.csv", unit="mSv/h").open(encoding="utf-8")))
    assert [float(r["rate"]) for r in rows] == pytest.approx([r.rate("mSv/h") for r in results], rel=1e-15)
    assert rows[0]["source"] == "D-T"
    md = korvane.report(results, tmp_path / "t.md").read_text(encoding="utf-8")
    assert md.startswith("| source |") and md.count("\n") == 4
    with pytest.raises(ValueError, match="csv"):
        korvane.report(results, tmp_path / "t.xlsx")


def test_console_script_points_at_main():
    import importlib
    import tomllib

    scripts = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))["project"]["scripts"]
    module, _, attr = scripts["korvane"].partition(":")
    assert getattr(importlib.import_module(module), attr) is main
