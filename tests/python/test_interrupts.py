"""Stopping the module from outside.

- Ctrl-C (SIGINT) ends long calculations and file input and output blocked
  on an idle pipe within a second, with KeyboardInterrupt (or whatever the
  signal handler raised), and changes nothing;
- signal handlers that do not raise leave every result exactly as it was;
- KeyboardInterrupt, SystemExit and MemoryError raised inside a caller's
  conversion (__float__, __len__, __iter__, __repr__) reach the caller
  unchanged instead of becoming the conversion's TypeError or vanishing.
"""
from __future__ import annotations

import math
import os
import signal
import subprocess
import sys
import time

import pytest

import korvane_core as kc
from korvane_core import BuildupFit, BuildupResult, Layer, Material, Quantity, Source

# Sends SIGINT to the test process `delay` s after it is told to go. For a
# pipe it is also the idle peer: it opens its end of the FIFO and then does
# nothing with it.
TIMER = r"""
import os, signal, sys, time
pid, delay, fifo, mode = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3], sys.argv[4]
print("ready", flush=True)
sys.stdin.readline()
if fifo:
    peer = os.open(fifo, os.O_WRONLY if mode == "writer" else os.O_RDONLY)
time.sleep(delay)
sent = time.monotonic()
os.kill(pid, signal.SIGINT)
print(sent, flush=True)
time.sleep(60)
"""


@pytest.fixture(autouse=True)
def sigint_raises():
    """Python leaves SIGINT ignored when it starts ignored, as it does in a
    background job of a non-interactive shell (`cmd &`, nohup, some CI
    runners): the interrupts sent here would never arrive. Ctrl-C's own
    handler is put in place for each test and the old one restored."""
    old = signal.getsignal(signal.SIGINT)
    if old is signal.SIG_IGN:
        signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    if old is signal.SIG_IGN:
        signal.signal(signal.SIGINT, old)


