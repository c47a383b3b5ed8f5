"""korvane.map_cases in a local process pool and on a real Dask cluster of
two worker processes."""
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

import korvane
import korvane_core as kc

WATER = kc.Material({"H2O": 1.0}, 1.0)


def dose_through(thickness_cm):
    """A case: the photon dose through water; fails for a zero thickness."""
    layers = [kc.Layer(thickness_cm, WATER), kc.Layer(100)]
    return kc.calculate_dose(layers, kc.Source("photon", 662e3), "AP"), os.getpid()


def expected(thickness_cm):
    return kc.calculate_dose([kc.Layer(thickness_cm, WATER), kc.Layer(100)], kc.Source("photon", 662e3), "AP").dose


def check_results(results, thicknesses):
    assert [r.dose for r, _ in results] == [expected(t) for t in thicknesses]
    assert all(isinstance(r, kc.CalcResult) for r, _ in results)
    return {pid for _, pid in results}


def test_process_pool_keeps_the_input_order():
    thicknesses = [float(t) for t in range(1, 13)]
    pids = check_results(korvane.map_cases(dose_through, thicknesses, max_workers=2), thicknesses)
    assert os.getpid() not in pids


def test_process_pool_reports_a_failing_case_by_index_and_keeps_the_others():
    thicknesses = [1.0, 2.0, 0.0, 4.0]
    with pytest.raises(korvane.CaseFailures) as info:
        korvane.map_cases(dose_through, thicknesses, max_workers=2)
    e = info.value
    assert list(e.errors) == [2]
    assert isinstance(e.errors[2], ValueError)
    assert "invalid layer thickness: 0 (must be > 0)" in str(e.errors[2])
    assert "case 2" in str(e)
    assert e.results[2] is None
    check_results([r for i, r in enumerate(e.results) if i != 2], [1.0, 2.0, 4.0])


def test_process_pool_arguments():
    assert korvane.map_cases(dose_through, []) == []
    with pytest.raises(TypeError, match="picklable"):
        korvane.map_cases(lambda x: x, [1, 2])
    with pytest.raises(ValueError, match="max_workers"):
        korvane.map_cases(dose_through, [1.0], max_workers=0)
    with pytest.raises(ValueError, match="Dask client"):
        korvane.map_cases(dose_through, [1.0], client=object(), max_workers=2)


def test_case_failures_pickle():
    import pickle

    e = korvane.CaseFailures([1, None], {1: ValueError("boom")})
    copy_ = pickle.loads(pickle.dumps(e))
    assert copy_.results == [1, None] and str(copy_.errors[1]) == "boom" and str(copy_) == str(e)


class NeedsTwoArguments(Exception):
    """Pickles, but cannot be unpickled: __init__ wants two arguments."""

    def __init__(self, a, b):
        super().__init__(f"{a}/{b}")


def misbehave(case):
    """A case that fails in the named way, or returns its own value."""
    kind, value = case
    if kind == "exit":
        raise SystemExit(3)
    if kind == "interrupt":
        raise KeyboardInterrupt
    if kind == "os_exit":
        os._exit(5)
    if kind == "segfault":
        import ctypes

        ctypes.string_at(0)
    if kind == "unpicklable_exception":
        raise NeedsTwoArguments(1, 2)
    if kind == "unpicklable_result":
        return lambda: value
    return value * 2


BAD_CASES = {
    "exit": (SystemExit, "3"),
    "interrupt": (KeyboardInterrupt, ""),
    "os_exit": (korvane.WorkerDied, "the worker process running case {i} died"),
    "segfault": (korvane.WorkerDied, "the worker process running case {i} died"),
    "unpicklable_exception": (RuntimeError, "NeedsTwoArguments: 1/2 (the exception cannot be unpickled here"),
    "unpicklable_result": (RuntimeError, "the case's result cannot be pickled"),
}


@pytest.mark.parametrize("chunksize", [None, 5])
def test_a_failing_or_dying_case_costs_only_itself(chunksize):
    """Each kind of failure, among good cases, in batches of one and of
    five: the other results are all there and each failure is named."""
    cases = [("ok", i) for i in range(20)]
    bad = {2: "exit", 5: "os_exit", 6: "interrupt", 11: "segfault", 12: "unpicklable_exception",
           17: "unpicklable_result"}
    for i, kind in bad.items():
        cases[i] = (kind, i)
    with pytest.raises(korvane.CaseFailures) as info:
        korvane.map_cases(misbehave, cases, max_workers=2, chunksize=chunksize)
    e = info.value
    assert sorted(e.errors) == sorted(bad)
    for i, kind in bad.items():
        exc_type, text = BAD_CASES[kind]
        assert type(e.errors[i]) is exc_type, (i, e.errors[i])
        assert text.format(i=i) in str(e.errors[i])
    assert e.results == [None if i in bad else 2 * i for i in range(20)]


