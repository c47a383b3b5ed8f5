"""Tests of the secondary-gamma table tools (format, term assembly, ENDF
reading, and a few evaluations end to end).

The end-to-end cases read raw evaluations from ../shared/nucdata and are
skipped when it is absent.
"""

from __future__ import annotations

import importlib.util
import math
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
sys.path[:0] = [str(REPO / "tools" / d) for d in ("gamma", "resonance")]
NUCDATA = REPO.parent / "shared" / "nucdata"

np = pytest.importorskip("numpy")

import gamma_format  # noqa: E402
from gamma_endf import Cursor, Tab1, parse_float  # noqa: E402
from gamma_terms import (  # noqa: E402
    ContinuumTerm, LineTerm, Product, Spectrum, assemble_record, spectrum_from_tab,
)

needs_nucdata = pytest.mark.skipif(
    not NUCDATA.is_dir() or importlib.util.find_spec("h5py") is None,
    reason="raw nuclear data (or h5py for its HDF5 files) not available")


def interpolate_on_grid(xs, ys, x):
    """The run-time lookup: log-log where all four values are positive."""
    if len(xs) < 2 or x < xs[0] or x > xs[-1]:
        return None
    i = len(xs) - 2 if x == xs[-1] else max(k for k in range(len(xs) - 1) if xs[k] <= x)
    x0, x1, y0, y1 = xs[i], xs[i + 1], ys[i], ys[i + 1]
    if min(x0, x1, y0, y1) <= 0:
        return y0 + (x - x0) / (x1 - x0) * (y1 - y0)
    return math.exp(math.log(y0) + (math.log(x) - math.log(x0)) / (math.log(x1) - math.log(x0))
                    * (math.log(y1) - math.log(y0)))


# ------------------------------------------------------------------ format


def _sample_records():
    return [
        {"key": "Fe56", "continua": [], "lines": {
            "grid": [1e-5, 1.0, 1.0, 2e7], "energies": [846800.0, 7645600.0],
            "xs": [[0.0, 0.0, 0.5, 0.25], [0.1 + 0.2, 1 / 3, 0.0, 0.0]]}},
        {"key": "Ag110_m1", "continua": [{
            "xs_grid": [1e-5, 2e7], "xs": [1.5, 2.5],
            "spectra": [
                {"e_in": 1e-5, "e_out": [0.0, 1e6], "values": [2e-6, 0.0]},
                {"e_in": 2e7, "e_out": [0.0, 5e5, 5e5, 1e6], "values": [1e-6, 1e-6, 3e-6, 0.0]},
            ]}], "lines": None},
        {"key": "Ag111", "continua": [], "lines": {
            "grid": [1e-5, 2e7], "energies": [1e5], "xs": [[0.0, 0.0]]}},
    ]


def test_format_round_trip_is_exact_and_sorted(tmp_path):
    path = tmp_path / gamma_format.GAMMA_TABLE
    records = _sample_records()
    gamma_format.write_records(path, records)
    back = gamma_format.read_records(path)
    assert [r["key"] for r in back] == ["Ag110_m1", "Ag111", "Fe56"]
    by_key = {r["key"]: r for r in records}
    for rec in back:
        assert rec == by_key[rec["key"]]
    # exact doubles survive, including ones without a short decimal form
    assert back[2]["lines"]["xs"][1][0] == 0.1 + 0.2


@pytest.mark.parametrize("mutate, message", [
    (lambda r: r["lines"]["grid"].reverse(), "must not decrease"),
    (lambda r: r["lines"]["energies"].reverse(), "line energies must ascend"),
    (lambda r: r["lines"]["xs"][0].pop(), "match the grid"),
    (lambda r: r["lines"]["xs"][0].__setitem__(1, float("nan")), "non-finite"),
])
def test_format_rejects_malformed_records(tmp_path, mutate, message):
    record = _sample_records()[0]
    mutate(record)
    with pytest.raises(ValueError, match=message):
        gamma_format.write_records(tmp_path / "t.xz", [record])


