"""Shared pieces of the fuzz targets: a byte-driven input reader and the
property checks every target applies.

The reader is plain Python (not atheris' FuzzedDataProvider) so that a saved
input replays identically under plain pytest, without atheris installed, and
under the sanitizer build.
"""
from __future__ import annotations

import math
import struct

import korvane_core as kc

# Every failure of a call must be an ordinary Python exception. The module's
# internal-fault exception derives from BaseException and is never expected.
PANIC = getattr(kc, "PanicException", None)

SPECIAL_FLOATS = (
    0.0, -0.0, 1.0, -1.0, 0.5, 2.0, 1e-12, 1e-300, 5e-324, -5e-324, 1e300, -1e300,
    1.7976931348623157e308, -1.7976931348623157e308, math.inf, -math.inf, math.nan,
    1e-5, 1e6, 1e11, 1e4, 1e-3, 1e10, 2e7, 662000.0, 14.1e6,
)


class Input:
    """Reads choices from a byte string; once the bytes run out every read
    returns its smallest choice, so any byte string is a valid input."""

    def __init__(self, data: bytes):
        self.data = data
        self.pos = 0

    def remaining(self) -> int:
        return len(self.data) - self.pos

    def byte(self) -> int:
        if self.pos >= len(self.data):
            return 0
        b = self.data[self.pos]
        self.pos += 1
        return b

    def int(self, n: int) -> int:
        """An integer in [0, n)."""
        if n <= 1:
            return 0
        v = 0
        span = 1
        while span < n:
            v = (v << 8) | self.byte()
            span <<= 8
        return v % n

    def bool(self) -> bool:
        return bool(self.byte() & 1)

    def pick(self, seq):
        return seq[self.int(len(seq))]

    def float(self) -> float:
        """A special value, a raw double, or a number of moderate size."""
        kind = self.int(4)
        if kind == 0:
            return self.pick(SPECIAL_FLOATS)
        if kind == 1:
            raw = bytes(self.byte() for _ in range(8))
            return struct.unpack("<d", raw)[0]
        if kind == 2:
            return (self.int(1 << 16) - (1 << 15)) / 64.0
        return 10.0 ** ((self.int(1 << 12) / 64.0) - 32.0)

    def finite(self, lo: float, hi: float) -> float:
        """A finite value in [lo, hi], spread over the logarithm when both are > 0."""
        t = self.int(1 << 16) / float((1 << 16) - 1)
        if lo > 0 and hi > 0:
            v = math.exp(math.log(lo) + t * (math.log(hi) - math.log(lo)))
        else:
            v = lo + t * (hi - lo)
        return min(max(v, lo), hi)

    def text(self, max_len: int = 24, alphabet: str | None = None) -> str:
        n = self.int(max_len + 1)
        out = []
        for _ in range(n):
            if alphabet is not None:
                out.append(self.pick(alphabet))
                continue
            kind = self.int(8)
            if kind < 5:
                out.append(self.pick("HCONaFeUPbWBLiBeMgAlSiClKCaTiCrMnCoNiCuZn0123456789.()h _-"))
            elif kind == 5:
                out.append(chr(self.int(0x80)))
            elif kind == 6:
                out.append(chr(self.int(0x10000)))
            else:
                out.append(chr(self.int(0x110000)))
        return "".join(out)


def is_nan(x) -> bool:
    return isinstance(x, float) and math.isnan(x)


def call(fn, *args, **kwargs):
    """Calls fn; returns ("ok", value) or ("error", exception). Anything that
    is not an Exception (the module's panic exception, SystemError-like
    faults surfacing as BaseException) fails the check."""
    try:
        return "ok", fn(*args, **kwargs)
    except Exception as e:  # noqa: BLE001 - every ordinary exception is acceptable here
        if PANIC is not None and isinstance(e, PANIC):
            raise AssertionError(f"internal fault from {getattr(fn, '__name__', fn)}: {e!r}") from e
        if isinstance(e, SystemError):
            raise AssertionError(f"SystemError from {getattr(fn, '__name__', fn)}: {e!r}") from e
        return "error", e
