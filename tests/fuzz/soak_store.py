"""Soak test of the build-up result store: kill -9 during saves.

Each run starts a child process that saves two different stores in turn to
one file, kills it with SIGKILL at a random moment, and checks what the
crash left: the file must load and be one of the two stores, whole, and no
other file (a temporary one) may be left in the directory.

    python3 tests/fuzz/soak_store.py                  # 200 runs
    python3 tests/fuzz/soak_store.py --runs 2000 --dir /dev/shm
    python3 tests/fuzz/soak_store.py --through symlink  # saved through a link
    python3 tests/fuzz/soak_store.py --through hardlink # a store with two names

Through a symbolic link the target is replaced as a plain store is. A store
with two names is written in place: a kill between its write and its cut
leaves a store that loads, but a kill in the middle of the write itself can
leave a mix of the two (no in-place write can avoid that).

Exits 1 if any run left a torn store or an orphan file. Not part of the
regular test run: it takes a minute or more.
"""
from __future__ import annotations

import argparse
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

CHILD = r"""
import sys
import korvane_core as k

path, size = sys.argv[1], int(sys.argv[2])
stores = []
for tag in (1.0, 2.0):
    r = k.BuildupResult()
    r.mc = {f"q{i}": tag * i for i in range(size)}
    r.optical_thickness = tag
    stores.append([r])
print("saving", flush=True)
n = 0
while True:
    k.BuildupResult.save(stores[n % 2], path)
    n += 1
"""


def check(path, size):
    """'whole' or a description of what is wrong with the store."""
    import korvane_core as k

    try:
        loaded = k.BuildupResult.load(path)
    except (OSError, ValueError, json.JSONDecodeError) as e:
        return f"unreadable: {e}"
    if len(loaded) != 1:
        return f"{len(loaded)} results"
    tag = loaded[0].optical_thickness
    if tag not in (1.0, 2.0):
        return f"unknown store {tag}"
    mc = loaded[0].mc
    if len(mc) != size or any(mc[f"q{i}"] != tag * i for i in range(size)):
        return "mixed content"
    return "whole"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--runs", type=int, default=200)
    ap.add_argument("--size", type=int, default=20000, help="entries per store (about 25 bytes each)")
    ap.add_argument("--dir", default=None, help="where to make the scratch directory")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--through", choices=("name", "symlink", "hardlink"), default="name",
                    help="save by the store's own name, through a symbolic link to it, or by one of its two names")
    args = ap.parse_args()
    rng = random.Random(args.seed)

    scratch = tempfile.mkdtemp(prefix="korvane-soak-", dir=args.dir)
    store = path = os.path.join(scratch, "store.json")
    expected = {"store.json"}
    if args.through == "symlink":
        os.mkdir(os.path.join(scratch, "target"))
        store = os.path.join(scratch, "target", "store.json")
        path = os.path.join(scratch, "link.json")
        os.symlink(store, path)
        expected = {"link.json", "target"}
    torn = orphans = 0
    started = time.monotonic()
    try:
        for run in range(args.runs):
            if args.through == "hardlink" and not os.path.exists(store):
                import korvane_core as k

                k.BuildupResult.save([], store)
                os.link(store, os.path.join(scratch, "other-name.json"))
                path, expected = os.path.join(scratch, "other-name.json"), {"store.json", "other-name.json"}
            child = subprocess.Popen(
                [sys.executable, "-c", CHILD, path, str(args.size)], stdout=subprocess.PIPE, text=True
            )
            if child.stdout.readline() != "saving\n":
                child.kill()
                child.wait()
                sys.exit(f"run {run}: the saving child did not start")
            time.sleep(rng.uniform(0.0, 0.3))
            child.send_signal(signal.SIGKILL)
            child.wait()
            child.stdout.close()
            directories = [(scratch, expected)]
            if os.path.dirname(store) != scratch:
                directories.append((os.path.dirname(store), {"store.json"}))
            for directory, keep in directories:
                left = sorted(set(os.listdir(directory)) - keep)
                if left:
                    orphans += len(left)
                    print(f"run {run}: orphan files {left}")
                    for name in left:
                        os.unlink(os.path.join(directory, name))
            if os.path.exists(store) and os.path.getsize(store) > 2:
                verdict = check(store, args.size)
                if verdict != "whole":
                    torn += 1
                    print(f"run {run}: store {verdict}")
                    for name in {store, path}:
                        if os.path.lexists(name) and not os.path.islink(name):
                            os.unlink(name)
                    if args.through == "hardlink":
                        path = store
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print(
        f"soak store: {args.runs} kill -9 runs in {time.monotonic() - started:.0f} s, "
        f"torn stores {torn}, orphan files {orphans}"
    )
    sys.exit(1 if torn or orphans else 0)


if __name__ == "__main__":
    main()