def test_format_rejects_duplicate_keys_and_unsorted_spectra(tmp_path):
    records = _sample_records()
    with pytest.raises(ValueError, match="duplicate"):
        gamma_format.write_records(tmp_path / "t.xz", records + records[:1])
    records[1]["continua"][0]["spectra"].reverse()
    with pytest.raises(ValueError, match="ascend by incident energy"):
        gamma_format.write_records(tmp_path / "t.xz", records)


# ------------------------------------------------------------- ENDF pieces


@pytest.mark.parametrize("text, value", [
    (" 1.000000-5", 1e-5), ("-8.74260-13", -8.7426e-13), (" 2.223300+6", 2223300.0),
    ("1.0E+05    ", 1e5), ("          0", 0.0), ("           ", 0.0),
])
def test_parse_float_forms(text, value):
    assert parse_float(text) == value


def test_cursor_reads_tab1_with_run_together_numbers_and_80_columns():
    lines = [
        " 0.000000+0 2.223300+6          0          2          1          3 125 6102    1"[:66],
        "          3          2                                             125 6102    2"[:66],
        " 1.000000-5-1.000000+0 1.000000+3 2.000000+0 2.000000+7 3.000000+0 125 6102    3"[:66],
    ]
    tab = Cursor(lines).tab1()
    assert tab.c2 == 2223300.0 and tab.l2 == 2
    assert tab.x.tolist() == [1e-5, 1e3, 2e7] and tab.y.tolist() == [-1.0, 2.0, 3.0]


def test_tab1_interpolation_laws_and_sides():
    hist = Tab1(np.array([1e-5, 1e3, 2e7]), np.array([0.25, 0.0, 0.0]), [3], [1])
    assert hist([1.0, 1e3], "right").tolist() == [0.25, 0.0]
    assert hist([1e3], "left").tolist() == [0.25]
    loglog = Tab1(np.array([1.0, 10.0]), np.array([1.0, 100.0]), [2], [5])
    assert loglog([5.0])[0] == pytest.approx(25.0)
    step = Tab1(np.array([1.0, 2.0, 2.0, 4.0]), np.array([0.0, 1.0, 3.0, 3.0]))
    assert step([2.0], "left")[0] == 1.0 and step([2.0], "right")[0] == 3.0
    # zero outside, and at the closed ends from outside
    assert step([0.5, 5.0, 4.0], "right").tolist() == [0.0, 0.0, 0.0]
    assert step([1.0], "left")[0] == 0.0 and step([4.0], "left")[0] == 3.0


# --------------------------------------------------------- record assembly


def test_lines_share_one_grid_sum_equal_energies_and_keep_steps():
    sigma = Tab1(np.array([1e-5, 1e6, 2e7]), np.array([10.0, 2.0, 1.0]))
    yld = Tab1(np.array([1e-5, 1e3, 2e7]), np.array([0.5, 0.0, 0.0]), [3], [1])
    level = Tab1(np.array([1e6, 2e7]), np.array([0.0, 3.0]))  # threshold reaction
    terms = [
        LineTerm(7645600.0, Product([yld, sigma])),
        LineTerm(846800.0, Product([level], 0.5)),
        LineTerm(846800.0000000001, Product([level], 0.25)),  # same line from a cascade
    ]
    rec = assemble_record("Fe56", terms, [])
    lines = rec["lines"]
    assert lines["energies"] == [846800.0, 7645600.0]
    grid = lines["grid"]
    assert grid[0] == 1e-5 and grid[-1] == 2e7
    assert all(b >= a for a, b in zip(grid, grid[1:]))
    # the histogram yield ends at 1 keV: the energy appears twice, below and above the step
    i = grid.index(1e3)
    assert grid[i + 1] == 1e3
    cap = lines["xs"][1]
    assert cap[i] > 0 and cap[i + 1] == 0.0
    assert cap[0] == 5.0
    assert interpolate_on_grid(grid, cap, 2e3) == 0.0
    inel = lines["xs"][0]
    assert interpolate_on_grid(grid, inel, 2e7) == pytest.approx(0.75 * 3.0)
    assert interpolate_on_grid(grid, inel, 5e5) == 0.0


