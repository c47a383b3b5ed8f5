"""Radionuclide sources by name and activity: decay lines and half-lives
against published values, names, errors, decay, and the dose at 1 m from 1 Ci
of Co-60 by hand from the ICRP-116 coefficients."""

from __future__ import annotations

import math
import pickle
from pathlib import Path

import pytest

import korvane
import korvane_core as kc
from korvane import BQ_PER_CI, NuclideSource, nuclide_source

REPO = Path(__file__).resolve().parents[2]
ICRP_PHOTONS = REPO.parent / "shared" / "nucdata" / "dose" / "photons.txt"
DAY = 86400.0
YEAR = 365.25 * DAY


def line_at(src: NuclideSource, kev: float, member: str | None = None):
    """The one line of src within 0.3 keV of kev (of the given member)."""
    hits = [
        ln
        for ln in src.lines
        if abs(ln.energy_ev - kev * 1e3) < 300 and (member is None or ln.member == member)
    ]
    assert len(hits) == 1, f"{src.name}: {len(hits)} lines near {kev} keV: {hits}"
    return hits[0]


# Famous lines (photons per decay of the named parent), from the nuclear data
# sheets / NNDC as quoted in gamma-spectrometry references.
@pytest.mark.parametrize(
    "name, kev, member, published, rel",
    [
        ("Co60", 1173.2, "Co60", 0.9985, 1e-4),
        ("Co60", 1332.5, "Co60", 0.9998, 1e-4),
        ("Cs137", 661.7, "Ba137_m1", 0.851, 1e-3),  # with Ba-137m in equilibrium
        ("Am241", 59.54, "Am241", 0.359, 1e-3),
        ("Na22", 1274.5, "Na22", 0.9994, 1e-4),
        ("Na22", 511.0, "Na22", 1.799, 1e-3),  # annihilation, 2 per positron
        ("Ir192", 316.5, "Ir192", 0.8286, 5e-3),  # ENDF 0.8271
        ("Mn54", 834.8, "Mn54", 0.99976, 1e-4),
        ("K40", 1460.8, "K40", 0.1066, 2e-3),
        ("Co57", 122.06, "Co57", 0.856, 1e-3),
        ("Ba133", 356.0, "Ba133", 0.6205, 1e-3),
        ("I131", 364.5, "I131", 0.815, 1e-3),
        ("Tc-99m", 140.5, "Tc99_m1", 0.89, 1e-2),
        ("Se75", 264.66, "Se75", 0.589, 1e-3),
        ("Ra226", 609.3, "Bi214", 0.4549, 1e-3),  # progeny in secular equilibrium
        ("Ra226", 351.9, "Pb214", 0.356, 2e-3),
        ("Tl208", 2614.5, "Tl208", 0.9975, 1e-3),
    ],
)
def test_famous_lines(name, kev, member, published, rel):
    src = nuclide_source(name, activity_bq=1.0)
    assert line_at(src, kev, member).intensity == pytest.approx(published, rel=rel)


def test_line_kinds():
    na22 = nuclide_source("Na22", activity_bq=1.0)
    assert line_at(na22, 511.0).kind == "annihilation"
    assert line_at(na22, 1274.5).kind == "gamma"
    cs = nuclide_source("Cs137", activity_bq=1.0)
    assert line_at(cs, 32.19).kind == "xray"  # Ba K-alpha
    assert {ln.kind for ln in nuclide_source("Ra226", activity_bq=1).lines} == {"gamma", "xray"}


@pytest.mark.parametrize(
    "name, published_s",
    [
        ("Co60", 1925.28 * DAY),
        ("Cs137", 30.08 * YEAR),
        ("Am241", 432.6 * YEAR),
        ("Ir192", 73.827 * DAY),
        ("Na22", 2.6027 * YEAR),
        ("I131", 8.0252 * DAY),
        ("Tc99m", 6.0067 * 3600),
        ("Ra226", 1600 * YEAR),  # a chain decays with its parent
    ],
)
def test_published_half_lives(name, published_s):
    assert nuclide_source(name, activity_bq=1).half_life_s == pytest.approx(published_s, rel=2e-4)