def test_a_pool_that_breaks_while_batches_are_sent_loses_nothing(monkeypatch):
    """A worker can die between two submissions, so that the pool refuses the
    next batch: that batch never started and goes round again with the rest."""
    from concurrent.futures.process import BrokenProcessPool

    real = korvane.parallel._Pool

    class BreaksOnSecondSubmit(real):
        broken_once = False

        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            submit, calls = self.executor.submit, []

            def refuse_the_second(*a, **k):
                calls.append(1)
                if len(calls) == 2 and not BreaksOnSecondSubmit.broken_once:
                    BreaksOnSecondSubmit.broken_once = True
                    raise BrokenProcessPool("a worker died")
                return submit(*a, **k)

            self.executor.submit = refuse_the_second

    monkeypatch.setattr(korvane.parallel, "_Pool", BreaksOnSecondSubmit)
    thicknesses = [0.5 * i for i in range(1, 9)]
    check_results(korvane.map_cases(dose_through, thicknesses, max_workers=2, chunksize=1), thicknesses)
    assert BreaksOnSecondSubmit.broken_once


CTRL_C = r"""
import os, signal, sys, time
sys.path[:0] = sys.argv[1].split(os.pathsep)
import korvane
import test_map_cases

if __name__ == "__main__":
    # Started as a background job, Python leaves SIGINT ignored.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    print("go", flush=True)
    start = time.monotonic()
    try:
        korvane.map_cases(test_map_cases.sleep_for, [2.0] * 12, max_workers=2)
    except KeyboardInterrupt:
        print("interrupted", time.monotonic(), flush=True)
"""


def sleep_for(seconds):
    time.sleep(seconds)
    return seconds