def test_continuum_grid_and_histogram_spectra():
    sigma = Tab1(np.array([2e6, 2e7]), np.array([1.0, 3.0]))
    hist = Tab1(np.array([0.0, 1e5, 1e6]), np.array([4e-6, 6e-7, 0.0]), [3], [1])
    spectra = [spectrum_from_tab(2e7, hist), Spectrum(2e6, np.array([0.0, 1e6]), np.array([2e-6, 0.0]))]
    rec = assemble_record("X1", [], [ContinuumTerm([Product([sigma])], spectra)])
    comp = rec["continua"][0]
    assert rec["lines"] is None
    # starts at 1e-5 eV with zero, steps up at the threshold
    assert comp["xs_grid"] == [1e-5, 2e6, 2e6, 2e7] and comp["xs"] == [0.0, 0.0, 1.0, 3.0]
    assert [s["e_in"] for s in comp["spectra"]] == [2e6, 2e7]
    hist_spec = comp["spectra"][1]
    assert hist_spec["e_out"] == [0.0, 1e5 * (1 - 1e-9), 1e5, 1e6]
    assert hist_spec["values"] == [4e-6, 4e-6, 6e-7, 6e-7]
    # the trapezoid over the bins equals the histogram's integral
    assert _trapezoid(hist_spec["e_out"], hist_spec["values"]) == pytest.approx(4e-6 * 1e5 + 6e-7 * 9e5)


def _trapezoid(e, v):
    return sum((e[j + 1] - e[j]) * (v[j] + v[j + 1]) / 2 for j in range(len(e) - 1))


def test_histogram_spectra_survive_mixing_between_incident_energies():
    # a jagged histogram, as capture spectra often are
    edges = np.arange(0.0, 1.1e6, 1e5)
    values = np.array([3.7e-7, 1e-11, 1.5e-6, 1e-7, 2e-6, 5e-9, 1e-6, 3e-6, 1e-8, 1.2e-6, 0.0])
    tab = Tab1(edges, values, [len(edges)], [1])
    histogram = float(np.sum(values[:-1] * np.diff(edges)))
    low, high = spectrum_from_tab(1e-5, tab), spectrum_from_tab(1e3, tab)
    # the run-time mix at an incident energy between the two: each spectrum
    # interpolated at the points of the (equal) grid, linear in incident energy
    grid = low.e_out.tolist()
    a = [interpolate_on_grid(grid, low.values.tolist(), e) for e in grid]
    b = [interpolate_on_grid(grid, high.values.tolist(), e) for e in grid]
    mixed = [p + (q - p) * 0.3 for p, q in zip(a, b)]
    assert _trapezoid(grid, mixed) == pytest.approx(histogram, rel=1e-6)


def test_thinning_keeps_steps_and_reproduces_every_point():
    from gamma_terms import THIN_RTOL, thin_shared_grid

    grid = np.concatenate([np.geomspace(1e-5, 1e3, 400), [1e3], np.linspace(2e3, 2e7, 300)])
    smooth = 2.0 / np.sqrt(grid)  # 1/v: exact under log-log interpolation
    smooth[400:] = 0.0
    wavy = 1.0 + 0.5 * np.sin(np.log(grid))
    rows = np.vstack([smooth, wavy])
    thin_grid, thin_rows = thin_shared_grid(grid, rows)
    assert len(thin_grid) < len(grid) / 3
    assert thin_grid[0] == grid[0] and thin_grid[-1] == grid[-1]
    i = thin_grid.tolist().index(1e3)
    assert thin_grid[i + 1] == 1e3 and thin_rows[0][i] > 0 and thin_rows[0][i + 1] == 0
    g, r0, r1 = thin_grid.tolist(), thin_rows[0].tolist(), thin_rows[1].tolist()
    for j, x in enumerate(grid):
        if j in (399, 400):
            continue  # the two sides of the step
        for row, exact in ((r0, smooth[j]), (r1, wavy[j])):
            # within the relative tolerance plus a millionth of the row's peak
            assert abs(interpolate_on_grid(g, row, x) - exact) <= THIN_RTOL * exact + 1e-6 * 640