def test_chain_scales_progeny_per_parent_decay():
    alone = nuclide_source("Ba-137m", activity_bq=1)
    chain = nuclide_source("Cs-137", activity_bq=1)
    assert chain.name == "Cs137" and chain.members == ("Cs137", "Ba137_m1")
    # Cs-137 itself has no line above the cut: everything is Ba-137m's, times
    # 0.947 Ba-137m decays per Cs-137 decay.
    assert [ln.energy_ev for ln in chain.lines] == [ln.energy_ev for ln in alone.lines]
    for a, c in zip(alone.lines, chain.lines):
        assert c.intensity == pytest.approx(a.intensity * 0.946995, rel=1e-12)
        assert c.member == "Ba137_m1"
    assert line_at(alone, 661.7).intensity == pytest.approx(0.899, rel=1e-3)
    assert chain.half_life_s == pytest.approx(30.08 * YEAR, rel=2e-4)
    assert alone.half_life_s == pytest.approx(153.12)


@pytest.mark.parametrize(
    "name, members",
    [
        ("Th228", {"Th228", "Ra224", "Rn220", "Po216", "Pb212", "Bi212", "Tl208"}),
        ("U238", {"U238", "Th234", "Pa234_m1", "Pa234"}),
        ("Ag-110m", {"Ag110_m1", "Ag110"}),
        ("Mo99", {"Mo99", "Tc99_m1"}),
    ],
)
def test_chain_members_and_chain_false(name, members):
    with_chain = nuclide_source(name, activity_bq=1)
    assert set(with_chain.members) == members
    alone = nuclide_source(name, activity_bq=1, chain=False)
    assert alone.members == (with_chain.name,)
    assert alone.photons_per_decay < with_chain.photons_per_decay


def test_lines_sorted_and_source_matches():
    src = nuclide_source("Eu152", activity_bq=2.5)
    energies = [ln.energy_ev for ln in src.lines]
    assert energies == sorted(energies) and energies[0] >= 1e4
    assert src.source.particle == "photon"
    assert src.source.energy == [(ln.energy_ev, ln.intensity) for ln in src.lines]
    assert src.photons_per_decay == pytest.approx(math.fsum(ln.intensity for ln in src.lines), rel=1e-15)
    assert src.strength == pytest.approx(2.5 * src.photons_per_decay, rel=1e-15)


def test_min_intensity_cut():
    default = nuclide_source("Co60", activity_bq=1)
    assert len(default.lines) == 5  # 1173, 1332 and three weak ones >= 1e-5
    main = nuclide_source("Co60", activity_bq=1, min_intensity=0.5)
    assert [round(ln.energy_ev / 1e3, 1) for ln in main.lines] == [1173.2, 1332.5]
    every = nuclide_source("Co60", activity_bq=1, min_intensity=0)
    assert round(every.lines[-1].energy_ev / 1e3, 1) == 2505.7  # 2e-8 per decay
    assert len(every.lines) == 6
    # The cut applies per decay of the parent, after the chain scaling.
    ag = nuclide_source("Ag110m", activity_bq=1, min_intensity=1e-3)
    assert all(ln.intensity >= 1e-3 for ln in ag.lines)
    assert "Ag110" not in ag.members  # 0.0136 Ag-110 decays per parent decay


@pytest.mark.parametrize(
    "spelling",
    ["Co-60", "Co60", "co60", "CO-60", "co 60", "Co_60", "60Co", "60-Co", "Cobalt-60", "cobalt60"],
)
def test_cobalt_spellings(spelling):
    src = nuclide_source(spelling, activity_ci=1)
    assert src.name == "Co60"
    assert src.lines == nuclide_source("Co60", activity_ci=1).lines


@pytest.mark.parametrize(
    "spelling, name",
    [
        ("Ba-137m", "Ba137_m1"),
        ("Ba137m", "Ba137_m1"),
        ("ba137_m1", "Ba137_m1"),
        ("137mBa", "Ba137_m1"),
        ("Tc-99m", "Tc99_m1"),
        ("99mTc", "Tc99_m1"),
        ("Technetium-99m", "Tc99_m1"),
        ("Ag-110m", "Ag110_m1"),
        ("Ag110", "Ag110"),  # the ground state, not the isomer
        ("54Mn", "Mn54"),  # not N-54m
        ("Mn-54", "Mn54"),
        ("Tm-170", "Tm170"),
        ("241Am", "Am241"),
        ("Cesium-137", "Cs137"),
        ("caesium 137", "Cs137"),
        ("U-238", "U238"),
    ],
)
def test_common_spellings(spelling, name):
    assert nuclide_source(spelling, activity_bq=1).name == name


