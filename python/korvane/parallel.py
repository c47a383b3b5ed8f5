"""Running one function over many cases in other processes or on a cluster.

Every value class of :mod:`korvane_core` pickles, so cases and results made of
materials, layers, sources and results travel to worker processes and back.

Nothing a case does loses the other cases' results: an exception of any kind
(SystemExit and KeyboardInterrupt included) is that case's failure, a worker
process that dies (``os._exit``, a crash, a kill) costs only the case it was
running, and a result or exception that cannot travel back is reported as
that case's failure.
"""

from __future__ import annotations

import collections
import concurrent.futures
import ctypes
import math
import multiprocessing
import os
import pickle
import signal
import sys
import threading
import time
from typing import Any, Callable, Iterable, Optional, TypeVar

__all__ = ["map_cases", "CaseFailures", "WorkerDied", "CaseLost"]

T = TypeVar("T")

# Progress of each case in a local pool, in memory shared with the workers.
_PENDING, _RUNNING, _DONE = 0, 1, 2

# A pool that breaks although no case was running is started again this many
# times before the remaining cases are given up.
_IDLE_BREAKS = 3


class CaseFailures(Exception):
    """Some cases of :func:`map_cases` failed.

    Attributes:
        results: one entry per case in input order: the result, or None
            where the case failed.
        errors: case index -> the exception that case raised (or a
            :class:`WorkerDied` / :class:`CaseLost` saying what became of it).
    """

    def __init__(self, results: list[Any], errors: dict[int, BaseException]):
        self.results = results
        self.errors = errors
        first = min(errors)
        e = errors[first]
        super().__init__(
            f"{len(errors)} of {len(results)} cases failed; first: case {first}: {type(e).__name__}: {e}"
        )

    def __reduce__(self) -> tuple[type["CaseFailures"], tuple[list[Any], dict[int, BaseException]]]:
        return (type(self), (self.results, self.errors))


class WorkerDied(RuntimeError):
    """The worker process running a case died (``os._exit``, a crash, a kill)."""


class CaseLost(RuntimeError):
    """A case whose result never came back (its Dask worker or client went away)."""


def map_cases(
    fn: Callable[[Any], T],
    cases: Iterable[Any],
    *,
    client: Any = None,
    max_workers: Optional[int] = None,
    chunksize: Optional[int] = None,
    progress: Optional[bool] = None,
) -> list[T]:
    """``[fn(case) for case in cases]``, each case in another process.

    Without ``client`` the cases run in a local process pool; with a Dask
    ``distributed.Client`` (optional extra ``korvane_core[dask]``) they run
    on its cluster (whose workers need ``korvane`` installed). ``fn`` is called
    with one case as its only argument and must be picklable (a module-level
    function; Dask also takes lambdas and closures); cases and results must
    pickle. The pool never forks the caller: its workers are forked from a
    fork server, a fresh interpreter that has imported korvane once (or,
    where that is not available, are fresh interpreters of their own), and
    each imports the caller's main script, so a script that calls map_cases
    needs the usual ``if __name__ == "__main__":`` guard.

    A case that raises anything, including SystemExit and KeyboardInterrupt,
    is a failed case. A case whose worker process dies is a failed case
    (:class:`WorkerDied`); the pool is started afresh and the other cases go
    on. A case that finished in a dying worker's batch but whose result went
    down with it is run once more. Ctrl-C in the caller cancels the cases not
    yet started, stops the running ones and raises KeyboardInterrupt.

    Args:
        fn: the function to run on each case.
        cases: the cases (any iterable; consumed once).
        client: a ``distributed.Client``, or None for a local process pool.
        max_workers: size of the local process pool (default: the number of
            CPUs, at most the number of cases); not used with a client.
        chunksize: cases sent to a worker at a time. Default: sized from
            the time the cases take, about 0.05 s of work per batch (one
            case at a time for costly ones); with a client, about four
            batches per worker.
        progress: draw a progress line on standard error. None (default):
            only when standard error is a terminal and the cases take more
            than two seconds.

    Returns:
        The results in the order of the cases.

    Raises:
        CaseFailures: one or more cases failed; it carries every result that
            was computed (``results``) and each failure by case index
            (``errors``), after all cases have run.
        KeyboardInterrupt: Ctrl-C in the caller.
        ValueError: ``max_workers`` given together with ``client``, or
            ``max_workers`` or ``chunksize`` not a positive integer.
        TypeError: ``fn`` does not pickle (local pool), or ``progress`` is not
            a bool or None.
    """
    items = list(cases)
    if client is not None and max_workers is not None:
        raise ValueError("max_workers sizes the local process pool; with a Dask client the cluster decides")
    for name, value in (("max_workers", max_workers), ("chunksize", chunksize)):
        if value is not None and (not isinstance(value, int) or isinstance(value, bool) or value < 1):
            raise ValueError(f"{name} must be a positive integer, got {value!r}")
    if progress is not None and not isinstance(progress, bool):
        raise TypeError(f"progress must be True, False or None, got {progress!r}")
    if not items:
        return []
    bar = _Progress(len(items), progress)
    try:
        if client is not None:
            outcomes = _run_dask(client, fn, items, chunksize, bar)
        else:
            outcomes = _run_pool(fn, items, max_workers, chunksize, bar)
    finally:
        bar.close()
    results: list[Any] = [None] * len(items)
    errors: dict[int, BaseException] = {}
    for i, (ok, value) in enumerate(outcomes):
        if ok:
            results[i] = value
        else:
            errors[i] = value
    if errors:
        raise CaseFailures(results, errors)
    return results