def test_spectrum_ends_are_not_doubled():
    # a histogram closed by a zero-width interval, as some MF15 tables are
    tab = Tab1(np.array([0.0, 3e5, 8.5e6, 8.5e6]), np.array([1e-8, 2e-8, 5e-7, 0.0]), [4], [1])
    spectrum = spectrum_from_tab(1e-5, tab)
    assert spectrum.e_out.tolist() == [0.0, 3e5 * (1 - 1e-9), 3e5, 8.5e6]
    assert spectrum.values.tolist() == [1e-8, 1e-8, 2e-8, 2e-8]
    linear = Tab1(np.array([0.0, 0.0, 1e6, 2e6, 2e6]), np.array([0.0, 1e-7, 2e-7, 3e-8, 0.0]))
    spectrum = spectrum_from_tab(1e-5, linear)
    assert spectrum.e_out.tolist() == [0.0, 1e6, 2e6]
    assert spectrum.values.tolist() == [1e-7, 2e-7, 3e-8]


# level energies (eV) and transitions (lower level, probability, gamma probability)
_LEVELS = {
    51: (847000.0, [(0.0, 1.0, 1.0)]),
    52: (2085000.0, [(847000.0, 1.0, 1.0)]),
    53: (2658000.0, [(847000.0, 0.98, 1.0), (0.0, 0.02, 1.0)]),
    60: (3445000.0, [(2658000.0, 0.01, 1.0), (2085000.0, 0.21, 1.0), (847000.0, 0.78, 1.0)]),
    61: (3449000.0, [(847000.0, 0.5, 0.9), (0.0, 0.5, 1.0)]),
    102: (7646000.0, [(847000.0, 0.6, 1.0), (0.0, 0.4, 1.0)]),
}


@pytest.mark.parametrize("mt, expected", [
    (51, {847000.0: 1.0}),
    (52, {1238000.0: 1.0, 847000.0: 1.0}),
    (53, {1811000.0: 0.98, 2658000.0: 0.02, 847000.0: 0.98}),
    # through level 3 and level 2 down to level 1
    (60, {787000.0: 0.01, 1360000.0: 0.21, 2598000.0: 0.78, 1811000.0: 0.0098,
          2658000.0: 0.0002, 1238000.0: 0.21, 847000.0: 0.9998}),
    # internal conversion: the population still cascades, the photon is cut
    (61, {2602000.0: 0.45, 3449000.0: 0.5, 847000.0: 0.5}),
    # capture levels belong to another nucleus: no cascade into the (n,n') levels
    (102, {6799000.0: 0.6, 7646000.0: 0.4}),
])
def test_transition_array_cascade(mt, expected):
    from gamma_sources import _lo2_photons

    got = _lo2_photons(_LEVELS, mt)
    assert got.keys() == expected.keys()
    for energy, value in expected.items():
        assert got[energy] == pytest.approx(value)


def test_log_average_keeps_smooth_data_and_ends():
    from gamma_sources import log_average

    x = np.geomspace(1e-5, 2e7, 20000)
    thinned = log_average(x, 3.0 / np.sqrt(x), 30)
    assert 300 < len(thinned.x) < 400
    assert thinned.x[0] == 1e-5 and thinned.x[-1] == 2e7
    assert thinned.y[0] == 3.0 / np.sqrt(1e-5)
    # bin averages of E^-1/2, linear between nodes 8 % apart
    assert thinned([0.0253])[0] == pytest.approx(3.0 / np.sqrt(0.0253), rel=5e-4)
    assert np.allclose(log_average(x, np.full_like(x, 2.5), 30).y, 2.5)
    coarse = np.array([1e-5, 1.0, 2e7])
    assert log_average(coarse, np.array([1.0, 2.0, 3.0]), 30).x.tolist() == coarse.tolist()


def test_no_photon_data_gives_no_record():
    assert assemble_record("n1", [], []) is None


# ------------------------------------------------------ real evaluations


