"""The JSON file store of build-up results: BuildupResult.save and load."""

import json
import math
import os
import pathlib
import resource
import signal
import stat

import pytest

import korvane_core as k

save, load = k.BuildupResult.save, k.BuildupResult.load


def raises(exc, message, fn, *args):
    with pytest.raises(exc) as info:
        fn(*args)
    assert str(info.value) == message


def sample():
    r = k.BuildupResult()
    r.mc = {"flux-neutron": 0.1, "dose-AP-neutron": 1.5e-05, "tiny": 5e-324, "count": 7}
    r.mc_std_dev = {"flux-neutron": 1 / 3}
    r.pk = {"flux-neutron": float("nan"), "dose-AP-neutron": 123456789.123456789}
    r.buildup = {"flux-neutron": float("inf"), "\u00e9": -0.0}
    r.optical_thickness = 2.718281828459045
    return r


def same_floats(a, b):
    assert list(a) == list(b)
    for key in a:
        x, y = a[key], b[key]
        assert type(x) is type(y)
        assert (math.isnan(x) and math.isnan(y)) or (x == y and math.copysign(1, x) == math.copysign(1, y))


def listing(directory):
    return sorted(p.name for p in directory.iterdir())


# ------------------------------------------------------------- round trip


def test_round_trip_keeps_values_exactly(tmp_path):
    path = tmp_path / "store.json"
    a, b = sample(), sample().scale(3.7e9)
    assert save([a, b], path) is None
    loaded = load(str(path))
    assert len(loaded) == 2 and all(type(r) is k.BuildupResult for r in loaded)
    for orig, got in zip([a, b], loaded):
        for name in ("mc", "mc_std_dev", "pk", "buildup"):
            same_floats(getattr(orig, name), getattr(got, name))
            assert getattr(got, name) is not getattr(orig, name)
        assert (got.optical_thickness, got.source_strength) == (orig.optical_thickness, orig.source_strength)
    assert loaded[1].source_strength == 3.7e9
    text = path.read_text()
    assert '"flux-neutron": NaN' in text and '"flux-neutron": Infinity' in text and '"\\u00e9": -0.0' in text
    assert text == json.dumps([a.to_dict(), b.to_dict()], indent=2)


def test_layout_of_one_new_result_and_of_an_empty_list(tmp_path):
    path = tmp_path / "one.json"
    save((k.BuildupResult(),), path)
    assert path.read_bytes() == (
        b'[\n  {\n    "mc": {},\n    "mc_std_dev": {},\n    "pk": {},\n    "buildup": {},\n'
        b'    "optical_thickness": 0.0,\n    "source_strength": 1.0\n  }\n]'
    )
    save([], path)
    assert path.read_bytes() == b"[]"
    assert load(path) == []


def test_load_fills_defaults_and_ignores_other_members(tmp_path):
    path = tmp_path / "old.json"
    path.write_text('[{"buildup": {"flux-neutron": 2}, "note": "from an older producer"}]')
    (r,) = load(path)
    assert (r.mc, r.mc_std_dev, r.pk, r.buildup) == ({}, {}, {}, {"flux-neutron": 2})
    assert type(r.buildup["flux-neutron"]) is int
    assert (r.optical_thickness, r.source_strength) == (0.0, 1.0)


# ----------------------------------------------------------------- errors


MISSING_ALL = ("BuildupResult.from_dict: dict missing all of 'mc', 'mc_std_dev', 'pk', 'buildup' - "
               "looks like a malformed or wrong-shape payload.")


@pytest.mark.parametrize(
    "content, exc, message",
    [
        (b'{"mc": {}}', TypeError, "'dict' object cannot be converted to 'PyList'"),
        (b'[{"mc": {}}, 3]', TypeError, "'int' object cannot be converted to 'PyDict'"),
        (b"[{}]", ValueError, MISSING_ALL),
        (b'[{"pk": []}]', TypeError, "'list' object cannot be converted to 'PyDict'"),
        (b'[{"mc": {"q": "1"}}]', TypeError, "BuildupResult.mc value at key 'q' must be float, got str"),
        (b'[{"mc": {"q": null}}]', TypeError, "BuildupResult.mc value at key 'q' must be float, got NoneType"),
        (b'["mc": 1]', json.JSONDecodeError, None),
        (b'[{"mc": {"\xff": 1}}]', OSError, "stream did not contain valid UTF-8"),
    ],
)
def test_load_errors(tmp_path, content, exc, message):
    path = tmp_path / "bad.json"
    path.write_bytes(content)
    with pytest.raises(exc) as info:
        load(path)
    if message is not None:
        assert str(info.value) == message


