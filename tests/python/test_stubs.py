"""The type stubs describe every class and function the module exposes."""
import ast
import inspect
from pathlib import Path

import korvane_core as kc

STUB = Path(__file__).resolve().parents[2] / "python" / "korvane_core.pyi"


def stub_tree():
    return ast.parse(STUB.read_text())


def test_every_public_name_has_a_stub():
    tree = stub_tree()
    stubbed = {n.name for n in tree.body if isinstance(n, (ast.ClassDef, ast.FunctionDef))}
    public = {n for n in dir(kc) if not n.startswith("_")}
    assert public == stubbed


def test_function_parameters_match_the_module():
    for node in stub_tree().body:
        if isinstance(node, ast.FunctionDef):
            params = [a.arg for a in node.args.args]
            assert params == list(inspect.signature(getattr(kc, node.name)).parameters), node.name


def test_class_members_exist():
    for node in stub_tree().body:
        if not isinstance(node, ast.ClassDef):
            continue
        cls = getattr(kc, node.name)
        for item in node.body:
            name = getattr(item, "name", None) or getattr(getattr(item, "target", None), "id", None)
            if name and name != "__new__":
                assert hasattr(cls, name), f"{node.name}.{name}"