def _default_chunksize(n_items: int, workers: int) -> int:
    return max(1, n_items // (4 * workers))


def _chunks(indices: list[int], size: int) -> list[list[int]]:
    return [indices[at : at + size] for at in range(0, len(indices), size)]


# ------------------------------------------------------------ in the worker

_state: Any = None  # the shared case states, in a pool worker


def _init_worker(state: Any, environ: dict[str, str]) -> None:
    global _state
    _state = state
    # A worker forked from the fork server has the environment the server
    # started with: it takes the caller's, as a fresh interpreter would.
    if os.environ != environ:
        for name in set(os.environ) - set(environ):
            del os.environ[name]
        os.environ.update(environ)
    # Ctrl-C at a terminal reaches the whole process group: the caller
    # decides what becomes of the cases, the workers do not die of it.
    signal.signal(signal.SIGINT, signal.SIG_IGN)


def _describe(e: BaseException) -> str:
    try:
        return f"{type(e).__module__}.{type(e).__qualname__}: {e}"
    except BaseException:  # a __str__ that raises
        return f"{type(e).__module__}.{type(e).__qualname__}"


def _run_chunk(fn: Callable[[Any], Any], chunk: list[tuple[int, Any]]) -> list[tuple[int, bool, bytes, str]]:
    """Each case's outcome, pickled here: (index, ok, pickled value, summary).

    An outcome that cannot be pickled becomes a failure carrying a summary,
    so that one case cannot take its batch down with it.
    """
    out = []
    for index, item in chunk:
        if _state is not None:
            _state[index] = _RUNNING
        try:
            value, ok = fn(item), True
        except BaseException as e:  # noqa: B036 - any failure is the case's own
            value, ok = e, False
        try:
            payload = pickle.dumps(value, protocol=pickle.HIGHEST_PROTOCOL)
            summary = "" if ok else _describe(value)
        except BaseException as e:
            what = "result" if ok else f"exception ({_describe(value)})"
            payload, ok = b"", False
            summary = f"the case's {what} cannot be pickled: {_describe(e)}"
        if _state is not None:
            _state[index] = _DONE
        out.append((index, ok, payload, summary))
    return out


_cases_run = 0  # cases this worker process has run


def _run_timed_chunk(
    fn: Callable[[Any], Any], chunk: list[tuple[int, Any]]
) -> tuple[list[tuple[int, bool, bytes, str]], float, int]:
    """_run_chunk, and the seconds its cases took with their count, leaving
    out the first case of the process (imports, caches filling)."""
    global _cases_run
    start = time.perf_counter()
    out = _run_chunk(fn, chunk[:1])
    first = time.perf_counter()
    out += _run_chunk(fn, chunk[1:])
    end = time.perf_counter()
    seconds, cases = end - first, len(chunk) - 1
    if _cases_run:
        seconds, cases = end - start, len(chunk)
    _cases_run += len(chunk)
    return out, seconds, cases


def _unpack(ok: bool, payload: bytes, summary: str) -> tuple[bool, Any]:
    """An outcome of _run_chunk in the caller."""
    if payload:
        try:
            value = pickle.loads(payload)
        except BaseException as e:
            if ok:
                return False, RuntimeError(f"the case's result cannot be unpickled here: {_describe(e)}")
            return False, RuntimeError(f"{summary} (the exception cannot be unpickled here: {_describe(e)})")
        return ok, value
    return False, RuntimeError(summary)


# ------------------------------------------------------------ local pool


# Modules the fork server imports once, so that a worker forked from it
# starts with them loaded instead of importing them afresh (numpy.ma: numpy
# imports it on the first np.unique).
_PRELOAD = ("korvane", "numpy.ma", "concurrent.futures.process")

# Run in a process forked from the fork server: sends back the file of each
# module that process has loaded.
_PROBE = """
import sys
conn.send({name: getattr(module, "__file__", None) for name, module in list(sys.modules.items())})
conn.close()
"""

_method_lock = threading.Lock()
_method: Optional[tuple[int, str]] = None  # (pid that chose, start method)


def _start_method() -> str:
    """How the local pool starts its workers: "forkserver" where it serves
    this process's own modules, otherwise "spawn".

    Neither forks the caller: a fork of a process that runs threads (a Dask
    client, a BLAS pool, a sanitizer) can inherit a held lock and hang. The
    fork server is a fresh interpreter started the way "spawn" starts a
    worker; it imports korvane and numpy once, and each worker forked from
    it starts in milliseconds instead of importing them again. The server
    imports with the path it started with, not the caller's ``sys.path``:
    a probe process checks once that every module it preloaded is the file
    the caller uses, and any difference (or any failure) means "spawn".
    """
    global _method
    with _method_lock:
        pid = os.getpid()
        if _method is not None:
            # A forked copy of a process that chose inherits a fork server
            # it cannot manage: it starts its workers afresh.
            return _method[1] if _method[0] == pid else "spawn"
        method = "spawn"
        if "forkserver" in multiprocessing.get_all_start_methods():
            try:
                if _forkserver_serves_our_modules():
                    method = "forkserver"
            except Exception:
                pass
        _method = (pid, method)
        return method


def _forkserver_serves_our_modules() -> bool:
    import multiprocessing.forkserver

    context = multiprocessing.get_context("forkserver")
    server = getattr(multiprocessing.forkserver, "_forkserver", None)
    preload = getattr(server, "_preload_modules", None)
    if isinstance(preload, list):
        # Added to what the server would load anyway; a server already
        # running keeps what it has (the probe then checks that).
        context.set_forkserver_preload(preload + [m for m in _PRELOAD if m not in preload])
    reader, writer = context.Pipe(duplex=False)
    probe = context.Process(target=exec, args=(_PROBE, {"conn": writer}), daemon=True)
    probe.start()
    writer.close()
    try:
        files = reader.recv() if reader.poll(60) else None
    except (EOFError, OSError):
        files = None
    finally:
        reader.close()
        probe.join(5)
        if probe.is_alive():
            probe.kill()
            probe.join()
    if not isinstance(files, dict):
        return False
    for name, theirs in files.items():
        ours = getattr(sys.modules.get(name), "__file__", None)
        if name in ("__main__", "__mp_main__") or not theirs or not ours:
            continue
        if os.path.realpath(theirs) != os.path.realpath(ours):
            return False
    return True


class _Pool:
    """A process pool whose workers can be stopped at once."""

    def __init__(self, workers: int, state: Any):
        context = multiprocessing.get_context(_start_method())
        self.executor = concurrent.futures.ProcessPoolExecutor(
            max_workers=workers, mp_context=context, initializer=_init_worker, initargs=(state, dict(os.environ))
        )

    def close(self, *, kill: bool = False) -> None:
        processes = list((getattr(self.executor, "_processes", None) or {}).values())
        if kill:
            # Cases already running would otherwise hold the caller until
            # they end; the executor offers no public way to stop them.
            for p in processes:
                try:
                    p.terminate()
                except (OSError, ValueError, AttributeError):
                    pass
        self.executor.shutdown(wait=not kill, cancel_futures=True)
        if kill:
            deadline = time.monotonic() + 1.0
            for p in processes:
                p.join(max(0.0, deadline - time.monotonic()))
                if p.is_alive():
                    p.kill()
                    p.join(1.0)


def _run_pool(
    fn: Callable[[Any], Any],
    items: list[Any],
    max_workers: Optional[int],
    chunksize: Optional[int],
    bar: "_Progress",
) -> list[tuple[bool, Any]]:
    try:
        pickle.dumps(fn)
    except Exception as e:
        raise TypeError(
            f"fn must be picklable to run in a process pool (a module-level function), got {fn!r}: {e}"
        ) from e
    n = len(items)
    workers = max_workers or min(n, os.cpu_count() or 1)
    pace = _Pace(chunksize)
    state = multiprocessing.get_context(_start_method()).RawArray(ctypes.c_byte, n)
    outcomes: dict[int, tuple[bool, Any]] = {}
    todo = list(range(n))
    idle_breaks = 0
    while todo:
        suspects = _pool_round(fn, items, todo, workers, pace, state, outcomes, bar)
        if suspects is None:
            break
        # The pool broke: a worker died. The cases it may have been running
        # are run one at a time; the one that breaks its own pool is the
        # culprit. The others, not started or finished with their result
        # lost in the dead worker's batch, go round again.
        if not suspects:
            idle_breaks += 1
            if idle_breaks >= _IDLE_BREAKS:
                for i in todo:
                    if i not in outcomes:
                        outcomes[i] = (False, WorkerDied(
                            f"the process pool broke {idle_breaks} times without a case to blame; case {i} not run"
                        ))
                break
        for i in suspects:
            if _pool_round(fn, items, [i], 1, _Pace(1), state, outcomes, bar) is not None:
                outcomes[i] = (False, _died(i))
                bar.advance(False)
        todo = [i for i in todo if i not in outcomes]
    return [outcomes[i] for i in range(n)]


def _died(i: int) -> WorkerDied:
    return WorkerDied(f"the worker process running case {i} died (os._exit, a crash or a kill)")


class _Pace:
    """Sizes the batches of a local pool from the time the cases take.

    The first batches hold one case each; once a worker has run a case past
    its first, a batch holds about `_BATCH_SECONDS` of cases, so that cheap
    cases cost little more than a loop while costly ones go one at a time,
    and never more than a quarter of a worker's share of what is left, so
    that the workers end together.
    """

    def __init__(self, fixed: Optional[int]):
        self.fixed = fixed
        self.seconds = 0.0
        self.cases = 0

    def record(self, seconds: float, cases: int) -> None:
        self.seconds += seconds
        self.cases += cases

    def size(self, remaining: int, workers: int) -> int:
        if self.fixed:
            return self.fixed
        if not self.cases:
            return 1
        per_case = max(self.seconds / self.cases, 1e-7)
        return max(1, min(int(_BATCH_SECONDS / per_case), remaining // (4 * workers)))


# Seconds of work sent to a worker at a time, once the case time is known.
_BATCH_SECONDS = 0.05


def _pool_round(
    fn: Callable[[Any], Any],
    items: list[Any],
    todo: list[int],
    workers: int,
    pace: _Pace,
    state: Any,
    outcomes: dict[int, tuple[bool, Any]],
    bar: "_Progress",
) -> Optional[list[int]]:
    """Runs the cases `todo` in a fresh pool, adding to `outcomes`.

    Returns None when every case came back, or the cases that were running
    when the pool broke.
    """
    for i in todo:
        state[i] = _PENDING
    workers = min(workers, len(todo))
    pool = _Pool(workers, state)
    queue = collections.deque(todo)
    futures: set[concurrent.futures.Future[Any]] = set()
    broken = False

    def take(future: concurrent.futures.Future[Any]) -> None:
        chunk_out, seconds, cases = future.result()
        pace.record(seconds, cases)
        for index, ok, payload, summary in chunk_out:
            outcomes[index] = _unpack(ok, payload, summary)
            bar.advance(outcomes[index][0])

    try:
        while queue or futures:
            # Two batches per worker: one running, one waiting for it.
            while queue and len(futures) < 2 * workers:
                size = min(pace.size(len(queue), workers), len(queue))
                chunk = [queue.popleft() for _ in range(size)]
                try:
                    futures.add(pool.executor.submit(_run_timed_chunk, fn, [(i, items[i]) for i in chunk]))
                except concurrent.futures.process.BrokenProcessPool:
                    # A worker died since the last look: this batch never
                    # started, and goes round again with the rest.
                    broken = True
                    break
            if broken:
                break
            done, futures = concurrent.futures.wait(
                futures, timeout=0.5, return_when=concurrent.futures.FIRST_COMPLETED
            )
            bar.draw()
            for future in done:
                try:
                    take(future)
                except concurrent.futures.process.BrokenProcessPool:
                    broken = True
            if broken:
                break
    except BaseException:
        # Ctrl-C (or any other failure of the caller): nothing queued starts,
        # the running cases are stopped.
        pool.close(kill=True)
        raise
    if broken:
        # Whatever finished in the surviving workers' futures meanwhile.
        for future in futures:
            if future.done() and not future.cancelled() and future.exception() is None:
                take(future)
        pool.close(kill=True)
        return [i for i in todo if i not in outcomes and state[i] == _RUNNING]
    pool.close()
    return None


# ------------------------------------------------------------ Dask


def _run_dask(
    client: Any, fn: Callable[[Any], Any], items: list[Any], chunksize: Optional[int], bar: "_Progress"
) -> list[tuple[bool, Any]]:
    try:
        import distributed
    except ImportError as e:  # pragma: no cover - a client implies distributed
        raise ImportError("map_cases with a client needs Dask: pip install 'korvane_core[dask]'") from e
    n = len(items)
    if chunksize is None:
        try:
            threads = sum(client.nthreads().values()) or 1
        except Exception:
            threads = 1
        chunksize = _default_chunksize(n, threads)
    chunks = _chunks(list(range(n)), chunksize)
    futures = client.map(
        _run_chunk, [fn] * len(chunks), [[(i, items[i]) for i in chunk] for chunk in chunks], pure=False
    )
    where = {future.key: chunk for future, chunk in zip(futures, chunks)}
    outcomes: dict[int, tuple[bool, Any]] = {}
    try:
        as_completed: Any = distributed.as_completed
        for future in as_completed(futures):
            chunk = where[future.key]
            try:
                status = future.status
                if status == "finished":
                    for index, ok, payload, summary in future.result():
                        outcomes[index] = _unpack(ok, payload, summary)
                        bar.advance(outcomes[index][0])
                    continue
                error = future.exception() if status == "error" else None
            except Exception as e:  # the client went away while collecting
                status, error = "lost", e
            for index in chunk:
                outcomes[index] = (False, _lost(index, status, error))
                bar.advance(False)
    except BaseException:
        for future in futures:
            future.cancel()
        raise
    # A client closed mid-run may stop as_completed before every future came.
    for index in range(n):
        if index not in outcomes:
            outcomes[index] = (False, CaseLost(f"case {index} was lost: the client closed before it finished"))
    return [outcomes[i] for i in range(n)]


def _lost(index: int, status: str, error: Optional[BaseException]) -> BaseException:
    if error is None:
        return CaseLost(f"case {index} was lost (its task ended with status {status!r})")
    if status == "error" and type(error).__name__ != "KilledWorker":
        return error
    return CaseLost(f"case {index} was lost: {type(error).__name__}: {error}")


# ------------------------------------------------------------ progress


class _Progress:
    """One line on standard error: cases done, failed, elapsed time."""

    def __init__(self, total: int, wanted: Optional[bool]):
        self.total = total
        self.done = 0
        self.failed = 0
        self.start = time.monotonic()
        self.last = 0.0
        self.shown = False
        if wanted is None:
            try:
                wanted = sys.stderr is not None and sys.stderr.isatty()
            except (AttributeError, ValueError):
                wanted = False
            self.delay = 2.0
        else:
            self.delay = 0.0
        self.enabled = bool(wanted)

    def advance(self, ok: bool) -> None:
        self.done += 1
        self.failed += not ok
        self.draw()

    def draw(self, final: bool = False) -> None:
        if not self.enabled:
            return
        now = time.monotonic()
        elapsed = now - self.start
        if not final and (elapsed < self.delay or now - self.last < 0.1):
            return
        self.last = now
        width = 30
        filled = width * self.done // self.total
        failed = f", {self.failed} failed" if self.failed else ""
        eta = ""
        if 0 < self.done < self.total:
            eta = f", ~{math.ceil(elapsed / self.done * (self.total - self.done))} s left"
        line = (f"\rmap_cases [{'#' * filled}{'.' * (width - filled)}] {self.done}/{self.total} cases"
                f"{failed}, {elapsed:.1f} s{eta}")
        try:
            sys.stderr.write(line + "\x1b[K")
            sys.stderr.flush()
            self.shown = True
        except (OSError, ValueError, AttributeError):
            self.enabled = False

    def close(self) -> None:
        if self.shown:
            self.draw(final=True)
            try:
                sys.stderr.write("\n")
                sys.stderr.flush()
            except (OSError, ValueError, AttributeError):
                pass
