"""Decay-table tool: what it keeps and refuses on a small fixture, and, with
the extracted decay data beside the repository, that the shipped tables are
a fresh build of it and that the default cut reproduces its line lists."""

from __future__ import annotations

import csv
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tools" / "decay"))

import build_decay  # noqa: E402

from korvane import nuclide_source  # noqa: E402

DECAY = REPO.parent / "shared" / "decay"
PACKAGE_DATA = REPO / "python" / "korvane" / "data"
needs_decay = pytest.mark.skipif(not DECAY.is_dir(), reason="extracted decay data not available")

SOURCES_HEADER = "nuclide\talias\thalf_life_s\trepository\tcommit\n"
LINES_HEADER = "nuclide\thalf_life_s\tenergy_eV\tintensity_per_decay\tkind\n"
CHAINS_HEADER = "chain\tmember\tdecays_per_chain_decay\tmember_half_life_s\tpath\n"


def write_fixture(d: Path, sources: str, lines: str, chains: str) -> Path:
    d.mkdir(exist_ok=True)
    (d / "SOURCES.tsv").write_text(SOURCES_HEADER + sources)
    (d / "lines_all.tsv").write_text(LINES_HEADER + lines)
    (d / "chains.tsv").write_text(CHAINS_HEADER + chains)
    return d


GOOD_SOURCES = "Aa10\t\t100\tsome/repo\tabc\nBb10_m1\tBb10m\t2.5\tsome/repo\tabc\n"
GOOD_LINES = (
    "Aa10\t100\t9999.9\t0.5\txray\n"  # below 10 keV: dropped
    "Aa10\t100\t10000\t1e-09\tgamma\n"  # weak but kept: the cut is chosen at run time
    "Aa10\t100\t511000.0\t0\tgamma\n"  # no photons: dropped
    "Bb10_m1\t2.5\t1.5e6\t0.25\tannihilation\n"
)
GOOD_CHAINS = "Aa10\tAa10\t1\t100\tAa10\nAa10\tBb10_m1\t1.02564\t2.5\tAa10>Bb10_m1\n"


def read(path: Path) -> list[list[str]]:
    return [r.split("\t") for r in path.read_text().splitlines() if r and not r.startswith("#")]


def test_fixture_build_keeps_text_and_cuts_only_below_10_kev(tmp_path):
    src = write_fixture(tmp_path / "in", GOOD_SOURCES, GOOD_LINES, GOOD_CHAINS)
    out = tmp_path / "out"
    build_decay.build(str(src), str(out), verbose=False)
    assert read(out / "decay_nuclides.tsv") == [
        ["nuclide", "alias", "half_life_s"],
        ["Aa10", "", "100"],
        ["Bb10_m1", "Bb10m", "2.5"],
    ]
    assert read(out / "decay_lines.tsv")[1:] == [
        ["Aa10", "10000", "1e-09", "gamma"],
        ["Bb10_m1", "1.5e6", "0.25", "annihilation"],
    ]
    assert read(out / "decay_chains.tsv")[1:] == [["Aa10", "Aa10", "1"], ["Aa10", "Bb10_m1", "1.02564"]]
    assert "some/repo at abc" in (out / "decay_lines.tsv").read_text()
    assert build_decay.check(str(src), str(out)) == []
    (out / "decay_chains.tsv").write_text("changed\n")
    assert build_decay.check(str(src), str(out)) == ["decay_chains.tsv"]


@pytest.mark.parametrize(
    "sources, lines, chains, message",
    [
        (GOOD_SOURCES, "Cc10\t1\t1e5\t0.1\tgamma\n", GOOD_CHAINS, "Cc10 is not in SOURCES.tsv"),
        (GOOD_SOURCES, "Aa10\t1\t1e5\t0.1\tbeta\n", GOOD_CHAINS, "unknown kind"),
        (GOOD_SOURCES, "Aa10\t1\t1e5\t-0.1\tgamma\n", GOOD_CHAINS, "negative intensity"),
        (GOOD_SOURCES, "Aa10\t1\tnan\t0.1\tgamma\n", GOOD_CHAINS, "not a finite number"),
        (GOOD_SOURCES + "Aa10\t\t1\tr\tc\n", GOOD_LINES, GOOD_CHAINS, "listed twice"),
        (GOOD_SOURCES, GOOD_LINES, "Aa10\tBb10_m1\t1\t2.5\tx\n", "does not start with its parent"),
        (GOOD_SOURCES, GOOD_LINES, "Aa10\tAa10\t1\t1\tx\nAa10\tBb10_m1\t0\t1\tx\n", "non-positive"),
    ],
)
def test_fixture_refusals(tmp_path, sources, lines, chains, message):
    src = write_fixture(tmp_path / "in", sources, lines, chains)
    with pytest.raises(SystemExit, match=message):
        build_decay.build(str(src), str(tmp_path / "out"), verbose=False)


@needs_decay
def test_shipped_tables_are_a_fresh_build():
    assert build_decay.check(str(DECAY), str(PACKAGE_DATA)) == []


def _group(path: Path, key: str) -> dict[str, list[dict[str, str]]]:
    groups: dict[str, list[dict[str, str]]] = {}
    with open(path, newline="") as f:
        for row in csv.DictReader(f, delimiter="\t"):
            groups.setdefault(row[key], []).append(row)
    return groups


@pytest.mark.filterwarnings("ignore::korvane.NeutronEmitterWarning")
@pytest.mark.filterwarnings("ignore::korvane.BremsstrahlungWarning")
@needs_decay
def test_default_cut_reproduces_the_extracted_line_lists():
    # lines.tsv: each nuclide alone; chain_lines.tsv: each chain, scaled per
    # parent decay and cut after scaling. Both at 10 keV and 1e-5 per decay.
    for table, chain, key in (("lines.tsv", False, "nuclide"), ("chain_lines.tsv", True, "chain")):
        expected = _group(DECAY / table, key)
        for name, rows in expected.items():
            src = nuclide_source(name, activity_bq=1, chain=chain)
            assert src.half_life_s == float(rows[0]["half_life_s"])
            # A nuclide may list the same energy twice (one line per decay branch).
            got = sorted((ln.energy_ev, ln.kind, ln.member, ln.intensity) for ln in src.lines)
            want = sorted(
                (float(r["energy_eV"]), r["kind"], r.get("member", name), float(r["intensity_per_decay"]))
                for r in rows
            )
            assert [g[:3] for g in got] == [w[:3] for w in want], f"{table} {name}"
            # chain factors are given to 6 digits, the scaled lines too
            assert [g[3] for g in got] == pytest.approx([w[3] for w in want], rel=2e-5 if chain else 0)
