#!/usr/bin/env python3
"""Fuzz target: any Unicode text as a composition key.

Material({key: f}, density).nuclide_mass_fractions() must return a dict of
nuclide mass fractions or raise an ordinary exception with one of the parser's
messages. The fractions are finite and sum to 1 unless the key's formula has
a total mass of zero (every count 0) or a count so large that the weights
overflow; there the normalisation is 0/0 or inf/inf by IEEE rules.
"""
from __future__ import annotations

import re

from fuzzlib import Input, call

import korvane_core as kc

MESSAGE = re.compile(
    r"failed to parse chemical formula: (unexpected character '.+' at position \d+ in '.*'"
    r"|invalid number '[0-9.]+' in '.*'|empty formula: '')"
    r"|unknown element: .*|unknown nuclide: .*",
    re.S,
)
TOKEN = re.compile(r"[A-Z][a-z]*([0-9.]*)")


def degenerate(key: str) -> bool:
    """True for a well-formed formula whose normalisation is undefined."""
    counts = []
    for m in TOKEN.finditer(key):
        run = m.group(1)
        try:
            counts.append(float(run) if run else 1.0)
        except ValueError:
            return False
    # Counts below the smallest normal double may read as 0; counts near the
    # largest double overflow once multiplied by a mass.
    return bool(counts) and (all(c < 1e-290 for c in counts) or any(c > 1e290 for c in counts))


def check_position(keys: list[str], message: str) -> None:
    """The reported character is at the reported (character) position of the
    key the message names."""
    m = re.match(r"failed to parse chemical formula: unexpected character '(.+)' at position (\d+) in '", message, re.S)
    if not m:
        return
    ch, pos = m.group(1), int(m.group(2))
    named = [k for k in keys if message.endswith(f" in '{k}'")]
    assert named, (keys, message)
    assert any(pos < len(k) and k[pos] == ch for k in named), (keys, message)


def one_input(data: bytes) -> None:
    inp = Input(data)
    keys = [inp.text(32)]
    if inp.bool():
        keys.append(inp.text(8, "HOCNFeUPbSiAlB0123456789."))
    mode = inp.pick(("mass", "atom"))
    composition = {k: 1.0 + inp.int(4) for k in keys}
    status, m = call(kc.Material, composition, 1.0, mode)
    if status == "error":
        # Only a key the UTF-8 codec refuses (a lone surrogate) fails here.
        assert isinstance(m, UnicodeEncodeError), repr(m)
        return
    repr(m)
    status, out = call(m.nuclide_mass_fractions)
    if status == "error":
        assert isinstance(out, ValueError), repr(out)
        assert MESSAGE.fullmatch(str(out)), str(out)
        check_position(keys, str(out))
        return
    assert isinstance(out, dict) and out, out
    if any(degenerate(k) for k in keys):
        return
    values = list(out.values())
    assert all(v == v and abs(v) != float("inf") for v in values), (keys, out)
    assert all(v >= 0.0 for v in values), (keys, out)
    assert abs(sum(values) - 1.0) < 1e-9, (keys, sum(values))


if __name__ == "__main__":
    from fuzz_main import main

    main(one_input)