def test_file_system_errors(tmp_path):
    raises(OSError, "No such file or directory (os error 2)", load, tmp_path / "absent.json")
    raises(OSError, "Is a directory (os error 21)", load, tmp_path)
    raises(OSError, "Is a directory (os error 21)", save, [], tmp_path)
    raises(OSError, "No such file or directory (os error 2)", save, [], tmp_path / "missing" / "s.json")
    assert listing(tmp_path) == []


@pytest.mark.parametrize(
    "args, message",
    [
        (("abc", "p.json"), "argument 'results': Can't extract `str` to `Vec`"),
        (([k.BuildupResult(), 1], "p.json"), "argument 'results': 'int' object cannot be converted to 'BuildupResult'"),
        (([], 5), "argument 'path': expected str, bytes or os.PathLike object, not int"),
        (([],), "BuildupResult.save() missing 1 required positional argument: 'path'"),
    ],
)
def test_save_argument_errors(tmp_path, monkeypatch, args, message):
    monkeypatch.chdir(tmp_path)
    raises(TypeError, message, save, *args)
    assert listing(tmp_path) == []


def test_serialisation_error_leaves_file_untouched(tmp_path):
    path = tmp_path / "store.json"
    path.write_text("[]")
    r = k.BuildupResult()
    r.mc[(1, 2)] = 1.0  # a key json cannot write
    with pytest.raises(TypeError, match="keys must be"):
        save([r], path)
    assert path.read_text() == "[]"


# ------------------------------------------------------------ atomic save


@pytest.fixture
def store(tmp_path):
    path = tmp_path / "store.json"
    save([sample()], path)
    return path


def test_failed_write_keeps_the_old_store_whole(store):
    before = store.read_bytes()
    big = k.BuildupResult()
    big.mc = {f"q{i}": float(i) for i in range(2000)}
    # Cap the file size so that the write fails half way with EFBIG.
    old_limit = resource.getrlimit(resource.RLIMIT_FSIZE)
    old_handler = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (4096, old_limit[1]))
    try:
        with pytest.raises(OSError) as info:
            save([big], store)
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, old_limit)
        signal.signal(signal.SIGXFSZ, old_handler)
    assert str(info.value) == "File too large (os error 27)"
    assert store.read_bytes() == before
    assert listing(store.parent) == ["store.json"]  # no temporary file left behind


def test_parent_that_is_a_file(store):
    before = store.read_bytes()
    raises(OSError, "Not a directory (os error 20)", save, [], store / "nested.json")
    assert store.read_bytes() == before and listing(store.parent) == ["store.json"]


@pytest.mark.skipif(os.geteuid() == 0, reason="permission bits do not bind the superuser")
def test_read_only_directory_and_file(store):
    before = store.read_bytes()
    store.chmod(0o444)
    raises(OSError, "Permission denied (os error 13)", save, [], store)
    store.chmod(0o644)
    store.parent.chmod(0o555)
    try:
        raises(OSError, "Permission denied (os error 13)", save, [], store)
    finally:
        store.parent.chmod(0o755)
    assert store.read_bytes() == before and listing(store.parent) == ["store.json"]


def test_symlink_target_is_replaced_and_link_kept(store, tmp_path):
    link = tmp_path / "link.json"
    link.symlink_to(store.name)  # relative link
    save([], link)
    assert link.is_symlink() and os.readlink(link) == store.name
    assert store.read_bytes() == b"[]"
    dangling = tmp_path / "dangling.json"
    dangling.symlink_to("created.json")
    save([], dangling)
    assert (tmp_path / "created.json").read_bytes() == b"[]" and dangling.is_symlink()


def test_permission_bits_kept_and_new_file_follows_umask(store, tmp_path):
    store.chmod(0o640)
    save([], store)
    assert stat.S_IMODE(store.stat().st_mode) == 0o640
    old = os.umask(0o027)
    try:
        save([], tmp_path / "new.json")
    finally:
        os.umask(old)
    assert stat.S_IMODE((tmp_path / "new.json").stat().st_mode) == 0o640


def test_path_like_objects(tmp_path):
    class Where:
        def __fspath__(self):
            return str(tmp_path / "custom.json")

    save([k.BuildupResult()], Where())
    assert len(load(Where())) == 1
    assert len(load(os.fsencode(tmp_path / "custom.json"))) == 1
    assert isinstance(tmp_path, pathlib.Path)