def interrupt_latency(call, delay=0.3, fifo="", peer=""):
    """Runs call() and sends it SIGINT `delay` s after it starts (after the
    pipe peer has connected, for a pipe). Returns the seconds from the
    signal to the KeyboardInterrupt."""
    timer = subprocess.Popen(
        [sys.executable, "-c", TIMER, str(os.getpid()), str(delay), fifo, peer],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        assert timer.stdout.readline() == "ready\n"
        timer.stdin.write("go\n")
        timer.stdin.flush()
        try:
            call()
        except KeyboardInterrupt:
            caught = time.monotonic()
        else:
            timer.kill()
            pytest.fail("the call ended before the interrupt came")
        return caught - float(timer.stdout.readline())
    finally:
        timer.kill()
        timer.wait()


@pytest.fixture(scope="module")
def shield():
    water = Material({"H2O": 1.0}, 1.0)
    iron = Material({"Fe": 1.0}, 7.874)
    return [Layer(1.0, iron if i % 2 else water) for i in range(100)]


def fit_input(n, axes=2):
    """n points on a deterministic scatter in [1, 10]^axes with a smooth
    build-up factor."""
    points, results = [], []
    for i in range(n):
        p = {f"x{d}": 1.0 + 9.0 * ((i * (0.6180339887 + 0.1 * d)) % 1.0) for d in range(axes)}
        r = BuildupResult()
        r.buildup = {"flux-photon": 1.0 + sum(p.values())}
        r.pk = {"flux-photon": 1.0}
        r.mc_std_dev = {"flux-photon": 0.01}
        points.append(p)
        results.append(r)
    return points, results


# -------------------------------------------------------------- Ctrl-C


def test_ctrl_c_ends_blocked_pipe_input_and_output(tmp_path):
    """load from a FIFO whose writer never writes and save to one whose
    reader never reads block in the kernel; SIGINT ends them as it ends
    Python's own file functions."""
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    big = BuildupResult()
    big.mc = {f"q{i}": float(i) for i in range(20000)}  # far more than a pipe holds
    latencies = {
        "load": interrupt_latency(lambda: BuildupResult.load(fifo), fifo=str(fifo), peer="writer"),
        "save": interrupt_latency(lambda: BuildupResult.save([big], fifo), fifo=str(fifo), peer="reader"),
    }
    print("Ctrl-C latency (s):", {k: round(v, 4) for k, v in latencies.items()})
    assert all(v < 1.0 for v in latencies.values()), latencies
    assert sorted(p.name for p in tmp_path.iterdir()) == ["pipe"]


def test_ctrl_c_ends_a_long_fit():
    points, results = fit_input(3000)
    latency = interrupt_latency(lambda: BuildupFit(points, results))
    print(f"Ctrl-C latency, 3000-point fit: {latency:.4f} s")
    assert latency < 1.0


def test_ctrl_c_ends_a_secondary_photon_grid_and_changes_nothing(shield):
    src = Source("neutron", 2e6)
    before = kc.calculate_secondary_photon_dose(shield[:10], src, "AP")
    latency = interrupt_latency(lambda: kc.build_radial_grid(shield, src, Quantity.secondary_photon_dose("AP")))
    print(f"Ctrl-C latency, 100-layer secondary-photon grid: {latency:.4f} s")
    assert latency < 1.0
    after = kc.calculate_secondary_photon_dose(shield[:10], src, "AP")
    assert (after.neutron_dose, after.secondary_photon_dose) == (before.neutron_dose, before.secondary_photon_dose)


class StopFromHandler(Exception):
    pass


@pytest.fixture
def alarm():
    """Starts SIGALRM every `interval` s with the given handler; restores the
    old handler and stops the timer afterwards."""
    old = signal.getsignal(signal.SIGALRM)

    def start(handler, interval):
        signal.signal(signal.SIGALRM, handler)
        signal.setitimer(signal.ITIMER_REAL, interval, interval)

    yield start
    signal.setitimer(signal.ITIMER_REAL, 0)
    signal.signal(signal.SIGALRM, old)


def test_exception_of_the_signal_handler_ends_the_call(alarm, shield):
    """A call stopped by a signal raises what the handler raised. The handler
    raises on its second run: a call that ran its handlers only after it
    ended would end normally."""
    runs = 0

    def handler(signum, frame):
        nonlocal runs
        runs += 1
        if runs == 2:
            raise StopFromHandler("stopped")

    points, results = fit_input(1500)
    src = Source("neutron", 2e6)
    calls = [
        lambda: BuildupFit(points, results),
        lambda: kc.build_weight_windows_maybe(shield, src, Quantity.secondary_photon_dose("AP"), "photon"),
    ]
    for call in calls:
        runs = 0
        alarm(handler, 0.1)
        with pytest.raises(StopFromHandler, match="^stopped$"):
            call()
        signal.setitimer(signal.ITIMER_REAL, 0)


def test_handlers_that_return_leave_results_exact(alarm, shield):
    """Signals whose handlers return (the call goes on) change no result:
    every poll only reads."""
    water = Material({"H2O": 1.0}, 1.0)
    lines = [(1e5 + 37.0 * i, 1.0 + (i % 7)) for i in range(20000)]
    points, results = fit_input(400)
    src = Source("neutron", 2e6)
    lines_src = Source("neutron", [(1e6 + 1e4 * i, 1.0) for i in range(300)])
    thick = [Layer(10.0, layer.material) for layer in shield[:10]]
    calls = [
        ("spectrum", lambda: kc.calculate_dose(shield[:20], Source("photon", lines), "AP").dose),
        ("transmission", lambda: kc.calculate_photon_transmission_fraction([Layer(2.0, water)] * 50, lines)),
        # 300 layers: long enough (tens of ms) for the 1 ms timer to fire inside the call.
        ("secondary photons", lambda: kc.calculate_secondary_photon_dose(shield * 3, src, "ISO").total_dose),
        ("grid", lambda: kc.build_radial_grid(shield[:6], src, Quantity.secondary_photon_dose("AP"))),
        ("plan", lambda: kc.build_weight_windows_maybe(thick, lines_src, Quantity.dose("AP"), "neutron").lower_bounds),
        ("fit", lambda: BuildupFit(points, results).interpolate(x0=3.3, x1=7.1).value),
    ]
    count = 0

    def handler(signum, frame):
        nonlocal count
        count += 1

    for name, call in calls:
        quiet = call()
        count = 0
        alarm(handler, 0.001)
        disturbed = call()
        signal.setitimer(signal.ITIMER_REAL, 0)
        assert disturbed == quiet, name
        # The tripped flag is one bit: without polls inside the call the
        # handler would run once, after it.
        assert count >= 2, name


# ------------------------------------------------------- conversions


def raiser(exc):
    def method(self, *args):
        raise exc

    return method


def converting_cases(exc):
    """(what, call) pairs in which a caller's object raises `exc` while the
    module converts it."""
    lamb = type("Lamb", (), {"__float__": raiser(exc)})()
    bad_len = type("BadLen", (list,), {"__len__": raiser(exc)})
    bad_iter = type("BadIter", (), {"__len__": lambda self: 1, "__getitem__": lambda self, i: 1.0,
                                    "__iter__": raiser(exc)})()
    bad_key = type("BadKey", (), {"__repr__": raiser(exc), "__hash__": lambda self: 1})()
    water = Material({"H2O": 1.0}, 1.0)
    layers = [Layer(1.0, water)]

    def bad_value():
        BuildupResult().mc = {"q": lamb}

    def bad_key_in_message():
        BuildupResult().pk = {bad_key: "not a number"}

    return [
        ("Source energy __float__", lambda: Source("photon", lamb)),
        ("Source line energy __float__", lambda: Source("photon", [(lamb, 1.0)])),
        ("Source line weight __float__", lambda: Source("neutron", [(1e6, lamb)])),
        ("Source spectrum __iter__", lambda: Source("photon", bad_iter)),
        ("energy_ev __float__", lambda: kc.calculate_photon_transmission_fraction(layers, lamb)),
        ("energy_ev line __float__", lambda: kc.calculate_neutron_uncollided_flux(layers, [(2e6, lamb)])),
        ("layers __len__", lambda: kc.calculate_photon_transmission_fraction(bad_len(layers), 1e6)),
        ("BuildupResult value __float__", bad_value),
        ("BuildupResult key __repr__", bad_key_in_message),
        ("from_dict value __float__", lambda: BuildupResult.from_dict({"buildup": {"q": lamb}})),
        ("Material fraction __float__", lambda: Material({"H2O": lamb}, 1.0)),
    ]


@pytest.mark.parametrize("exc_type", [KeyboardInterrupt, SystemExit, MemoryError])
def test_interrupts_inside_conversions_reach_the_caller(exc_type):
    exc = exc_type("from the caller's object")
    for what, call in converting_cases(exc):
        with pytest.raises(exc_type) as info:
            call()
        assert info.value is exc, what


def test_ordinary_failures_inside_conversions_keep_their_errors():
    """For contrast: a value that does not convert still gives the errors
    the conversions are specified with."""
    expected = {
        "Source energy __float__": (TypeError, "energy must be a float or list of (energy_eV, weight) tuples"),
        "Source line energy __float__": (TypeError, "energy must be a float or list of (energy_eV, weight) tuples"),
        "Source line weight __float__": (TypeError, "energy must be a float or list of (energy_eV, weight) tuples"),
        "Source spectrum __iter__": (TypeError, "energy must be a float or list of (energy_eV, weight) tuples"),
        "energy_ev __float__": (TypeError, "energy_ev must be a float or list of (energy_eV, weight) tuples"),
        "energy_ev line __float__": (TypeError, "energy_ev must be a float or list of (energy_eV, weight) tuples"),
        "BuildupResult value __float__": (TypeError, "BuildupResult.mc value at key 'q' must be float, got Lamb"),
        "BuildupResult key __repr__": (TypeError, "BuildupResult.pk key <unrepr> must be str, got BadKey"),
        "from_dict value __float__": (TypeError, "BuildupResult.buildup value at key 'q' must be float, got Lamb"),
    }
    for what, call in converting_cases(ValueError("not a number")):
        if what not in expected:
            continue
        exc_type, message = expected[what]
        if exc_type is None:
            assert call() == message, what
            continue
        with pytest.raises(exc_type) as info:
            call()
        assert str(info.value) == message, what
    # A __len__ that fails for an ordinary reason is only a missing hint.
    water = Material({"H2O": 1.0}, 1.0)
    bad_len = type("BadLen", (list,), {"__len__": raiser(ValueError("no length"))})
    got = kc.calculate_photon_transmission_fraction(bad_len([Layer(1.0, water)]), 1e6)
    assert math.isclose(got, kc.calculate_photon_transmission_fraction([Layer(1.0, water)], 1e6), rel_tol=0)
