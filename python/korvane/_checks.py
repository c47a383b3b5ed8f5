"""Argument checks shared by the study layer's modules."""

from __future__ import annotations

import math
from typing import Any

__all__ = ["check_positive_finite", "as_positive_number"]


def check_positive_finite(x: float, name: str, got: Any, *, of: str = "") -> float:
    """``x`` when it is a number above 0 and finite.

    Args:
        x: the value as a float.
        name: what the caller calls it, for the message ("distance_cm").
        got: the caller's own value, shown in the message.
        of: the unit or kind it counts, for the message ("photons per second").

    Raises:
        ValueError: "<name> must be a positive finite number[ of <of>], got <got!r>".
    """
    if not (x > 0 and math.isfinite(x)):
        raise ValueError(f"{name} must be a positive finite number{' of ' + of if of else ''}, got {got!r}")
    return x


def as_number(value: Any, name: str) -> float:
    """``value`` as a float, when it is a number (not a bool or text).

    Raises:
        TypeError: not a number.
    """
    if isinstance(value, (bool, str, bytes)):
        raise TypeError(f"{name} must be a number, not {type(value).__name__}")
    try:
        return float(value)
    except (TypeError, ValueError):
        raise TypeError(f"{name} must be a number, not {type(value).__name__}") from None


def as_positive_number(value: Any, name: str) -> float:
    """``value`` as a float, when it is a number (not a bool or text) above 0 and finite.

    Raises:
        TypeError: not a number.
        ValueError: not positive and finite.
    """
    return check_positive_finite(as_number(value, name), name, value)
