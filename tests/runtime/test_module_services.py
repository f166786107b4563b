"""Logging, numpy interop, module flags and the initialisation guard."""

import logging
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from lumora import _selftest as st


def test_logging_through_module_logger(caplog):
    with caplog.at_level(logging.DEBUG, logger="lumora._selftest"):
        st.log_settings(0.001, 0.1)
    records = [r for r in caplog.records if r.name == "lumora._selftest"]
    assert records[0].levelno == logging.INFO
    assert records[0].getMessage() == "Initialized probe: rate=0.001000, loss=0.1000, raw=0.1"
    assert records[1].getMessage() == "debug detail"


def test_debug_line_skipped_when_disabled(caplog):
    with caplog.at_level(logging.INFO, logger="lumora._selftest"):
        st.log_settings(1, 1e-7)
    msgs = [r.getMessage() for r in caplog.records if r.name == "lumora._selftest"]
    assert msgs == ["Initialized probe: rate=1.000000, loss=0.0000, raw=1e-07"]


def test_global_generator_is_numpys():
    np.random.seed(7)
    a = st.global_draw()
    np.random.seed(7)
    assert st.global_draw() == a == np.random.RandomState(7).random_sample()


def test_module_flag():
    assert st.HAS_NUMPY is True


def test_second_initialisation_is_refused():
    code = textwrap.dedent(
        """
        import importlib, sys
        import lumora._selftest
        del sys.modules["lumora._selftest"]
        try:
            importlib.import_module("lumora._selftest")
        except RuntimeError as e:
            print(type(e).__name__, e)
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == (
        "RuntimeError Module '_selftest' has already been imported. Re-initialisation is not supported."
    )


@pytest.mark.parametrize("fork_first", [False, True])
def test_waits_without_the_gil_end_quietly_at_exit(fork_first):
    # Daemon threads whose GIL-free waits keep ending while the interpreter exits: each
    # one that ends then must neither take the GIL back (that aborts the process from a
    # destructor) nor keep the exit waiting. A forked child must still exit cleanly too.
    code = textwrap.dedent(
        """
        import os, sys, threading, time
        from lumora import _selftest as st

        def spin():
            while True:
                st.released_wait(50)

        if FORK_FIRST:
            pid = os.fork()
            if pid == 0:
                os._exit(0)
            os.waitpid(pid, 0)
        for _ in range(8):
            threading.Thread(target=spin, daemon=True).start()
        time.sleep(0.05)
        print("exiting", flush=True)
        """
    ).replace("FORK_FIRST", str(fork_first))
    for _ in range(5):
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
        assert (out.returncode, out.stdout.strip()) == (0, "exiting"), out.stderr
        assert "terminate called" not in out.stderr
