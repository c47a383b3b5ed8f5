#!/usr/bin/env python3
"""Fuzz target: BuildupResult.from_dict and BuildupResult.load payloads.

Arbitrary JSON-like structures (and objects no JSON holds: huge ints,
non-finite numbers, objects whose float conversion raises, dict subclasses)
are given to from_dict, and as JSON text (valid or not) to load. Each call
returns results or raises an ordinary exception; every result then survives
repr, to_dict, scale, synthesize_dose_totals, a save/load round trip and use
as a calculation's build-up.
"""
from __future__ import annotations

import atexit
import json
import math
import os
import shutil
import tempfile

from fuzzlib import Input, call

import korvane_core as kc

FIELDS = ("mc", "mc_std_dev", "pk", "buildup", "optical_thickness", "source_strength")
QUANTITIES = ("flux-neutron", "flux-photon", "dose-AP-neutron", "dose-AP-coupled-photon", "dose-AP-total",
              "dose-ISO-photon", "")

# Files the target writes. run.sh hands over a directory on a memory file
# system (saves flush to disk) and removes it; libFuzzer ends the process
# without running atexit handlers.
_TMP = os.environ.get("KORVANE_FUZZ_TMP") or tempfile.mkdtemp(prefix="korvane-fuzz-store-")
if not os.environ.get("KORVANE_FUZZ_TMP"):
    atexit.register(shutil.rmtree, _TMP, True)
_LAYERS = [kc.Layer(5.0, kc.Material({"H2O": 1.0}, 1.0))]
_SOURCE = kc.Source("neutron", 1e6)


class RaisingFloat:
    def __float__(self):
        raise RuntimeError("no float for you")


class WeirdFloat:
    def __float__(self):
        return 1.5


class DictSub(dict):
    pass


def value(inp: Input, depth: int):
    kind = inp.int(14)
    if kind <= 3:
        return inp.float()
    if kind == 4:
        return inp.int(1 << 16) - (1 << 15)
    if kind == 5:
        return inp.pick((10**400, -(10**400), True, False, None))
    if kind == 6:
        return inp.text(6)
    if kind == 7:
        return inp.pick((RaisingFloat(), WeirdFloat(), b"1.0", 1j))
    if depth <= 0:
        return inp.float()
    if kind in (8, 9, 10):
        return payload_dict(inp, depth - 1)
    return [value(inp, depth - 1) for _ in range(inp.int(4))]


def quantity_dict(inp: Input, depth: int):
    d = DictSub() if inp.int(8) == 0 else {}
    for _ in range(inp.int(5)):
        key = inp.pick(QUANTITIES) if inp.bool() else value(inp, 0)
        try:
            d[key] = value(inp, depth) if inp.int(3) == 0 else inp.float()
        except TypeError:  # unhashable key
            pass
    return d


def payload_dict(inp: Input, depth: int):
    d = {}
    for _ in range(inp.int(7)):
        field = inp.pick(FIELDS) if inp.int(4) else inp.text(4)
        if field in FIELDS[:4] and inp.int(3):
            d[field] = quantity_dict(inp, depth)
        else:
            d[field] = value(inp, depth)
    return d


def exercise(r) -> None:
    """Every method of a BuildupResult, success or failure, without a fault."""
    assert isinstance(r, kc.BuildupResult)
    repr(r)
    status, d = call(r.to_dict)
    assert status == "ok", d
    call(r.scale, 2.0)
    call(r.synthesize_dose_totals)
    for key in ("flux", "dose"):
        fn = kc.calculate_flux if key == "flux" else kc.calculate_dose
        args = (_LAYERS, _SOURCE) if key == "flux" else (_LAYERS, _SOURCE, "AP")
        call(fn, *args, buildup=r)
    path = os.path.join(_TMP, "r.json")
    status, err = call(kc.BuildupResult.save, [r], path)
    if status == "ok":
        with open(path, encoding="utf-8") as f:
            first = f.read()
        status, back = call(kc.BuildupResult.load, path)
        assert status == "ok", back
        assert len(back) == 1
        kc.BuildupResult.save(back, path)
        with open(path, encoding="utf-8") as f:
            second = f.read()
        # Same text, unless the first file repeated a key (keys 1 and "1"
        # both become "1"), which loading merges.
        if json.dumps(json.loads(first), indent=2) == first:
            assert first == second, (first, second)


def one_input(data: bytes) -> None:
    inp = Input(data)
    how = inp.int(3)
    if how == 0:
        payload = payload_dict(inp, 2)
        status, r = call(kc.BuildupResult.from_dict, payload)
        if status == "ok":
            exercise(r)
        else:
            # RuntimeError: raised by a value's own __float__, passed through.
            assert isinstance(r, (TypeError, ValueError, OverflowError, RuntimeError)), repr(r)
        return
    path = os.path.join(_TMP, "in.json")
    if how == 1:
        # JSON text of a structure (non-finite numbers written as NaN/Infinity).
        items = [payload_dict(inp, 2) if inp.int(4) else value(inp, 1) for _ in range(inp.int(4))]
        top = items if inp.int(4) else (items[0] if items else {})
        try:
            text = json.dumps(top)
        except (TypeError, ValueError, OverflowError):
            return
        raw = text.encode()
    else:
        raw = bytes(inp.byte() for _ in range(inp.int(64)))
    with open(path, "wb") as f:
        f.write(raw)
    status, out = call(kc.BuildupResult.load, path)
    if status == "ok":
        assert isinstance(out, list)
        for r in out:
            exercise(r)
    else:
        assert isinstance(out, (TypeError, ValueError, OverflowError, OSError, RecursionError)), repr(out)
    # The numbers a loaded result reports are those of its file.
    if status == "ok":
        for r in out:
            assert isinstance(r.optical_thickness, float) and isinstance(r.source_strength, float)
            assert not math.isnan(r.source_strength) or "NaN" in raw.decode("utf-8", "replace")


if __name__ == "__main__":
    from fuzz_main import main

    main(one_input)