def _build(tmp_path_factory, keys, *extra):
    import build_gamma

    out = tmp_path_factory.mktemp("gamma")
    build_gamma.main(["--nucdata", str(NUCDATA), "--out", str(out), "--jobs", "1",
                      "--only", keys, *extra])
    return {r["key"]: r for r in gamma_format.read_records(out / gamma_format.GAMMA_TABLE)}


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    # resonance reconstruction of these is quick; O17 has no photon data
    records = _build(tmp_path_factory, "H1,Fe56,Fe57,W184,O17,Mn55")
    # MF6 photon products, with MF3 as evaluated (their resonances take longer)
    records.update(_build(tmp_path_factory, "Ca40,Zn67", "--xs", "mf3"))
    return records


@needs_nucdata
def test_hydrogen_capture_line(built):
    lines = built["H1"]["lines"]
    assert lines["energies"] == [2223300.0]
    assert lines["grid"][0] == 1e-5
    # yield 1 times the MF3 capture cross-section: 0.332 b at thermal, 1/v below
    thermal = interpolate_on_grid(lines["grid"], lines["xs"][0], 0.0253)
    assert thermal == pytest.approx(0.3326, rel=2e-3)
    assert not built["H1"]["continua"]


@needs_nucdata
def test_iron_capture_lines_present(built):
    from gamma_sources import load_endf, resonance_reaction_xs

    fe56 = built["Fe56"]["lines"]
    assert 7631200.0 in fe56["energies"] and 7645600.0 in fe56["energies"]
    # with the resonances reconstructed, thermal capture produces the lines and
    # the photons carry the capture energy (Q = 7.646 MeV)
    values = [interpolate_on_grid(fe56["grid"], xs, 0.0253) for xs in fe56["xs"]]
    assert values[fe56["energies"].index(7645600.0)] > 0
    evaluation = load_endf(str(NUCDATA / "neutron-recovered" / "n-026_Fe_056.endf.xz"))
    capture = resonance_reaction_xs(evaluation)[102]([0.0253])[0]
    energy = sum(e * v for e, v in zip(fe56["energies"], values))
    assert energy / capture == pytest.approx(7.646e6, rel=0.02)
    fe57 = built["Fe57"]
    # Fe57's capture photons come from its HDF5 file, the rest from ENDF-6
    assert 10044100.0 in fe57["lines"]["energies"]
    i = fe57["lines"]["energies"].index(7262200.0)
    assert interpolate_on_grid(fe57["lines"]["grid"], fe57["lines"]["xs"][i], 0.0253) > 0
    assert 14413.0 in fe57["lines"]["energies"]  # first excited level, from inelastic scattering


@needs_nucdata
def test_built_records_are_well_formed(built):
    assert "O17" not in built
    assert set(built) == {"H1", "Fe56", "Fe57", "W184", "Ca40", "Zn67", "Mn55"}
    for key, rec in built.items():
        lines = rec["lines"]
        if lines is not None:
            assert lines["grid"][0] == 1e-5, key
            assert all(v >= 0 for xs in lines["xs"] for v in xs), key
        for comp in rec["continua"]:
            assert comp["xs_grid"][0] == 1e-5, key
            assert all(v >= 0 for v in comp["xs"]), key
            assert len(comp["spectra"]) >= 1
    # MF6 law-1 products give both discrete lines and continua
    for key in ("Ca40", "Zn67"):
        assert built[key]["lines"]["energies"] and built[key]["continua"], key
    # MF6 continua (Ca40 capture) integrate to at most one photon per photon emitted
    for comp in built["Ca40"]["continua"]:
        for s in comp["spectra"]:
            e, v = s["e_out"], s["values"]
            area = sum((e[j + 1] - e[j]) * (v[j] + v[j + 1]) / 2 for j in range(len(e) - 1))
            assert area <= 1.0 + 1e-3


# ------------------------------------------------- one place per reaction


