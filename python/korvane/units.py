"""Dose-rate units: read a result in the units reports use.

The study layer computes doses in the response's own unit per source
particle, times the strength: Sv/s (effective dose, H*(10)), Gy/s (air
kerma) or R/s (exposure) for a strength in particles per second.
:class:`DoseRateMixin` gives every result ``rate(unit)``, which converts
that into Sv/h, mSv/h, uSv/h, rem/h, ... and refuses a unit of the wrong kind
(Gy for H*(10), Sv for air kerma). :func:`to_sv_per_s` turns a target given
as ``(2.5, "uSv/h")`` into the calculation's unit.

1 rem = 0.01 Sv and 1 rad = 0.01 Gy (exact, by definition).
"""

from __future__ import annotations

import math
from typing import Any, Union

from korvane._checks import as_number

__all__ = ["DoseRateMixin", "RATE_UNITS", "rate_factor", "rate_units", "to_sv_per_s"]

_PER_HOUR = 1.0 / 3600.0

#: For each base unit of a response, the units a rate can be read in and the
#: number of base units per second that one of them is.
RATE_UNITS: dict[str, dict[str, float]] = {
    "Sv": {
        "Sv/s": 1.0,
        "Sv/h": _PER_HOUR,
        "mSv/h": 1e-3 * _PER_HOUR,
        "uSv/h": 1e-6 * _PER_HOUR,
        "µSv/h": 1e-6 * _PER_HOUR,
        "nSv/h": 1e-9 * _PER_HOUR,
        "rem/h": 1e-2 * _PER_HOUR,
        "mrem/h": 1e-5 * _PER_HOUR,
    },
    "Gy": {
        "Gy/s": 1.0,
        "Gy/h": _PER_HOUR,
        "mGy/h": 1e-3 * _PER_HOUR,
        "uGy/h": 1e-6 * _PER_HOUR,
        "µGy/h": 1e-6 * _PER_HOUR,
        "nGy/h": 1e-9 * _PER_HOUR,
        "rad/h": 1e-2 * _PER_HOUR,
        "mrad/h": 1e-5 * _PER_HOUR,
    },
    "R": {
        "R/s": 1.0,
        "R/h": _PER_HOUR,
        "mR/h": 1e-3 * _PER_HOUR,
        "uR/h": 1e-6 * _PER_HOUR,
        "µR/h": 1e-6 * _PER_HOUR,
    },
}

_RESPONSE_BASE = {"effective": "Sv", "h*(10)": "Sv", "air kerma": "Gy", "exposure": "R"}


def _base_unit(response: str) -> str:
    if not isinstance(response, str):
        raise TypeError(f"response must be a str, not {type(response).__name__}")
    base = _RESPONSE_BASE.get(response.strip().lower().replace("-", " ").replace("_", " "))
    if base is None:
        raise ValueError(f"unknown response {response!r}; known: effective, H*(10), air kerma, exposure")
    return base


def rate_units(response: str = "effective") -> list[str]:
    """The units a dose rate of ``response`` can be read in."""
    return list(RATE_UNITS[_base_unit(response)])


def _normalise_unit(unit: str) -> str:
    u = unit.strip().replace("μ", "µ")  # Greek mu to micro sign
    return u


def rate_factor(unit: str, response: str = "effective") -> float:
    """Base units per second (Sv/s, Gy/s or R/s) in one ``unit``.

    Raises:
        ValueError: ``unit`` is unknown or of the wrong kind for ``response``;
            the message names the response and the allowed units.
    """
    if not isinstance(unit, str):
        raise TypeError(f"unit must be a str such as 'uSv/h', not {type(unit).__name__}")
    base = _base_unit(response)
    table = RATE_UNITS[base]
    u = _normalise_unit(unit)
    if u in table:
        return table[u]
    for other, units in RATE_UNITS.items():
        if u in units:
            raise ValueError(
                f"unit {unit!r} is a {other} rate, but the response {response!r} is in {base}: "
                f"use one of {', '.join(table)}"
            )
    raise ValueError(f"unknown dose-rate unit {unit!r} for the response {response!r}; use one of {', '.join(table)}")


def to_sv_per_s(value_and_unit: Union[float, tuple[float, str]], response: str = "effective") -> float:
    """A dose rate in the calculation's unit: Sv/s (Gy/s for air kerma, R/s
    for exposure).

    ``value_and_unit`` is ``(value, unit)``, e.g. ``(2.5, "uSv/h")``, or a
    bare number, taken to be in Sv/s (Gy/s, R/s) already.

    Raises:
        ValueError: a unit of the wrong kind for ``response``, an unknown
            unit, a value that is not finite.
        TypeError: not a number or a (number, str) pair.
    """
    if isinstance(value_and_unit, tuple):
        if len(value_and_unit) != 2:
            raise TypeError(f"a dose rate with a unit is a (value, unit) pair such as (2.5, 'uSv/h'), got {value_and_unit!r}")
        value, unit = value_and_unit
        factor = rate_factor(unit, response)
    else:
        value, factor = value_and_unit, 1.0
        _base_unit(response)
    x = as_number(value, "a dose rate")
    if not math.isfinite(x):
        raise ValueError(f"a dose rate must be finite, got {value!r}")
    return x * factor


class DoseRateMixin:
    """``rate(unit)`` for a result with ``dose`` (response units per second
    when a strength is given) and ``response`` (default "effective")."""

    def rate(self, unit: str) -> float:
        """The dose rate in ``unit``: "uSv/h", "mSv/h", "Sv/h", "Sv/s",
        "rem/h", "mrem/h" for effective dose and H*(10); "Gy/h", "mGy/h",
        "uGy/h", "Gy/s" for air kerma; "R/h", "mR/h" for exposure.

        The dose must be per second (a strength in particles per second was
        given). A unit of the wrong kind raises ValueError naming the
        response and the allowed units.
        """
        response: Any = getattr(self, "response", "effective") or "effective"
        dose: Any = getattr(self, "dose")
        return float(dose) / rate_factor(unit, response)
