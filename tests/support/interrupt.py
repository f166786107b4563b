"""Ctrl-C during a long native call, in this process or in a child."""

import _thread
import gc
import os
import signal
import subprocess
import sys
import threading
import time

import pytest


def interrupt_during(call, delay=0.3, real_signal=False):
    """Run ``call()`` with Ctrl-C arriving after ``delay`` seconds; it must raise
    KeyboardInterrupt. Returns the seconds from the start of the call to the raise.

    ``real_signal`` sends SIGINT to the process (which also breaks a blocking system
    call); otherwise the interpreter is told a SIGINT arrived, as a terminal would.
    """
    if real_signal:
        # A child process sends it, so the signal comes on time even while the call
        # holds the GIL for long stretches (a timer thread would wait for it).
        sender = (
            "import os, signal, sys, time\ntime.sleep(float(sys.argv[2]))\nos.kill(int(sys.argv[1]), signal.SIGINT)\n"
        )
        timer = _ChildTimer([sys.executable, "-c", sender, str(os.getpid()), str(delay)])
    else:
        timer = threading.Timer(delay, _thread.interrupt_main)
    # A signal handled inside a weakref callback of a collection is reported as
    # unraisable and lost: keep the collector out of the timed window.
    gc.collect()
    gc.disable()
    # A run started in the background may have inherited SIGINT as ignored.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        start = time.monotonic()
        timer.start()
        with pytest.raises(KeyboardInterrupt):
            call()
        return time.monotonic() - start
    finally:
        timer.cancel()
        signal.signal(signal.SIGINT, previous)
        gc.enable()


class _ChildTimer:
    def __init__(self, argv):
        self.argv, self.proc = argv, None

    def start(self):
        self.proc = subprocess.Popen(self.argv)

    def cancel(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
        if self.proc is not None:
            self.proc.wait()


def run_and_interrupt(script, *args, ready="ready", delay=0.4, timeout=20):
    """Run ``script`` in a child Python that prints ``ready`` before its long call, send
    it SIGINT ``delay`` seconds later, and return (stdout after ``ready``, seconds from
    the signal to the child's exit)."""
    # The child takes Ctrl-C as a terminal would, even when this run inherited it ignored.
    script = "import signal\nsignal.signal(signal.SIGINT, signal.default_int_handler)\n" + script
    proc = subprocess.Popen(
        [sys.executable, "-c", script, *args],
        stdout=subprocess.PIPE,
        text=True,
        env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)),
    )
    try:
        assert proc.stdout.readline().strip() == ready
        time.sleep(delay)
        start = time.monotonic()
        proc.send_signal(signal.SIGINT)
        out, _ = proc.communicate(timeout=timeout)
        return out, time.monotonic() - start
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