def test_ctrl_c_cancels_the_queued_cases_and_stops_the_running_ones():
    """12 cases of 2 s on 2 workers take 12 s; Ctrl-C 1.5 s in ends the call
    with KeyboardInterrupt without waiting for them, and leaves no worker."""
    path = os.pathsep.join([os.path.dirname(__file__)] + sys.path)
    child = subprocess.Popen([sys.executable, "-c", CTRL_C, path], stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "go\n"
        time.sleep(1.5)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        line = child.stdout.readline().split()
        assert child.wait(30) == 0
    finally:
        child.kill()
        child.wait()
    assert line[0] == "interrupted"
    latency = float(line[1]) - sent
    print(f"map_cases Ctrl-C latency: {latency:.2f} s")
    assert latency < 5.0  # the queued cases alone would hold it 10 s and more


def module_files(case):
    return korvane.__file__, korvane.parallel.__file__


SHADOWED = r"""
import os, sys
sys.path[:0] = sys.argv[1].split(os.pathsep)
import korvane
import test_map_cases

if __name__ == "__main__":
    print(korvane.__file__)
    for files in korvane.map_cases(test_map_cases.module_files, [0, 1, 2, 3], max_workers=2):
        print(*files)
"""


def test_workers_run_the_callers_korvane_when_another_is_on_the_default_path(tmp_path):
    """A caller that puts its own copy of korvane first on sys.path at run
    time: the workers (whatever starts them) run that copy, not the korvane
    a fresh interpreter finds by itself."""
    import shutil

    copy = tmp_path / "korvane"
    shutil.copytree(os.path.dirname(korvane.__file__), copy, ignore=shutil.ignore_patterns("__pycache__"))
    path = os.pathsep.join([str(tmp_path), os.path.dirname(__file__)])
    out = subprocess.run([sys.executable, "-c", SHADOWED, path], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.split("\n")
    assert lines[0] == str(copy / "__init__.py")
    assert lines[1:5] == [f"{copy / '__init__.py'} {copy / 'parallel.py'}"] * 4


def environment_variables(names):
    return [os.environ.get(name) for name in names]


def test_workers_see_the_callers_environment_as_it_is_at_the_call(monkeypatch):
    """Variables set or removed after an earlier call (which may have
    started a long-lived process the workers come from) reach the workers."""
    names = ["KORVANE_MAP_CASES_OLD", "KORVANE_MAP_CASES_NEW"]
    monkeypatch.setenv(names[0], "before the first call")
    assert korvane.map_cases(environment_variables, [names], max_workers=1) == [["before the first call", None]]
    monkeypatch.delenv(names[0])
    monkeypatch.setenv(names[1], "after the first call")
    assert korvane.map_cases(environment_variables, [names] * 2, max_workers=2) == [[None, "after the first call"]] * 2


def test_chunks_keep_the_order_and_name_each_case():
    cases = [("ok", i) for i in range(50)]
    cases[23] = ("exit", 23)
    with pytest.raises(korvane.CaseFailures) as info:
        korvane.map_cases(misbehave, cases, max_workers=2, chunksize=7)
    assert list(info.value.errors) == [23]
    assert info.value.results == [None if i == 23 else 2 * i for i in range(50)]
    with pytest.raises(ValueError, match="chunksize must be a positive integer"):
        korvane.map_cases(misbehave, cases, chunksize=0)


def test_progress_line_only_where_asked(capfd):
    cases = [("ok", i) for i in range(6)]
    assert korvane.map_cases(misbehave, cases, max_workers=2) == [2 * i for i in range(6)]
    assert capfd.readouterr().err == ""  # standard error is not a terminal here
    korvane.map_cases(misbehave, cases, max_workers=2, progress=True)
    err = capfd.readouterr().err
    assert "6/6 cases" in err and err.endswith("\n")
    with pytest.raises(TypeError, match="progress"):
        korvane.map_cases(misbehave, cases, progress="yes")


@pytest.fixture(scope="module")
def dask_cluster():
    distributed = pytest.importorskip("distributed")
    import dask

    # A task whose worker dies is not tried again on another: the case is lost.
    with dask.config.set({"distributed.scheduler.allowed-failures": 0}):
        with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                      dashboard_address=None) as cluster:
            yield cluster


@pytest.fixture(scope="module")
def dask_client(dask_cluster):
    import distributed

    with distributed.Client(dask_cluster) as client:
        yield client


def test_dask_names_a_case_lost_with_its_worker(dask_client):
    cases = [("ok", 0), ("ok", 1), ("os_exit", 2), ("ok", 3)]
    with pytest.raises(korvane.CaseFailures) as info:
        korvane.map_cases(misbehave, cases, client=dask_client, chunksize=1)
    e = info.value
    assert 2 in e.errors
    for i, error in e.errors.items():
        # the case that killed the worker, and any queued behind it there
        assert isinstance(error, korvane.CaseLost) and f"case {i} was lost" in str(error)
    assert all(e.results[i] == 2 * i for i in range(4) if i not in e.errors)
    assert "NoneType" not in str(e)
    dask_client.wait_for_workers(2, timeout=60)  # the nanny restarts the one that died


def test_dask_client_closed_mid_run_keeps_the_finished_cases(dask_cluster):
    import distributed

    client = distributed.Client(dask_cluster)
    threading.Timer(1.5, client.close).start()
    with pytest.raises(korvane.CaseFailures) as info:
        korvane.map_cases(sleep_for, [0.1, 0.1, 0.2, 0.2] + [3.0] * 4, client=client, chunksize=1)
    e = info.value
    assert e.results[:4] == [0.1, 0.1, 0.2, 0.2]
    assert sorted(e.errors) == [4, 5, 6, 7]
    assert all(isinstance(x, korvane.CaseLost) and f"case {i}" in str(x) for i, x in e.errors.items())


def test_dask_cluster_runs_cases_in_order_on_two_worker_processes(dask_client):
    assert len(dask_client.scheduler_info()["workers"]) == 2
    thicknesses = [float(t) for t in range(1, 21)]
    pids = check_results(korvane.map_cases(dose_through, thicknesses, client=dask_client), thicknesses)
    assert os.getpid() not in pids


def test_dask_cluster_reports_a_failing_case_by_index(dask_client):
    thicknesses = [0.0, 3.0, 5.0]
    with pytest.raises(korvane.CaseFailures) as info:
        korvane.map_cases(dose_through, thicknesses, client=dask_client)
    assert list(info.value.errors) == [0]
    assert "invalid layer thickness: 0 (must be > 0)" in str(info.value.errors[0])
    check_results(info.value.results[1:], [3.0, 5.0])


def test_dask_takes_closures(dask_client):
    water_slab = kc.Layer(10, WATER)  # captured, shipped by value

    def transmission(energy):
        return kc.calculate_transmission([water_slab], kc.Source("photon", energy))

    energies = [1e5, 1e6, 1e7]
    got = korvane.map_cases(transmission, energies, client=dask_client)
    assert got == [kc.calculate_transmission([water_slab], kc.Source("photon", e)) for e in energies]
