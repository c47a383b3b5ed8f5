"""The JSON file store of build-up results: BuildupResult.save and load."""

import json
import math
import os
import pathlib
import resource
import shutil
import signal
import stat
import subprocess
import sys
import tempfile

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
    r.pk = {"flux-neutron": 1.7976931348623157e298, "dose-AP-neutron": 123456789.123456789}
    r.buildup = {"flux-neutron": 2.2250738585072014e-308, "\u00e9": -0.0}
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
    assert '"flux-neutron": 1.7976931348623157e+298' in text and '"\\u00e9": -0.0' in text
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
        (b'{"mc": {}}', TypeError, "BuildupResult.load: a store holds a list of records, got dict"),
        (b"null", TypeError, "BuildupResult.load: a store holds a list of records, got NoneType"),
        (b'[{"mc": {}}, 3]', TypeError, "BuildupResult.load: record 1 must be a dict, got int"),
        (b"[{}]", ValueError, "BuildupResult.load: record 0: " + MISSING_ALL),
        (b'[{"pk": []}]', TypeError, "BuildupResult.load: record 0: BuildupResult.pk must be a dict, got list"),
        (b'[{"mc": {"q": "1"}}]', TypeError,
         "BuildupResult.load: record 0: BuildupResult.mc value at key 'q' must be float, got str"),
        (b'[{"mc": {"q": null}}]', TypeError,
         "BuildupResult.load: record 0: BuildupResult.mc value at key 'q' must be float, got NoneType"),
        (b'[{"pk": {}}, {"pk": {"q": NaN}}]', ValueError,
         "BuildupResult.load: record 1: BuildupResult.pk value at key 'q' must be finite, got NaN"),
        (b'[{"buildup": {"a": 1, "q": Infinity}}]', ValueError,
         "BuildupResult.load: record 0: BuildupResult.buildup value at key 'q' must be finite, got inf"),
        (b'[{"mc_std_dev": {"q": -Infinity}}]', ValueError,
         "BuildupResult.load: record 0: BuildupResult.mc_std_dev value at key 'q' must be finite, got -inf"),
        (b'[{"mc": {"q": 1e999999}}]', ValueError,
         "BuildupResult.load: record 0: BuildupResult.mc value at key 'q' must be finite, got inf"),
        (b'[{"mc": {"q": 1}, "optical_thickness": NaN}]', ValueError,
         "BuildupResult.load: record 0: BuildupResult.optical_thickness must be finite, got NaN"),
        (b'[{"mc": {"q": 1}, "source_strength": 0}]', ValueError,
         "BuildupResult.load: record 0: BuildupResult.source_strength must be finite and > 0, got 0.0"),
        (b'[{"mc": {"q": 1}, "source_strength": null}]', TypeError,
         "BuildupResult.load: record 0: BuildupResult.source_strength must be float, got NoneType"),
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


def test_what_a_result_holds_always_saves_and_loads_back(tmp_path):
    """No value that load would refuse gets into a result (its dictionaries
    are read-only views, every way in checks), so save never writes a
    store that cannot be read back, nor loses the valid records with it."""
    path = tmp_path / "store.json"
    path.write_text("[]")
    r = k.BuildupResult()
    r.mc = {"q": 1.0}
    for key, value in (((1, 2), 1.0), ("q", "oops")):
        with pytest.raises(TypeError):
            r.mc[key] = value
    for bad in ({"q": math.nan}, {(1, 2): 1.0}, {"q": 10**400}):
        with pytest.raises((TypeError, ValueError)):
            r.mc = bad
    with pytest.raises((TypeError, ValueError)):
        k.BuildupResult._restore({"q": math.inf}, {}, {}, {}, 0.0, 1.0)
    good = [r] + [sample() for _ in range(3)]
    save(good, path)
    assert load(path) == good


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
    assert store.read_bytes() == before
    # A writable store in a read-only directory is written in place.
    store.chmod(0o644)
    store.parent.chmod(0o555)
    try:
        save([], store)
    finally:
        store.parent.chmod(0o755)
    assert store.read_bytes() == b"[]" and listing(store.parent) == ["store.json"]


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