@pytest.mark.parametrize(
    "name, listed",
    [
        ("Co61", ["Co60", "Co58", "Co57", "Co56"]),  # same element, nearest mass first
        ("Cs-173", ["Cs137"]),
        ("Co60m", ["Co60"]),
        ("Irr192", ["Ir192"]),
    ],
)
def test_unknown_name_lists_close_names(name, listed):
    with pytest.raises(KeyError) as exc:
        nuclide_source(name, activity_bq=1)
    msg = exc.value.args[0]
    assert msg.startswith(f"unknown nuclide {name!r}")
    for n in listed:
        assert n in msg
    if len(listed) > 1:
        assert [msg.index(n) for n in listed] == sorted(msg.index(n) for n in listed)


@pytest.mark.parametrize("name", ["Xx99", "", "60", "Co", "hello world", "Co-60-60"])
def test_unparseable_or_far_names(name):
    with pytest.raises(KeyError, match="unknown nuclide"):
        nuclide_source(name, activity_bq=1)


def test_name_must_be_text():
    with pytest.raises(TypeError, match="must be a str"):
        nuclide_source(60, activity_bq=1)


@pytest.mark.parametrize(
    "name, kwargs, match",
    [
        ("H3", {}, r"H3 emits no photon line .*\(bremsstrahlung is not modelled\)"),
        ("C14", {}, "C14 emits no photon line"),
        ("Ni-63", {}, "Ni63 emits no photon line"),
        ("Sr90", {"chain": False}, "Sr90 alone emits no photon line"),
        ("Cs137", {"chain": False}, "Cs137 alone .* use chain=True"),
        ("Co60", {"min_intensity": 1.0}, r"strongest is 0\.999826 per decay: lower min_intensity"),
    ],
)
@pytest.mark.filterwarnings("ignore::korvane.BremsstrahlungWarning")
def test_no_photon_lines_is_a_value_error(name, kwargs, match):
    with pytest.raises(ValueError, match=match):
        nuclide_source(name, activity_bq=1, **kwargs)


def test_sr90_chain_gives_only_the_y90_xray():
    # Sr-90 has no photon line; with Y-90 in equilibrium the one discrete line
    # above 10 keV is the 15.7 keV Zr K X-ray at 4e-5 per decay (the photon
    # field of this pair is bremsstrahlung, which the tables do not hold).
    with pytest.warns(korvane.BremsstrahlungWarning, match="Sr90 is a pure beta emitter"):
        src = nuclide_source("Sr-90", activity_bq=1)
    assert [(ln.kind, ln.member) for ln in src.lines] == [("xray", "Y90")]
    assert src.photons_per_decay == pytest.approx(4.15e-5, rel=1e-3)


def test_activity_units():
    ci = nuclide_source("Co60", activity_ci=1)
    assert ci.activity_bq == 3.7e10 and BQ_PER_CI == 3.7e10
    assert ci.activity_ci == 1.0
    assert nuclide_source("Ir-192", activity_ci=10).activity_bq == 3.7e11
    # "370 GBq of Ir-192" is 10 Ci.
    gbq = nuclide_source("Ir-192", 370e9)
    assert gbq.activity_ci == pytest.approx(10.0, rel=1e-15)
    assert ci.strength == pytest.approx(3.7e10 * ci.photons_per_decay, rel=1e-15)
    assert nuclide_source("Co60", activity_bq=0).strength == 0.0


@pytest.mark.parametrize(
    "kwargs, exc, match",
    [
        ({}, TypeError, "activity_bq or activity_ci"),
        ({"activity_bq": 1, "activity_ci": 1}, TypeError, "not both"),
        ({"activity_bq": "1e9"}, TypeError, "activity_bq must be a number"),
        ({"activity_ci": None, "activity_bq": [1]}, TypeError, "must be a number"),
        ({"activity_bq": True}, TypeError, "must be a number"),
        ({"activity_bq": -1.0}, ValueError, "activity_bq must be >= 0"),
        ({"activity_ci": -1e-9}, ValueError, "activity_ci must be >= 0"),
        ({"activity_bq": math.nan}, ValueError, "finite"),
        ({"activity_ci": math.inf}, ValueError, "finite"),
        ({"activity_ci": 1e300}, ValueError, "overflows"),
        # finite activities whose photons per second are not
        ({"activity_bq": 1e308}, ValueError, "not a finite number of photons per second"),
        ({"activity_bq": 1, "chain": "no"}, TypeError, "chain must be True or False, got 'no'"),
        ({"activity_bq": 1, "chain": 0}, TypeError, "chain must be True or False, got 0"),
        ({"activity_bq": 1, "min_intensity": -1e-3}, ValueError, "min_intensity must be >= 0"),
        ({"activity_bq": 1, "min_intensity": math.nan}, ValueError, "finite"),
        ({"activity_bq": 1, "min_intensity": "0.1"}, TypeError, "min_intensity must be a number"),
    ],
)
def test_bad_arguments(kwargs, exc, match):
    with pytest.raises(exc, match=match):
        nuclide_source("Co60", **kwargs)


