"""Dose-rate units: rate(unit) on results and (value, unit) targets."""

import pytest

import korvane
import korvane_core as kc
from korvane.units import rate_factor, rate_units, to_sv_per_s

LEAD = korvane.material("lead")


# (unit, response, how many of the unit one base unit per second makes),
# worked out by hand: 1 h = 3600 s, 1 Sv = 100 rem, 1 Gy = 100 rad.
UNIT_CASES = [
    ("Sv/s", "effective", 1.0),
    ("Sv/h", "effective", 3600.0),
    ("mSv/h", "effective", 3.6e6),
    ("uSv/h", "effective", 3.6e9),
    ("µSv/h", "H*(10)", 3.6e9),
    ("μSv/h", "H*(10)", 3.6e9),   # Greek mu
    ("rem/h", "H*(10)", 3.6e5),
    ("mrem/h", "effective", 3.6e8),
    ("Gy/s", "air kerma", 1.0),
    ("Gy/h", "air kerma", 3600.0),
    ("mGy/h", "air kerma", 3.6e6),
    ("uGy/h", "air kerma", 3.6e9),
    ("rad/h", "air kerma", 3.6e5),
    ("R/h", "exposure", 3600.0),
    ("mR/h", "exposure", 3.6e6),
]


@pytest.mark.parametrize("unit, response, per_base", UNIT_CASES)
def test_unit_table(unit, response, per_base):
    assert 1.0 / rate_factor(unit, response) == pytest.approx(per_base, rel=1e-14)
    assert to_sv_per_s((per_base, unit), response) == pytest.approx(1.0, rel=1e-14)


@pytest.mark.parametrize("unit, response", [
    ("mGy/h", "effective"),
    ("uGy/h", "H*(10)"),
    ("uSv/h", "air kerma"),
    ("mrem/h", "exposure"),
    ("mR/h", "H*(10)"),
])
def test_unit_of_the_wrong_kind_is_refused(unit, response):
    with pytest.raises(ValueError) as e:
        rate_factor(unit, response)
    msg = str(e.value)
    assert repr(unit) in msg and repr(response) in msg and rate_units(response)[0] in msg


@pytest.mark.parametrize("bad, error", [("uSv/hr", ValueError), ("", ValueError), (3600, TypeError)])
def test_unknown_units(bad, error):
    with pytest.raises(error):
        rate_factor(bad, "effective")


def test_targets_with_units():
    assert to_sv_per_s((2.5, "uSv/h")) == pytest.approx(2.5e-6 / 3600, rel=1e-15)
    assert to_sv_per_s(1e-9) == 1e-9  # a bare number is already Sv/s
    with pytest.raises(TypeError):
        to_sv_per_s((2.5, "uSv/h", "AP"))
    with pytest.raises(ValueError, match="air kerma"):
        to_sv_per_s((2.5, "uSv/h"), "air kerma")


def test_results_read_in_units_and_targets_as_rates():
    co60 = korvane.nuclide_source("Co-60", activity_ci=1)
    d = korvane.photon_dose([kc.Layer(5, LEAD)], co60, distance_cm=100)
    assert d.rate("uSv/h") == pytest.approx(d.dose * 3.6e9, rel=1e-14)
    assert d.rate("mrem/h") == pytest.approx(d.dose * 3.6e8, rel=1e-14)
    with pytest.raises(ValueError, match="Gy"):
        d.rate("mGy/h")
    as_rate = korvane.thickness_for_dose(LEAD, co60, (2.5, "uSv/h"), distance_cm=100)
    as_sv = korvane.thickness_for_dose(LEAD, co60, 2.5e-6 / 3600, distance_cm=100)
    assert as_rate == pytest.approx(as_sv, rel=1e-12)
    with pytest.raises(ValueError, match="target_dose"):
        korvane.thickness_for_dose(LEAD, co60, (2.5, "mGy/h"), distance_cm=100)


@pytest.mark.parametrize("unit, response, expected", [
    ("uSv/h", "air kerma", "uGy/h"),
    ("mrem/h", "air kerma", "mrad/h"),
    ("mSv/h", "exposure", "mR/h"),
    ("mrem/h", "exposure", "mR/h"),
    ("uSv/h", "H*(10)", "uSv/h"),
])
def test_case_unit_follows_the_response(unit, response, expected):
    from korvane.case import unit_for

    assert unit_for(unit, response) == expected