def test_path_close_to_the_length_limit(tmp_path):
    """A short name in a directory whose path is nearly as long as paths go:
    the temporary file's name is longer than the store's, yet the save works
    wherever a plain write would."""
    name = "store.json"
    directory = str(tmp_path)
    want = 4090 - 1 - len(name)
    while want - len(directory) > 402:
        directory += "/" + "d" * 200
    rest = want - len(directory)
    directory += "/" + "d" * (rest // 2 - 1) + "/" + "d" * (rest - rest // 2 - 1)
    os.makedirs(directory)
    path = directory + "/" + name
    assert len(path) == 4090
    save([], path)
    save([k.BuildupResult()], path)
    assert len(load(path)) == 1


def test_hard_linked_store_keeps_its_links(store, tmp_path):
    """Replacing the file would part its other names from the new content:
    a store with several links is written in place."""
    other = tmp_path / "other-name.json"
    os.link(store, other)
    save([], store)
    assert other.read_bytes() == b"[]" and os.path.samefile(store, other)


# A shim that kills the process at the moment a save cuts the file to its
# new length: the last step of a save that writes in place.
KILL_AT_TRUNCATE = r"""
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>
int ftruncate(int fd, off_t length) { (void)fd; (void)length; kill(getpid(), SIGKILL); return -1; }
int ftruncate64(int fd, off_t length) { return ftruncate(fd, length); }
"""


@pytest.fixture(scope="module")
def kill_at_truncate(tmp_path_factory):
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler to build the fault-injection shim")
    directory = tmp_path_factory.mktemp("shim")
    (directory / "shim.c").write_text(KILL_AT_TRUNCATE)
    library = directory / "kill_at_truncate.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-o", str(library), str(directory / "shim.c")], check=True)
    return library


@pytest.mark.parametrize("link", ["hard link", "symbolic link"])
def test_a_store_saved_through_a_link_survives_a_crash_before_the_cut(kill_at_truncate, tmp_path, link):
    """A store reached through a link was written in place: a save of a
    shorter store killed between the write and the cut left the old
    content's tail after the new JSON, a store that no longer loads, every
    record lost. Through a symbolic link the target is now replaced as a
    plain store is (nothing is cut); a hard-linked store is still written in
    place, padded with spaces to the old length before the cut, so the
    killed save leaves the new store, whole."""
    store = tmp_path / "store.json"
    many = []
    for i in range(999):
        r = k.BuildupResult()
        r.mc = {"flux-neutron": float(i), "dose-AP-neutron": i * 1e-17}
        many.append(r)
    save(many, store)
    size, inode = store.stat().st_size, store.stat().st_ino
    name = tmp_path / "other-name.json"
    if link == "hard link":
        os.link(store, name)
    else:
        name.symlink_to(store)
    child = subprocess.run(
        [sys.executable, "-c",
         "import sys, korvane_core as k\n"
         "r = k.BuildupResult(); r.mc = {'q': 2.5}\n"
         "k.BuildupResult.save([r], sys.argv[1])\n",
         str(name)],
        env={**os.environ, "LD_PRELOAD": " ".join(filter(None, [os.environ.get("LD_PRELOAD"), str(kill_at_truncate)]))},
    )
    (got,) = load(name)
    assert got.mc == {"q": 2.5}
    if link == "symbolic link":
        assert child.returncode == 0 and name.is_symlink() and os.readlink(name) == str(store)
        assert store.stat().st_ino != inode  # replaced, never cut
        return
    assert child.returncode == -signal.SIGKILL  # it died at the cut
    assert store.stat().st_size == size  # not cut: the padding is all there
    assert store.read_bytes().rstrip(b" ").endswith(b"}\n]")
    # A save that is not killed cuts the blanks off again.
    save(many[:2], name)
    assert load(store) == many[:2] and not store.read_bytes().endswith(b" ")