def test_outside_of_removes_a_term_over_closed_ranges():
    from gamma_sources import outside_of

    mask = outside_of([(2e6, 5e6), (4e6, 8e6), (1e7, 2e7)])
    assert mask([1.0, 1.99e6, 2e6, 7.9e6, 8e6, 9e6, 1e7, 1.5e7, 2e7, 3e7]).tolist() == [
        1.0, 1.0, 0.0, 0.0, 1.0, 1.0, 0.0, 0.0, 1.0, 1.0]
    # a range from the bottom of the grid
    assert outside_of([(1e-5, 1e3)])([1e-5, 1.0, 1e3]).tolist() == [0.0, 0.0, 1.0]
    # a masked term keeps its steps on the assembled grid, and a term that is
    # masked everywhere gives no line at all
    sigma = Tab1(np.array([1e-5, 2e7]), np.array([1.0, 1.0]))
    rec = assemble_record("X1", [LineTerm(1e6, Product([sigma, outside_of([(1e3, 1e4)])])),
                                 LineTerm(2e6, Product([sigma, outside_of([(1e-5, 2e7)])]))], [])
    lines = rec["lines"]
    assert lines["energies"] == [1e6]
    assert interpolate_on_grid(lines["grid"], lines["xs"][0], 5e3) == 0.0
    assert interpolate_on_grid(lines["grid"], lines["xs"][0], 1e5) == 1.0


@needs_nucdata
def test_boron_photons_come_from_one_place_each():
    from gamma_sources import load_endf, reaction_xs

    from gamma_sources import endf_terms

    # B11: MF13/MT4 sums the inelastic photons, MF6/MT91 gives those of the
    # continuum part again between 10 and 20 MeV. The sum is kept, the MF6
    # photons are zero wherever the sum is given.
    b11 = load_endf(str(NUCDATA / "neutron" / "n-005_B_011.endf.xz"))
    lines, continua = endf_terms(b11, reaction_xs(b11))
    grid = np.geomspace(1e6, 2e7, 400)
    mt91 = [t.product for t in lines if t.origin == "MF6/MT91"]
    mt91 += [p for t in continua if t.origin == "MF6/MT91" for p in t.products]
    assert mt91
    for product in mt91:
        values = np.prod([f(grid) for f in product.factors], axis=0)
        assert not np.any(values), "MF6/MT91 photons counted beside MF13/MT4"
    assert any(t.origin == "MF13/MT4" for t in lines)
    assert not b11.warnings

    # B10: the 478 keV photon of (n,alpha1) comes from MF6/MT801. At thermal
    # (n,alpha) is 3842 b, 93.7 % of it to the first excited state of Li7
    # (S.F. Mughabghab, Atlas of Neutron Resonances, 2006): 3600 b.
    b10 = load_endf(str(NUCDATA / "neutron" / "n-005_B_010.endf.xz"))
    lines, _ = endf_terms(b10, reaction_xs(b10))
    rec = assemble_record("B10", lines, [])["lines"]
    k = min(range(len(rec["energies"])), key=lambda i: abs(rec["energies"][i] - 477.6e3))
    assert rec["energies"][k] == pytest.approx(477.6e3, rel=1e-3)
    assert interpolate_on_grid(rec["grid"], rec["xs"][k], 0.0253) == pytest.approx(3600.0, rel=0.02)


def test_spectrum_thinning_keeps_steps_and_the_integral():
    from gamma_terms import SPECTRUM_MAX_WIDTH, thin_spectrum

    # a smooth falling continuum with a histogram step in the middle
    x = np.concatenate([np.linspace(1e5, 2e6, 400), [2e6 * (1 + 1e-9)], np.linspace(2.001e6, 8e6, 400)])
    y = np.concatenate([np.exp(-x[:400] / 1e6), [0.05], 0.05 * np.exp(-(x[401:] - 2e6) / 2e6)])
    tx, ty = thin_spectrum(x, y)
    assert len(tx) < len(x) / 3
    assert tx[0] == x[0] and tx[-1] == x[-1]
    assert 2e6 in tx and 2e6 * (1 + 1e-9) in tx  # the step stays a step
    assert np.all(tx[2:] - tx[1:-1] <= SPECTRUM_MAX_WIDTH * tx[1:-1] + 1e-9 * tx[1:-1])
    area = np.sum(np.diff(x) * (y[1:] + y[:-1]) / 2)
    assert np.sum(np.diff(tx) * (ty[1:] + ty[:-1]) / 2) == pytest.approx(area, rel=2e-3)
    # every dropped point is reproduced by the trapezoid's straight line
    assert np.allclose(np.interp(x, tx, ty), y, rtol=1e-3, atol=1e-3 * area / (x[-1] - x[0]))


