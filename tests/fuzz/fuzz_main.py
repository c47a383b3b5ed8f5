"""Runs one fuzz target under atheris (libFuzzer for Python).

Usage: python3 fuzz_<name>.py [libFuzzer options] [corpus dirs]

The targets' own Python code (the input reader and the checks) is
instrumented, so libFuzzer's coverage feedback follows the branches the
checks take on the module's answers; the module itself is not instrumented
(it is built by gcc, which has no libFuzzer coverage mode).
"""
from __future__ import annotations

import inspect
import sys
import types


def _instrument_module(atheris, module: types.ModuleType) -> None:
    for obj in list(vars(module).values()):
        if inspect.isfunction(obj) and obj.__module__ == module.__name__:
            atheris.instrument_func(obj)
        elif inspect.isclass(obj) and obj.__module__ == module.__name__:
            for member in vars(obj).values():
                if inspect.isfunction(member):
                    atheris.instrument_func(member)


def main(one_input) -> None:
    import atheris

    import fuzzlib

    _instrument_module(atheris, fuzzlib)
    _instrument_module(atheris, sys.modules[one_input.__module__])
    atheris.Setup(sys.argv, one_input)
    atheris.Fuzz()