# ------------------------------------------------- who may see what, when


WATCHER = r"""
import ctypes, os, struct, sys
directory, store = sys.argv[1], sys.argv[2]
libc = ctypes.CDLL(None, use_errno=True)
fd = libc.inotify_init()
if fd < 0 or libc.inotify_add_watch(fd, directory.encode(), 0x100) < 0:  # IN_CREATE
    sys.exit("inotify: " + os.strerror(ctypes.get_errno()))
print("ready", flush=True)
created = opened = exposed = 0
while True:
    buf = os.read(fd, 65536)
    at = 0
    while at < len(buf):
        _, _, _, length = struct.unpack_from("iIII", buf, at)
        name = buf[at + 16 : at + 16 + length].rstrip(b"\0").decode()
        at += 16 + length
        if name == "stop":
            print(created, opened, exposed, flush=True)
            sys.exit(0)
        if name == store:
            continue
        created += 1
        try:
            f = os.open(os.path.join(directory, name), os.O_RDONLY | os.O_NOFOLLOW)
        except OSError:
            continue  # renamed over the store already
        mode = os.fstat(f).st_mode
        os.close(f)
        opened += 1
        if mode & 0o044:
            exposed += 1
"""


def test_private_store_is_never_readable_by_others_while_saved(tmp_path):
    """A watcher opens every file that appears next to a 0600 store while it
    is saved over and over: none may carry group or other read bits (the
    temporary file used to be created 0666 less the umask and made private
    only after the content was written)."""
    path = tmp_path / "store.json"
    big = k.BuildupResult()
    big.mc = {f"q{i}": float(i) for i in range(3000)}
    save([big], path)
    path.chmod(0o600)
    watcher = subprocess.Popen(
        [sys.executable, "-c", WATCHER, str(tmp_path), path.name], stdout=subprocess.PIPE, text=True
    )
    try:
        assert watcher.stdout.readline() == "ready\n"
        old_mask = os.umask(0o022)
        try:
            for _ in range(300):
                save([big], path)
        finally:
            os.umask(old_mask)
        (tmp_path / "stop").touch()
        created, opened, exposed = map(int, watcher.stdout.readline().split())
    finally:
        watcher.kill()
        watcher.wait()
    assert exposed == 0, f"{exposed} of {opened} temporary files opened were readable by others"
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    assert sorted(p.name for p in tmp_path.iterdir()) == ["stop", "store.json"]
    print(f"saves 300, temporary names created {created}, opened {opened}, exposed {exposed}")


AS_USER = """
import json, os, sys  # json: imported by save, from a folder the other user may not read
import korvane_core as k
uid, gid = int(sys.argv[1]), int(sys.argv[2])
groups = [int(g) for g in sys.argv[3].split(",") if g]
os.setgroups(groups)
os.setgid(gid)
os.setuid(uid)
try:
    k.BuildupResult.save([], sys.argv[4])
except BaseException as e:
    print(f"{type(e).__name__}: {e}", end="")
"""