def test_activity_is_keyword_only_in_ci():
    with pytest.raises(TypeError):
        nuclide_source("Co60", 1, 2)


def test_decay_by_half_lives():
    src = nuclide_source("Co60", activity_ci=1)
    t12 = src.half_life_s
    one = src.decay(t12)
    assert one.activity_bq == 1.85e10  # exactly half
    assert src.decay(10 * t12).activity_bq == 3.7e10 / 1024
    assert src.at(-t12).activity_bq == 7.4e10  # back-dating
    assert src.decay(0).activity_bq == src.activity_bq
    assert one.lines == src.lines and one.half_life_s == t12
    assert one.strength == pytest.approx(src.strength / 2, rel=1e-15)
    assert src.activity_bq == 3.7e10  # unchanged
    assert isinstance(one, NuclideSource) and one is not src


def test_decay_of_a_chain_follows_the_parent():
    cs = nuclide_source("Cs137", activity_ci=1)
    later = cs.decay(30.08 * YEAR)  # one Cs-137 half-life, not Ba-137m's 2.55 min
    assert later.activity_ci == pytest.approx(0.5, rel=1e-6)
    assert later.lines == cs.lines
    # Co-60 after 5 years: published 1925.28 d half-life.
    co = nuclide_source("Co60", activity_ci=1).decay(5 * YEAR)
    assert co.activity_ci == pytest.approx(math.exp(-math.log(2) * 5 * 365.25 / 1925.28), rel=1e-4)


@pytest.mark.parametrize(
    "t, exc, match",
    [
        ("1 day", TypeError, "t_seconds must be a number"),
        (math.nan, ValueError, "finite"),
        (math.inf, ValueError, "finite"),
        (-1e30, ValueError, "overflows"),
    ],
)
def test_decay_bad_times(t, exc, match):
    with pytest.raises(exc, match=match):
        nuclide_source("F18", activity_bq=1).decay(t)


def test_back_dating_to_an_infinite_strength_is_refused():
    src = nuclide_source("Co60", activity_bq=1e307)
    assert src.decay(-3 * src.half_life_s).activity_bq == 8e307
    with pytest.raises(ValueError, match="not a finite number of photons per second"):
        src.decay(-4 * src.half_life_s)  # 1.6e308 Bq, 2 photons per decay


def test_equal_sources_compare_and_hash_equal():
    a, b = nuclide_source("Co-60", activity_ci=1), nuclide_source("60Co", activity_bq=3.7e10)
    copy_ = pickle.loads(pickle.dumps(a))
    assert a == b == copy_ and len({a, b, copy_}) == 1
    assert a != a.decay(1.0) and a != nuclide_source("Co60", activity_ci=1, min_intensity=0.5)
    assert a != nuclide_source("Cs137", activity_ci=1) and a != "Co60" and (a == "Co60") is False


def test_decay_far_beyond_underflows_to_zero():
    gone = nuclide_source("F18", activity_ci=1).decay(YEAR)
    assert gone.activity_bq == 0.0 and gone.strength == 0.0


def test_immutable_pickles_and_repr():
    src = nuclide_source("Cs-137", activity_ci=2)
    with pytest.raises(AttributeError):
        src.activity_bq = 1.0
    with pytest.raises(AttributeError):
        src.extra = 1
    back = pickle.loads(pickle.dumps(src))
    assert (back.name, back.activity_bq, back.half_life_s, back.lines) == (
        src.name,
        src.activity_bq,
        src.half_life_s,
        src.lines,
    )
    assert back.source.energy == src.source.energy
    assert repr(src) == (
        "NuclideSource('Cs137' with 1 progeny, activity_bq=7.4e+10, half_life_s=9.49253e+08, "
        "lines=6, photons_per_decay=0.919952, strength=6.80764e+10 photons/s)"
    )
    assert repr(nuclide_source("Co60", activity_bq=1)).startswith("NuclideSource('Co60', activity_bq=1,")