# ------------------------------------------------------ EGAF capture lines

# An EGAF file in miniature (columns as in the ENSDF files): a target of 50 %
# abundance (NR = 2), sigma0 = 4 b, a capture state at 6000 keV with two
# primaries, one gamma placed twice, one without a partial cross-section,
# flags and uncertainty qualifiers, comment and continuation records.
def _ensdf(kind, first="", second="", third="", fourth="", flag=" ", nucid=" 51XX", mark="  "):
    """One 80-column ENSDF record: fields at columns 10-19, 20-21, 22-29, 30-31; flag at 80."""
    return f"{nucid}{mark}{kind} {first:<10}{second:<2}{third:<8}{fourth:<2}".ljust(79) + flag


EGAF_TEXT = "\n".join([
    " 51XX    50XX(N,G) E=THERMAL: {~EGAF}".ljust(80),
    " 51XX c  Evaluated Gamma-ray Activation File (EGAF).".ljust(80),
    " 51XX cG RI$Elemental |s(|g) assuming %Abundance=50.0".ljust(80),
    _ensdf("N", "2.0", "", "4.0", "2"),
    _ensdf("N", "Thermal cross section in barns.", mark="2P"),
    _ensdf("L", "0.0"),
    _ensdf("L", "1000.0", "3"),
    _ensdf("G", "1000.0", "3", "1.0", "3"),
    _ensdf("G", "1000.0", "3", "0.2", "AP", flag="?"),
    _ensdf("L", "2500.0", "5"),
    _ensdf("G", "1500.0", "5", "0.40", "4"),
    _ensdf("G", "2500.0", "5", flag="S"),
    _ensdf("L", "6000.0", "4"),
    _ensdf("G", "5000.0", "4", "0.60", "6"),
    _ensdf("G", "FLAG=A", mark="2 "),
    _ensdf("G", "3500.0", "4", "0.40", "CA", flag="S"),
    "",
    " 52XX    51XX(N,G) E=THERMAL: a second data set, not read".ljust(80),
    _ensdf("G", "9999.0", "4", "9.0", nucid=" 52XX"),
])


def test_egaf_reader_normalises_to_photons_per_capture():
    import egaf

    data = egaf.parse(EGAF_TEXT, "Xx50")
    assert (data.sigma0_b, data.normalisation, data.unmeasured) == (4.0, 2.0, 1)
    assert data.levels_kev == [0.0, 1000.0, 2500.0, 6000.0]
    # NR x RI / sigma0; the two placements of 1000 keV summed, flags ignored
    assert data.per_capture() == [(1e6, pytest.approx(0.6)), (1.5e6, pytest.approx(0.2)),
                                  (3.5e6, pytest.approx(0.2)), (5e6, pytest.approx(0.3))]
    assert data.energy_per_capture_ev() == pytest.approx(0.6e6 + 0.3e6 + 0.7e6 + 1.5e6)
    assert [g.level_kev for g in data.gammas] == [1000.0, 1000.0, 2500.0, 6000.0, 6000.0]
    assert egaf.target_key("EGAF_03_55MN_ng_56MN.ens") == "Mn55"
    with pytest.raises(ValueError, match="capture cross-section"):
        egaf.parse(EGAF_TEXT.replace(_ensdf("N", "2.0", "", "4.0", "2"), _ensdf("N", "2.0")), "Xx50")