def _save_empty_as_user(uid, gid, groups, path):
    """Saves an empty store at path as another user, in a fresh interpreter
    that drops root after importing the module (a fork of this threaded
    process could deadlock); returns None, or the text of the exception."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.run(
        [sys.executable, "-c", AS_USER, str(uid), str(gid), ",".join(map(str, groups)), str(path)],
        capture_output=True, text=True, env=env, timeout=120,
    )
    assert proc.returncode == 0, proc.stderr
    return proc.stdout or None


@pytest.fixture
def open_dir():
    """A directory other users can reach (pytest's own temporary directories
    are private to their owner)."""
    d = pathlib.Path(tempfile.mkdtemp(prefix="korvane-store-"))
    d.chmod(0o755)
    yield d
    shutil.rmtree(d, ignore_errors=True)


def _sysctl(name):
    try:
        return int(pathlib.Path("/proc/sys/fs", name).read_text())
    except (OSError, ValueError):
        return 0


OWNER, MEMBER, GROUP = 40001, 40002, 40003


@pytest.mark.skipif(os.geteuid() != 0, reason="acting as other users needs root")
@pytest.mark.parametrize(
    "case, dir_mode, store_owner, store_mode",
    [
        # A member of the store's group saves a group-writable store: a
        # replacement would be the member's own file and lock the group out.
        ("group store", 0o2775, OWNER, 0o660),
        # A store the saver may write, in a directory it may not change.
        ("read-only directory", 0o555, MEMBER, 0o644),
        # Another user's world-writable store in a sticky directory: the
        # saver can make no file there that replaces it.
        ("sticky directory", 0o1777, OWNER, 0o666),
    ],
)
def test_shared_store_stays_as_it_was(open_dir, case, dir_mode, store_owner, store_mode):
    """Where no replacement could reproduce the store's owner, group and
    mode, or none can be made in its directory, the save writes in place as
    a plain write does."""
    shared = open_dir / "shared"
    shared.mkdir()
    os.chown(shared, 0, GROUP)
    shared.chmod(dir_mode)
    path = shared / "store.json"
    save([sample()], path)
    os.chown(path, store_owner, GROUP)
    path.chmod(store_mode)
    before = path.stat()
    error = _save_empty_as_user(MEMBER, MEMBER, [GROUP], path)
    if case == "sticky directory" and _sysctl("protected_regular") >= 1:
        # The kernel refuses this plain write on its own (fs.protected_regular).
        assert error == "PermissionError: Permission denied (os error 13)"
        return
    assert error is None
    after = path.stat()
    assert (after.st_uid, after.st_gid, stat.S_IMODE(after.st_mode)) == (store_owner, GROUP, store_mode)
    assert after.st_ino == before.st_ino
    assert path.read_bytes() == b"[]" and sorted(p.name for p in shared.iterdir()) == ["store.json"]


@pytest.mark.skipif(os.geteuid() != 0, reason="giving a link to another user needs root")
def test_foreign_link_in_sticky_directory_is_not_followed(open_dir):
    """A link planted by another user in a sticky, world-writable directory
    (/tmp) must not make a privileged save write the file it points to, even
    where the kernel's own protection (fs.protected_symlinks) is off."""
    victim = open_dir / "victim"
    victim.write_text("precious")
    sticky = open_dir / "sticky"
    sticky.mkdir()
    sticky.chmod(0o1777)
    link = sticky / "store.json"
    link.symlink_to(victim)
    os.lchown(link, 65534, 65534)
    raises(OSError, "Permission denied (os error 13)", save, [], link)
    assert victim.read_text() == "precious" and link.is_symlink()
    # A link of one's own there is followed and its target replaced.
    os.lchown(link, 0, 0)
    save([], link)
    assert victim.read_bytes() == b"[]" and link.is_symlink() and os.readlink(link) == str(victim)


# ------------------------------------------------------------ reading


def test_load_in_a_thread_with_a_small_stack(tmp_path):
    """load reads through a heap buffer: a 64 KiB stack buffer used to crash
    it in a thread whose whole stack is 64 KiB."""
    path = tmp_path / "store.json"
    big = k.BuildupResult()
    big.mc = {f"q{i}": float(i) for i in range(5000)}
    save([big], path)
    script = (
        "import sys, threading, korvane_core as k\n"
        "threading.stack_size(64 * 1024)\n"
        "out = []\n"
        "t = threading.Thread(target=lambda: out.append(len(k.BuildupResult.load(sys.argv[1])[0].mc)))\n"
        "t.start(); t.join()\n"
        "print(out[0])\n"
    )
    proc = subprocess.run([sys.executable, "-c", script, str(path)], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "5000"