@pytest.mark.parametrize(
    "lines, match",
    [
        ([], "at least one photon line"),
        ([(0.0, 1.0, "gamma", "X1")], "must be > 0"),
        ([(1e6, -1.0, "gamma", "X1")], "must be > 0"),
        ([(math.nan, 1.0, "gamma", "X1")], "finite"),
    ],
)
def test_constructor_checks_lines(lines, match):
    with pytest.raises(ValueError, match=match):
        NuclideSource("X1", 1.0, lines, 1.0)


def test_constructor_from_own_lines():
    s = NuclideSource("Cs137", 1e6, [(661657.0, 0.851, "gamma", "Ba137_m1")], 30.08 * YEAR)
    assert s.strength == pytest.approx(0.851e6) and s.members == ("Cs137", "Ba137_m1")
    with pytest.raises(ValueError, match="half_life_s must be > 0"):
        NuclideSource("X1", 1.0, [(1e6, 1.0, "gamma", "X1")], 0.0)


# Every nuclide in the table, the neutron emitters and beta emitters with their expected warnings among them.
@pytest.mark.filterwarnings("ignore::korvane.NeutronEmitterWarning")
@pytest.mark.filterwarnings("ignore::korvane.BremsstrahlungWarning")
def test_every_table_nuclide_gives_a_source_or_says_why():
    layers = [kc.Layer(100.0)]
    built = 0
    for name in korvane.available_nuclides():
        for chain in (True, False):
            try:
                src = nuclide_source(name, activity_bq=1.0, chain=chain)
            except ValueError as e:
                assert "emits no photon line" in str(e)
                continue
            built += 1
            dose = kc.calculate_dose(layers, src.source, "AP").scale(src.strength).dose
            assert math.isfinite(dose) and dose > 0, name
    assert built > 200


def _icrp_ap_coefficients():
    """(energies in MeV, AP coefficients in pSv cm^2) from the published table."""
    rows = ICRP_PHOTONS.read_text(encoding="utf-8").splitlines()
    header = rows[2].split()
    col = header.index("AP") - 1  # "Energy (MeV)" is two words, one column
    e, h = [], []
    for row in rows[3:]:
        parts = row.split()
        if parts:
            e.append(float(parts[0]))
            h.append(float(parts[col]))
    return e, h


def _loglog(x, xs, ys):
    for (x0, y0), (x1, y1) in zip(zip(xs, ys), zip(xs[1:], ys[1:])):
        if x0 <= x <= x1:
            f = math.log(x / x0) / math.log(x1 / x0)
            return math.exp(math.log(y0) + f * math.log(y1 / y0))
    raise ValueError(x)


@pytest.mark.skipif(not ICRP_PHOTONS.is_file(), reason="ICRP-116 table not available")
def test_co60_one_curie_at_one_metre_by_hand():
    # Hand calculation: 1 Ci of Co-60, unshielded, effective dose rate (AP) at
    # 1 m: sum over the two lines of A * I * h(E) / (4 pi r^2), with the
    # published intensities 0.9985 and 0.9998 and h interpolated log-log in
    # ICRP-116 Table A.1. The weak lines the module adds change it by < 1e-4.
    e, h = _icrp_ap_coefficients()
    activity = 3.7e10
    flux_per_photon = 1.0 / (4.0 * math.pi * 100.0**2)
    hand = sum(
        activity * i * flux_per_photon * _loglog(mev, e, h) * 1e-12
        for mev, i in ((1.173228, 0.9985), (1.332492, 0.9998))
    )
    assert hand == pytest.approx(3.15e-6, rel=0.01)  # Sv/s, about 11.4 mSv/h

    src = nuclide_source("Co-60", activity_ci=1)
    r = kc.calculate_dose([kc.Layer(100.0)], src.source, "AP").scale(src.strength)
    assert r.dose == pytest.approx(hand, rel=2e-4)
    assert r.dose * 3600 == pytest.approx(11.35e-3, rel=0.01)