def test_egaf_capture_photons_carry_the_separation_energy():
    import egaf
    import gamma_egaf

    data = egaf.parse(EGAF_TEXT, "Xx50")
    sn = gamma_egaf.capture_state_ev(data)
    assert sn == 6e6
    # a donor's capture curve, 1/v with a resonance, rescaled to sigma0 at thermal
    x = np.array([1e-5, 0.0253, 1.0, 10.0, 12.0, 14.0, 1e3, 2e7])
    donor = Tab1(x, np.array([50.0 * math.sqrt(0.0253 / e) for e in x]) * np.array([1, 1, 1, 1, 30, 1, 1, 1]))
    capture = gamma_egaf.rescaled(donor, data.sigma0_b)
    assert capture([0.0253])[0] == pytest.approx(4.0)
    lines, continua, photons = gamma_egaf.capture_terms(data, capture, sn)
    rec = assemble_record("Xx50", lines, continua)
    at = {e: interpolate_on_grid(rec["lines"]["grid"], xs, 0.0253)
          for e, xs in zip(rec["lines"]["energies"], rec["lines"]["xs"])}
    assert at[5e6] == pytest.approx(0.3 * 4.0) and at[1e6] == pytest.approx(0.6 * 4.0)
    # the lines follow the capture curve through its resonance
    i = rec["lines"]["energies"].index(5e6)
    assert interpolate_on_grid(rec["lines"]["grid"], rec["lines"]["xs"][i], 12.0) == pytest.approx(
        0.3 * capture([12.0])[0], rel=1e-6)
    # the remainder continuum brings the photon energy per capture to S_n
    (comp,) = rec["continua"]
    e, v = comp["spectra"][0]["e_out"], comp["spectra"][0]["values"]
    assert e[0] == 0.0 and e[-1] == sn
    assert all(b - a <= 0.1 * a + 1e-9 * b for a, b in zip(e[1:], e[2:]))  # bins of at most 10 %
    area = sum((e[j + 1] - e[j]) * (v[j] + v[j + 1]) / 2 for j in range(len(e) - 1))
    mean = sum((e[j + 1] - e[j]) * (v[j] + v[j + 1]) / 2 * (e[j] + e[j + 1]) / 2 for j in range(len(e) - 1))
    assert area == pytest.approx(1.0, rel=1e-3) and mean == pytest.approx(sn / 3, rel=0.01)
    sigma = interpolate_on_grid(comp["xs_grid"], comp["xs"], 0.0253)
    assert sigma == pytest.approx(photons * 4.0)
    emitted = sum(en * val for en, val in at.items()) + sigma * mean
    assert emitted / 4.0 == pytest.approx(sn, rel=2e-3)
    # no capture state (W180's file): lines only
    assert gamma_egaf.remainder_term(data, capture, None) == (None, 0.0)


@needs_nucdata
def test_egaf_capture_photons_of_a_surrogate_and_an_evaluation(built):
    import egaf

    folder = NUCDATA / "egaf"
    # Mn55 (a surrogate of Mn54): EGAF's lines on Mn54's capture curve
    # rescaled to 13.3 b at thermal, and the remainder continuum
    mn = egaf.read(folder / "EGAF_03_55MN_ng_56MN.ens")
    rec = built["Mn55"]["lines"]
    assert rec["energies"] == [e for e, _ in mn.per_capture()]
    i = rec["energies"].index(7243520.0)
    # thermal is between grid points: the thinned grid holds lines to 0.1 %
    assert interpolate_on_grid(rec["grid"], rec["xs"][i], 0.0253) == pytest.approx(1.36, rel=2e-3)
    assert len(built["Mn55"]["continua"]) == 1
    # W184 (JEFF-3.2): its capture photons are EGAF's on its own capture
    # curve; the photons of its other reactions stay
    w = egaf.read(folder / "EGAF_03_184W_ng_185W.ens")
    rec = built["W184"]["lines"]
    line = rec["energies"].index(4573700.0)
    primary = interpolate_on_grid(rec["grid"], rec["xs"][line], 0.0253)
    assert primary == pytest.approx(dict(w.per_capture())[4573700.0] * 1.7006, rel=2e-3)
    first_level = rec["energies"].index(111208.0)  # W184's first excited level, by inelastic scattering
    assert interpolate_on_grid(rec["grid"], rec["xs"][first_level], 1e6) > 0
    assert interpolate_on_grid(rec["grid"], rec["xs"][first_level], 0.0253) == 0.0
