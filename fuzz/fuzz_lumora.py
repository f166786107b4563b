"""Fuzz driver for the compiled modules (not run by CI).

    PYTHONPATH=build/<name>/stage python fuzz/fuzz_lumora.py --inputs 1000000 --procs 2

Workers run in subprocesses, each with a seed of its own; before every input a
worker writes it to fuzz/out/current-<worker>.txt, so when a worker dies (a
signal, an abort) or stops making progress (a hang), the parent prints the
input that did it and keeps it in fuzz/out/crash-*.txt, then starts a fresh
worker. Python exceptions are the expected outcome of bad input and are only
counted; a C++ text in a message ("std::", "vector", "basic_string",
"bad_alloc", "bad_cast") or an empty MemoryError is reported as a finding.

Inputs: mutated and random JSON for UnifiedCircuit.from_json, random dicts for
from_dict (loaded circuits are then walked: repr, str, depth, copy,
bind_parameters, to_json, to_cirq, optimize, the engine), random arguments to
every public callable of the built modules, callbacks that change containers
while native code walks them. FUZZ_SELF_CHECK=1 adds a target that crashes on
purpose, to see the driver report one. Workers run under an address-space limit, so a
legitimate huge allocation fails with MemoryError instead of taking the machine.
--background adds, in every worker, threads that run the library's coroutines and
executor jobs on a loop of their own, start short-lived threads, collect garbage and
log, plus a stream of signals whose handler now and then raises inside an input.
"""

from __future__ import annotations

import argparse
import atexit
import json
import os
import random
import resource
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "out")
CPP_TEXTS = ("std::", "vector::", "basic_string", "bad_alloc", "bad_cast", "max_size()", "nanobind")


# ---------------------------------------------------------------- input generation


def rand_int(r):
    return r.choice(
        [
            0,
            1,
            2,
            3,
            -1,
            -2,
            7,
            31,
            64,
            2**31,
            2**63 - 1,
            2**63,
            2**64,
            -(2**63),
            10**30,
            r.randrange(-5, 40),
            r.randrange(0, 1 << 62),
        ]
    )


def rand_scalar(r):
    k = r.randrange(9)
    if k == 0:
        return rand_int(r)
    if k == 1:
        return r.choice([0.0, -0.0, 1.5, float("nan"), float("inf"), -float("inf"), 1e308, 5e-324])
    if k == 2:
        return r.choice(["", "H", "CNOT", "RX", "theta", "a" * r.randrange(0, 50), "\ud800", "\x00", "é"])
    if k == 3:
        return None
    if k == 4:
        return r.choice([True, False])
    if k == 5:
        return complex(1, 2)
    if k == 6:
        return b"bytes"
    return r.choice(["H", "X", "CNOT", "RY", "RZ", "MS", "GPI", "CCX", "CSWAP", "SWAP", "measure", "hadamard"])


def rand_value(r, depth=0):
    if depth > 3 or r.random() < 0.5:
        return rand_scalar(r)
    k = r.randrange(3)
    if k == 0:
        return [rand_value(r, depth + 1) for _ in range(r.randrange(4))]
    if k == 1:
        return {
            str(rand_scalar(r)) if r.random() < 0.8 else rand_scalar(r): rand_value(r, depth + 1)
            for _ in range(r.randrange(4))
        }
    return tuple(rand_value(r, depth + 1) for _ in range(r.randrange(3)))


def deep_list(n):
    root = cur = []
    for _ in range(n):
        nxt = []
        cur.append(nxt)
        cur = nxt
    return root


def rand_gate_record(r, n):
    kind = (
        r.choice(
            ["H", "X", "Y", "Z", "S", "T", "RX", "RY", "RZ", "CNOT", "CZ", "SWAP", "GPI", "GPI2", "MS", "CCX", "CSWAP"]
        )
        if r.random() < 0.9
        else rand_scalar(r)
    )
    rec = {"gate_type": kind}
    if r.random() < 0.95:
        rec["targets"] = [
            r.randrange(0, max(1, min(n, 40))) if r.random() < 0.9 else rand_scalar(r)
            for _ in range(r.choice([1, 1, 2, 2, 3, 0]))
        ]
    if r.random() < 0.2:
        rec["controls"] = [r.randrange(0, 6) if r.random() < 0.8 else rand_scalar(r) for _ in range(r.randrange(3))]
    if r.random() < 0.6:
        params = {}
        for key in r.sample(["angle", "phi", "phi0", "phi1", "theta", "x"], r.randrange(1, 3)):
            v = r.random()
            if v < 0.4:
                params[key] = r.uniform(-7, 7)
            elif v < 0.7:
                params[key] = {
                    "name": r.choice(["a", "b", "c"]),
                    "value": r.choice([None, 0.3, "x", float("nan")]),
                    "is_symbolic": r.choice([True, False]),
                }
            else:
                params[key] = rand_value(r)
        rec["parameters"] = params
    if r.random() < 0.1:
        rec["name"] = rand_scalar(r)
    if r.random() < 0.05:
        rec["extra"] = 1
    return rec


def rand_circuit_dict(r):
    n = r.choice([1, 2, 3, 5, 8, 2**30, 2**62, 0, -1, 41]) if r.random() < 0.9 else rand_scalar(r)
    nn = n if isinstance(n, int) and not isinstance(n, bool) else 3
    d = {
        "n_qubits": n,
        "gates": [rand_gate_record(r, nn) for _ in range(r.randrange(8))],
        "parameters": {
            name: {"name": name, "value": r.choice([None, 0.1, "v", [1]]), "is_symbolic": r.choice([True, False])}
            for name in r.sample(["a", "b", "c", "d"], r.randrange(4))
        },
    }
    if r.random() < 0.5:
        d["metadata"] = rand_value(r)
    if r.random() < 0.02:
        d["metadata"] = {"deep": deep_list(r.choice([500, 5000, 50_000]))}
    for key in list(d):
        if r.random() < 0.03:
            del d[key]
    return d


def mutate_text(r, text):
    b = bytearray(text.encode("utf-8", "surrogatepass"))
    for _ in range(r.randrange(1, 6)):
        if not b:
            break
        i = r.randrange(len(b))
        op = r.randrange(4)
        if op == 0:
            b[i] = r.randrange(256)
        elif op == 1:
            del b[i]
        elif op == 2:
            b[i:i] = r.choice([b"[", b"{", b'"', b"9" * 30, b"-", b"1e999", b"null", b","])
        else:
            j = r.randrange(len(b))
            b[i:i] = b[j : j + r.randrange(1, 20)]
    return b.decode("utf-8", "replace")


class EvilEq:
    """__eq__/__hash__/__index__ that change a container they were given."""

    def __init__(self, victim):
        self.victim = victim

    def __eq__(self, other):
        try:
            self.victim.clear()
        except Exception:
            pass
        return True

    def __hash__(self):
        return 1

    def __index__(self):
        try:
            self.victim.clear()
        except Exception:
            pass
        return 0

    def __float__(self):
        return 0.5


# ---------------------------------------------------------------- the calls


def build_targets():
    import asyncio

    import numpy as np

    from lumora import _engine as E
    from lumora.backends import quantum_backend_interface as qbi
    from lumora.backends import trelliqa as T
    from lumora.backends.backend_manager import BackendManager, MockQuantumBackend
    from lumora.core import GateType, UnifiedCircuit
    from lumora.core.circuit_converters import IonQNativeConverter
    from lumora.core.trimwright import CircuitOptimizer

    def walk(c, r):
        for f in (
            repr,
            str,
            len,
            lambda c: c.depth,
            lambda c: c.copy(),
            lambda c: c.to_json(),
            lambda c: c.to_dict(),
            lambda c: c.bind_parameters({"a": 0.5, "b": rand_scalar(r)}),
            lambda c: c.to_cirq(),
            lambda c: CircuitOptimizer().optimize(c),
            lambda c: c.add_gate(r.choice(list(GateType)), [rand_int(r)]),
            lambda c: c.add_entangling_layer(GateType.CZ, r.choice(["linear", "full", "circular"])),
            lambda c: E.simulate(c) if 0 < getattr(c, "n_qubits", 99) <= 12 else None,
            lambda c: (
                IonQNativeConverter().convert_circuit(c) if hasattr(IonQNativeConverter, "convert_circuit") else None
            ),
        ):
            try:
                f(c)
            except Exception as e:
                check_text(e)

    def t_from_json(r):
        base = json.dumps(rand_circuit_dict(r), default=str)
        text = mutate_text(r, base) if r.random() < 0.7 else base
        yield ("from_json", text)
        c = UnifiedCircuit.from_json(text)
        walk(c, r)

    def t_from_dict(r):
        d = rand_circuit_dict(r)
        yield ("from_dict", d)
        c = UnifiedCircuit.from_dict(d)
        walk(c, r)

    def t_add_gate(r):
        c = UnifiedCircuit(r.choice([1, 2, 5]))
        params = {"angle": rand_value(r), "phi": "p"}
        if r.random() < 0.3:
            victim = params

            class Clearing(dict):
                def __contains__(self, key):
                    victim.clear()
                    return super().__contains__(key)

            c.parameters = Clearing()
        if r.random() < 0.2:
            params["angle"] = EvilEq(params)
        args = (
            r.choice(list(GateType)) if r.random() < 0.8 else rand_scalar(r),
            rand_value(r) if r.random() < 0.3 else [r.randrange(-1, 6)],
        )
        yield ("add_gate", args, params)
        c.add_gate(*args, parameters=params if r.random() < 0.9 else rand_value(r))
        walk(c, r)

    def t_bind(r):
        c = UnifiedCircuit(2)
        for name in "abc":
            c.add_gate(GateType.RX, 0, parameters={"angle": name})
        values = {k: rand_scalar(r) for k in r.sample("abcdx", 3)}
        if r.random() < 0.5:
            values[EvilEq(values)] = 1.0
        yield ("bind_parameters", values)
        c.bind_parameters(values)

    def t_encode(r):
        n = r.choice([None, 1, 2, 3, -1, 0, 31, 2**70, "2"])
        amps = r.choice(
            [
                [rand_scalar(r) for _ in range(r.randrange(0, 9))],
                list(np.random.default_rng(r.randrange(99)).normal(size=r.choice([1, 3, 8, 16]))),
                [[1, 0], [0, 1]],
                [],
                np.zeros(4),
            ]
        )
        yield ("amplitude_encode_to_circuit", amps, n)
        qbi.amplitude_encode_to_circuit(amps, n)

    def t_builder(r):
        b = qbi.CircuitBuilder(r.choice([1, 2, 3]))
        calls = [
            (name, [rand_int(r) if r.random() < 0.5 else rand_scalar(r) for _ in range(r.randrange(3))])
            for name in r.sample([m for m in dir(b) if not m.startswith("_")], 3)
        ]
        yield ("CircuitBuilder", calls)
        for name, args in calls:
            try:
                getattr(b, name)(*args)
            except Exception as e:
                check_text(e)

    def t_mock(r):
        backend = MockQuantumBackend(max_qubits=r.choice([1, 3, 8]), noise_level=r.choice([0.0, 0.1]))
        c = qbi.QuantumCircuit(
            r.choice([1, 2, 3]),
            [
                qbi.QuantumGate(
                    r.choice(list(qbi.GateType)),
                    [r.randrange(-1, 4) for _ in range(r.randrange(3))],
                    r.choice([{}, {"angle": rand_scalar(r)}]),
                )
                for _ in range(r.randrange(4))
            ],
        )
        shots = r.choice([1, 10, 0, -1, 100_001, 2**62, 2**70])
        yield ("mock.execute", c, shots)
        if r.random() < 0.5:
            backend.execute(c, shots=shots)
        else:
            asyncio.run(backend.execute_circuit(c, shots=shots))

    def t_manager(r):
        m = BackendManager()
        name = rand_scalar(r)
        yield ("register_backend", name)
        m.register_backend(name, MockQuantumBackend(), r.choice([True, False]), rand_value(r))
        m.list_backends()
        m.get_backend(name)

    def t_engine(r):
        n = r.choice([1, 2, 3])
        obs = r.choice(["Z" * n, "XY", [(1.0, "Z" * n)], [(1, 2)], 5, [("a", "Z")], [[0.5, "X" * n]], ["Z"]])
        keep = [rand_int(r) for _ in range(r.randrange(3))]
        yield ("engine", n, obs, keep)
        c = UnifiedCircuit(n).add_gate(GateType.H, 0)
        for f in (
            lambda: E.expectation(c, obs),
            lambda: E.reduced_density_matrix(c, keep),
            lambda: E.probabilities(c),
            lambda: E.sample(c, rand_int(r)) if hasattr(E, "sample") else None,
        ):
            try:
                f()
            except Exception as e:
                check_text(e)

    def t_trelliqa(r):
        args = [
            r.choice(["k", "", "\ud800", None]),
            r.choice(["simulator", "qpu.aria-1", "", "cloud", "qpu", 5]),
            r.choice([True, 0, "x"]),
            r.choice([0, 1, -5, 2**70, "1"]),
            r.choice([0.0, -1.0, float("nan")]),
        ]
        yield ("IonQHardwareBackend", args)
        if not T.HAS_IONQ:
            return
        b = T.IonQHardwareBackend(*args)
        b.get_capabilities()
        b.estimate_cost(rand_int(r))
        b.get_backend_info()
        c = UnifiedCircuit(2).add_gate(GateType.CNOT, [0, 1]).add_gate(GateType.RX, 1, parameters={"angle": 0.2})
        b._compile_to_native_gates(c)

    metrics_seed = []

    def t_metrics_footer(r):
        # A metrics file whose footer is mutated (flipped bytes, huge counts, cut
        # short, a length past the file): the writer's _flush must report, never
        # raise, and recover_metrics_file raise only ValueError or OSError.
        import contextlib
        import io

        from lumora.storage.lazyquill import AsyncMetricsWriter, recover_metrics_file
        from lumora.storage.lazytray import AsyncBuffer

        if not metrics_seed:
            d = tempfile.mkdtemp(prefix="fuzz-metrics-")
            seed = os.path.join(d, "seed.parquet")
            w = AsyncMetricsWriter(AsyncBuffer(1), seed)
            with contextlib.redirect_stdout(io.StringIO()):
                for k in range(3):
                    w.rows.extend({"step": k * 5 + i, "loss": 0.5, "tag": "x"} for i in range(5))
                    w._flush()
            with open(seed, "rb") as f:
                metrics_seed.extend([d, f.read()])
        d, raw = metrics_seed
        n = int.from_bytes(raw[-8:-4], "little")
        body, footer = bytearray(raw[: -8 - n]), bytearray(raw[-8 - n : -8])
        how = r.randrange(5)
        if how == 0:
            for _ in range(r.randrange(1, 6)):
                footer[r.randrange(len(footer))] = r.randrange(256)
        elif how == 1:
            at = r.randrange(len(footer))
            footer[at:at] = bytes([0xF9]) + bytes([0xFF] * r.randrange(1, 5)) + b"\x0f"
        elif how == 2:
            footer = footer[: r.randrange(len(footer))]
        elif how == 3:
            footer = footer + bytes(r.randrange(256) for _ in range(r.randrange(1, 40)))
        tail = len(footer).to_bytes(4, "little") if how != 4 else r.randrange(1 << 32).to_bytes(4, "little")
        data = bytes(body + footer) + tail + b"PAR1"
        yield ("metrics footer", how, data[-200:].hex())
        path = os.path.join(d, "m.parquet")
        for name in os.listdir(d):
            if name.startswith(("m.parquet", ".m.parquet.record-", ".n.parquet.lock")):
                os.remove(os.path.join(d, name))
        with open(path, "wb") as f:
            f.write(data)
        st = os.stat(path)
        # The lock file's write record: none, random bytes, or a record naming
        # this file's ends with fields flipped (its checksum kept or not), in
        # the lock file or where another name's or lock-less writer keeps one
        # (then naming this file, or not).
        rec = r.randrange(4)
        place = r.choice([".m.parquet.lock", ".n.parquet.lock", ".m.parquet.record-999999"])
        named = place != ".m.parquet.lock" or r.random() < 0.3
        if rec:
            good = len(raw)
            fields = [good, len(data), n, r.randrange(1 << 32), len(footer), r.randrange(1 << 32)]
            if rec == 1:
                blob = bytes(r.randrange(256) for _ in range(r.randrange(1, 60)))
            else:
                body_rec = b"LQWR" + (2 if named else 1).to_bytes(4, "little")
                body_rec += b"".join(v.to_bytes(8, "little") for v in fields[:2])
                body_rec += b"".join((v & 0xFFFFFFFF).to_bytes(4, "little") for v in fields[2:])
                if named:
                    ino = st.st_ino if r.random() < 0.8 else r.randrange(1 << 64)
                    body_rec += st.st_dev.to_bytes(8, "little") + ino.to_bytes(8, "little")
                crc = 0xFFFFFFFF
                for byte in body_rec:  # CRC-32C, as the record carries it
                    crc ^= byte
                    for _ in range(8):
                        crc = (crc >> 1) ^ (0x82F63B78 if crc & 1 else 0)
                crc ^= 0xFFFFFFFF
                blob = body_rec + (crc.to_bytes(4, "little") if rec == 2 else r.randbytes(4))
            with open(os.path.join(d, place), "wb") as f:
                f.write(blob)
        elif os.path.exists(os.path.join(d, ".m.parquet.lock")):
            os.remove(os.path.join(d, ".m.parquet.lock"))
        try:
            recover_metrics_file(path)
        except (ValueError, OSError) as e:
            check_text(e)
        w = AsyncMetricsWriter(AsyncBuffer(1), path)
        w.rows.append({"step": 99, "loss": 0.1, "tag": "y"})
        try:
            with contextlib.redirect_stdout(io.StringIO()):
                w._flush()
        except BaseException:  # noqa: BLE001 - a raise out of _flush is the finding
            os.abort()

    def t_metrics_rows(r):
        # Row dictionaries of every kind of key and value (huge ints, NaN, lone
        # surrogates, str subclasses, nested values, a finalizer that changes the
        # pending rows, rows that are not dictionaries): the writer's _flush must
        # report, never raise, and a written file read back as pandas types it.
        import contextlib
        import io

        from lumora.storage.lazyquill import AsyncMetricsWriter
        from lumora.storage.lazytray import AsyncBuffer

        class Key(str):
            def __hash__(self):
                return r.randrange(4)

        pending = []

        class Meddler:
            def __del__(self):
                if pending:
                    pending[0].clear()
                    pending[0].append({"meddled": 1})

        values = [
            0,
            -1,
            2**63,
            2**64,
            -(2**63),
            2**53 + 1,
            1.5,
            float("nan"),
            float("inf"),
            True,
            False,
            None,
            "s",
            "\u00e9",
            "\ud800",
            b"b",
            [1, None],
            {"x": 1},
            Key("v"),
            (1,),
            Meddler,
        ]
        keys = ["a", "b", "c", "\ud800", 1, Key("a")]

        def value():
            v = r.choice(values)
            return Meddler() if v is Meddler else v

        rows = []
        for _ in range(r.randrange(1, 7)):
            if r.random() < 0.05:
                rows.append(r.choice([None, [1, 2], "row"]))
            else:
                rows.append({r.choice(keys): value() for _ in range(r.randrange(0, 4))})
        yield ("metrics rows", repr(rows)[:400])
        d = tempfile.mkdtemp(prefix="fuzz-rows-")
        w = AsyncMetricsWriter(AsyncBuffer(1), os.path.join(d, "m.parquet"))
        # Half the time a file is there and its rewrite is put off, as where the
        # folder refuses one: rows that fit it are appended, the others wait.
        put_off = r.random() < 0.5
        try:
            if put_off:
                with contextlib.redirect_stdout(io.StringIO()):
                    w.rows.append({"a": 1, "b": 1.5, "c": "s"})
                    w._flush()
                w._rewrite_at = time.time() + 1e6
        except BaseException:  # noqa: BLE001
            os.abort()
        w.rows.extend(rows)
        pending[:] = [w.rows]
        rows = None
        try:
            with contextlib.redirect_stdout(io.StringIO()):
                w._flush()
                if put_off:  # the waiting rows, tried again
                    w._rewrite_at = 0.0
                    w._flush()
        except BaseException:  # noqa: BLE001 - a raise out of _flush is the finding
            os.abort()
        finally:
            pending.clear()
            shutil.rmtree(d, ignore_errors=True)

    def t_injected_crash(r):
        yield ("injected crash (FUZZ_SELF_CHECK)",)
        import ctypes

        ctypes.string_at(0)

    extra = [t_injected_crash] if os.environ.get("FUZZ_SELF_CHECK") else []
    return extra + [
        t_metrics_rows,
        t_from_json,
        t_from_json,
        t_from_dict,
        t_from_dict,
        t_add_gate,
        t_bind,
        t_encode,
        t_builder,
        t_mock,
        t_manager,
        t_engine,
        t_trelliqa,
        t_metrics_footer,
    ]


# ---------------------------------------------------------------- every public callable

# `--modules focus`: the compiler and rewriting passes, entanglement, tomography, the data services,
# workflows, the job runtime and the framework bindings.
FOCUS_MODULES = [
    "lumora.compiler.*",
    "lumora.optimization.motifscan",
    "lumora.optimization.mergewright",
    "lumora.optimization.commutation",
    "lumora.optimization.traplower",
    "lumora.entanglement.measures",
    "lumora.entanglement.witnesses",
    "lumora.tomography.*",
    "lumora.data.portcall",
    "lumora.data.augmentation",
    "lumora.workflows.*",
    "lumora.runtime.*",
    "lumora.torch.*",
    "lumora.tensorflow.*",
]
# TensorFlow takes seconds to import and most of a worker's memory: only when named.
OPT_IN_MODULES = ["lumora.tensorflow.*"]

# Callables the generic targets never call, with the reason. Keys are "module" (the whole module),
# "module:Name" (a function or class) or "module:Class.method". Searches and training loops given huge
# counts (RandomSearch.search, OptunaTuner.optimize, qft of 10**6 qubits, ...) stay in: they check for
# signals, so --input-seconds stops them, and the worker is replaced afterwards.
SKIP = {
    "lumora._selftest:sleep_then": "sleeps on purpose (runtime self-test hook)",
    "lumora._selftest:fail_after_sleep": "sleeps on purpose (runtime self-test hook)",
    "lumora._selftest:executor_wait": "blocks an executor thread on purpose (runtime self-test hook)",
    "lumora._selftest:run_sync": "sleeps `delay` seconds on purpose (runtime self-test hook)",
    "lumora._selftest:paced_work": "busy-waits n x micros on purpose (runtime self-test hook)",
    "lumora.storage.lazytray:AsyncBuffer.pop": "waits for an item with no time limit unless given one",
    "lumora.storage.lazyquill:AsyncMetricsWriter.run": "the writer thread's loop: runs until stop() is called",
    "lumora.ml.bargepool_v3_4:example_v3_4_execution": "example that submits to IonQ's cloud",
    "lumora.ml.fanburst:example_batch_submission": "example that submits to IonQ's cloud",
}
# Method names that only send requests (covered when the client's base_url is a closed local port).
NETWORK_CLASSES = ("IonQ", "Client", "BackendAPI", "Concurrent", "Hardware")
CLOSED_URL = "http://127.0.0.1:9"


RECYCLE = 75  # a worker's exit code: stopped early on purpose, not a crash
RECYCLE_AT = 0.6  # share of the room left under the limit after imports, past which a worker is replaced
NEAR_LIMIT = 0.9


class FuzzTimeout(BaseException):
    """Raised from SIGALRM when one input runs past --input-seconds."""


def guard_process(tmp):
    """No network but loopback, no servers, short sleeps, files only below tmp."""
    import socket

    os.chdir(tmp)
    for k in ("HOME", "TMPDIR", "XDG_CACHE_HOME", "MPLCONFIGDIR"):
        os.environ[k] = tmp
    loopback = ("127.0.0.1", "localhost", "::1", "0.0.0.0", "")

    def host_of(addr):
        return addr[0] if isinstance(addr, tuple) and addr else addr

    def check(addr):
        h = host_of(addr)
        if isinstance(h, (bytes, bytearray)):
            h = h.decode(errors="replace")
        if not (isinstance(h, str) and (h in loopback or h.startswith("127."))) and not isinstance(addr, (str, bytes)):
            raise OSError(f"fuzz: no network beyond loopback ({h!r})")

    real_connect, real_connect_ex, real_gai = socket.socket.connect, socket.socket.connect_ex, socket.getaddrinfo

    def connect(self, addr):
        check(addr)
        return real_connect(self, addr)

    def connect_ex(self, addr):
        check(addr)
        return real_connect_ex(self, addr)

    def getaddrinfo(host, *a, **k):
        check((host.decode(errors="replace") if isinstance(host, bytes) else host or "",))
        return real_gai(host, *a, **k)

    def listen(self, *a):
        raise OSError("fuzz: no servers")

    socket.socket.connect, socket.socket.connect_ex, socket.getaddrinfo = connect, connect_ex, getaddrinfo
    socket.socket.listen = listen
    real_sleep = time.sleep
    time.sleep = lambda s=0, _real=real_sleep: _real(min(max(float(s), 0.0), 0.01)) if s == s else None


class Mutating:
    """A value whose dunders change a container it holds, or raise."""

    def __init__(self, victim, mode):
        self.victim, self.mode = victim, mode

    def _hit(self):
        if self.mode == "raise":
            raise RuntimeError("fuzz: raised from a dunder")
        try:
            if isinstance(self.victim, dict):
                self.victim.clear()
            elif isinstance(self.victim, list):
                self.victim.clear() if len(self.victim) % 2 else self.victim.extend([None] * 3)
        except Exception:
            pass

    def __eq__(self, other):
        self._hit()
        return True

    def __hash__(self):
        self._hit()
        return 7

    def __len__(self):
        self._hit()
        return 3 if self.mode != "huge" else 2**62

    def __iter__(self):
        self._hit()
        yield 0.5
        self._hit()
        yield 1

    def __getitem__(self, i):
        self._hit()
        return 0.25

    def __float__(self):
        self._hit()
        return 0.5

    def __index__(self):
        self._hit()
        return 1

    def __call__(self, *a, **k):
        self._hit()
        return 0.0

    def __repr__(self):
        return f"Mutating({self.mode})"


def discover(patterns, opt_in, out):
    """(module name, public object) pairs of every importable lumora extension module matching patterns."""
    import fnmatch
    import importlib
    import importlib.machinery
    import inspect
    import pkgutil

    import lumora

    def wanted(name):
        if patterns:
            return any(fnmatch.fnmatch(name, p) for p in patterns)
        return not any(fnmatch.fnmatch(name, p) for p in opt_in)

    found, skipped = [], []
    for info in pkgutil.walk_packages(lumora.__path__, "lumora.", onerror=lambda n: None):
        name = info.name
        if not wanted(name):
            continue
        if name in SKIP:
            skipped.append(f"{name}: {SKIP[name]}")
            continue
        try:
            mod = importlib.import_module(name)
        except ImportError as e:  # an optional SDK is missing
            skipped.append(f"{name}: import failed ({e})")
            continue
        if not str(getattr(mod, "__file__", "")).endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES)):
            continue
        for attr, obj in sorted(vars(mod).items()):
            if attr.startswith("_") or getattr(obj, "__module__", None) != name:
                continue
            if not (inspect.isclass(obj) or callable(obj)):
                continue
            key = f"{name}:{attr}"
            if key in SKIP:
                skipped.append(f"{key}: {SKIP[key]}")
                continue
            found.append((name, attr, obj))
    with open(out, "w") as f:
        f.write("\n".join(f"{m}:{a}" for m, a, _ in found) + "\n--- skipped ---\n" + "\n".join(skipped) + "\n")
    return found


def build_generic_targets(patterns, opt_in, wid):
    import asyncio
    import inspect

    import numpy as np

    from lumora.core import GateType, UnifiedCircuit

    found = discover(patterns, opt_in, os.path.join(OUT, f"modules-{os.environ.get('FUZZ_RUN', '')}{wid}.txt"))
    if not found:
        return []

    def circuits():
        pool = []
        c = UnifiedCircuit(2).add_gate(GateType.H, 0).add_gate(GateType.CNOT, [0, 1])
        pool.append(c)
        g = UnifiedCircuit(3).add_gate(GateType.H, 0).add_gate(GateType.CNOT, [0, 1]).add_gate(GateType.CNOT, [1, 2])
        pool.append(g)
        p = UnifiedCircuit(2)
        p.add_gate(GateType.RX, 0, parameters={"angle": "a"}).add_gate(GateType.RY, 1, parameters={"angle": "b"})
        p.add_gate(GateType.CZ, [0, 1]).add_gate(GateType.RZ, 0, parameters={"angle": 0.3})
        pool.append(p)
        pool.append(UnifiedCircuit(1))
        pool.append(UnifiedCircuit(1).add_gate(GateType.H, 0).add_gate(GateType.H, 0).add_gate(GateType.T, 0))
        for name, targets, params in (
            ("GPI", [0], {"phi": 0.1}),
            ("GPI2", [1], {"phi": 0.2}),
            ("MS", [0, 1], {"phi0": 0.0, "phi1": 0.5, "theta": 0.25 * np.pi}),
            ("CCX", [0, 1, 2], {}),
            ("CSWAP", [2, 0, 1], {}),
            ("SWAP", [0, 2], {}),
        ):
            if hasattr(GateType, name):
                try:
                    pool.append(UnifiedCircuit(3).add_gate(getattr(GateType, name), targets, parameters=params))
                except Exception:
                    pass
        pool.append(UnifiedCircuit(5).add_entangling_layer(GateType.CZ, "full"))
        return pool

    pool = circuits()
    instances = {}

    def arr(r):
        rng = np.random.default_rng(r.randrange(1 << 30))
        k = r.randrange(12)
        if k == 0:
            return np.zeros(r.choice([0, 1, 4]))
        if k == 1:
            return np.array([float("nan"), 1.0, float("inf"), -1.0])
        if k == 2:  # a density matrix of 1-3 qubits
            d = 2 ** r.randrange(1, 4)
            v = rng.normal(size=d) + 1j * rng.normal(size=d)
            v /= np.linalg.norm(v)
            return np.outer(v, v.conj())
        if k == 3:  # a Bell state vector or its density matrix
            v = np.array([1, 0, 0, 1]) / np.sqrt(2)
            return v if r.random() < 0.5 else np.outer(v, v)
        if k == 4:
            return rng.normal(size=(r.choice([1, 2, 3, 5]), r.choice([1, 2, 4])))
        if k == 5:
            return rng.normal(size=(2, 3, 4))
        if k == 6:
            return np.eye(r.choice([1, 2, 3, 4, 8]))
        if k == 7:
            return rng.integers(-3, 3, size=r.choice([1, 4, 6]))
        if k == 8:
            return rng.normal(size=r.choice([1, 2, 4, 8])).astype(r.choice([np.float32, np.complex64, np.int8, object]))
        if k == 9:
            return np.full((r.choice([2, 4]), r.choice([2, 4])), float("nan"))
        if k == 10:
            return rng.normal(size=(4, 4))[:, ::2]  # not contiguous
        return np.array(r.choice([0.5, "x", None]))

    def plausible(r, pname, depth=0):
        n = pname.lower()
        if depth > 2:
            return rand_scalar(r)
        if "circuit" in n:
            c = r.choice(pool)
            return [c.copy() for _ in range(r.randrange(0, 3))] if n.endswith("s") else c.copy()
        if any(
            s in n
            for s in (
                "qubit",
                "shots",
                "layers",
                "depth",
                "size",
                "dim",
                "steps",
                "iter",
                "epochs",
                "batch",
                "count",
                "index",
                "samples",
                "seed",
                "trials",
                "workers",
                "rank",
            )
        ):
            return r.choice([0, 1, 2, 3, 4, -1, 100, 2**31, 2**63, None, 2.5])
        if any(
            s in n
            for s in (
                "state",
                "rho",
                "matrix",
                "unitary",
                "data",
                "x",
                "y",
                "feature",
                "label",
                "target",
                "params",
                "theta",
                "angle",
                "weights",
                "values",
                "operator",
                "kernel",
            )
        ):
            return arr(r) if r.random() < 0.7 else [float(v) for v in arr(r).ravel()[:8].real]
        if any(s in n for s in ("fn", "func", "callback", "objective", "loss", "cost", "stage", "step", "model")):
            return r.choice(
                [
                    lambda *a, **k: 0.5,
                    lambda *a, **k: np.zeros(2),
                    lambda *a, **k: 1 / 0,
                    Mutating([1, 2], "clear"),
                    None,
                    "notcallable",
                ]
            )
        if "url" in n:
            return CLOSED_URL
        if "path" in n or "file" in n or "dir" in n:
            return r.choice(["fuzzfile.json", "sub/fuzz.bin", "", None])
        if "gate" in n:
            c = r.choice(pool)
            return r.choice(c.gates) if c.gates and r.random() < 0.7 else rand_value(r)
        if "pattern" in n or "topology" in n or "method" in n or "strategy" in n or "type" in n:
            return r.choice(
                [
                    "linear",
                    "full",
                    "circular",
                    "grid",
                    "star",
                    "ring",
                    "all_to_all",
                    "pca",
                    "spsa",
                    "parameter_shift",
                    "adjoint",
                    "finite_difference",
                    "auto",
                    "ionq",
                    "x",
                    "",
                ]
            )
        if "backend" in n:
            from lumora.backends.backend_manager import MockQuantumBackend

            return MockQuantumBackend(max_qubits=r.choice([1, 3, 8]))
        return random_arg(r, depth)

    def random_arg(r, depth=0):
        k = r.randrange(10)
        if k < 3:
            return rand_value(r)
        if k == 3:
            return arr(r)
        if k == 4:
            return r.choice(pool).copy()
        if k == 5:
            victim = r.choice([[1, 2, 3], {"a": 1, "b": 2}])
            m = Mutating(victim, r.choice(["clear", "raise", "huge"]))
            return r.choice([m, victim, [m, 1.0], {m: 1}, {"a": m}])
        if k == 6:
            return {str(p): r.uniform(-3, 3) for p in ("a", "b", "theta", "x")[: r.randrange(5)]}
        if k == 7:
            return [r.uniform(-3, 3) for _ in range(r.randrange(6))]
        if k == 8:
            return r.choice([2**70, -(2**63), float("nan"), -1, -(10**9), 10**9])
        have = r.choice(list(instances.values())) if instances else None
        return r.choice(have)[0] if have else None

    def arguments(r, fn, skip_self=False):
        try:
            sig = inspect.signature(fn)
        except (TypeError, ValueError):
            return [random_arg(r) for _ in range(r.randrange(4))], {}
        args, kwargs = [], {}
        params = [p for p in sig.parameters.values() if not (skip_self and p.name == "self")]
        for p in params:
            if p.kind in (p.VAR_POSITIONAL, p.VAR_KEYWORD):
                if r.random() < 0.3:
                    if p.kind == p.VAR_POSITIONAL:
                        args.extend(random_arg(r) for _ in range(r.randrange(3)))
                    else:
                        kwargs[r.choice(["x", "extra", "timeout"])] = random_arg(r)
                continue
            if p.default is not p.empty and r.random() < 0.5:
                continue  # keep the default
            v = plausible(r, p.name) if r.random() < 0.75 else random_arg(r)
            if "url" in p.name.lower():
                v = CLOSED_URL
            if p.kind == p.KEYWORD_ONLY or kwargs or r.random() < 0.3:
                kwargs[p.name] = v
            else:
                args.append(v)
        if r.random() < 0.05:
            args.append(random_arg(r))  # one too many
        if r.random() < 0.05 and args:
            args.pop()  # one too few
        return args, kwargs

    def settle(res, r):
        """Coroutines and awaitables run briefly or are closed; iterators give a few items."""
        if inspect.isawaitable(res):
            if hasattr(res, "close") and r.random() < 0.4:
                res.close()
                return
            loop = asyncio.new_event_loop()
            try:

                async def drive():
                    return await asyncio.wait_for(res, timeout=r.choice([0.0, 0.05, 0.3]))

                try:
                    loop.run_until_complete(drive())
                except (Exception, asyncio.CancelledError) as e:
                    check_text(e)
                for t in asyncio.all_tasks(loop):
                    t.cancel()
                try:
                    loop.run_until_complete(asyncio.sleep(0))
                except BaseException:
                    pass
            finally:
                loop.close()  # executor threads still running are not waited for
            return
        if inspect.isgenerator(res) or inspect.isasyncgen(res):
            if inspect.isgenerator(res):
                for _, _v in zip(range(r.randrange(4)), res):
                    pass
            res.close() if hasattr(res, "close") and not inspect.isasyncgen(res) else None
            return
        try:
            repr(res)
        except Exception as e:
            check_text(e)

    def network_safe(obj):
        """A client whose base_url (if any) is the closed local port; otherwise requests are not sent."""
        url = getattr(obj, "base_url", None)
        return url is None or str(url).startswith(CLOSED_URL)

    by_module = {}
    for mod, attr, obj in found:
        by_module.setdefault(mod, []).append((attr, obj))
    modules = sorted(by_module)

    def t_generic(r):
        mod = r.choice(modules)
        attr, obj = r.choice(by_module[mod])
        key = f"{mod}:{attr}"
        if not inspect.isclass(obj):
            args, kwargs = arguments(r, obj)
            yield ("generic", key, args, kwargs)
            settle(obj(*args, **kwargs), r)
            return
        have = instances.get(key, [])
        if have and r.random() < 0.7:
            inst, made = r.choice(have)
        else:
            args, kwargs = arguments(r, obj)
            if "base_url" in _sig_names(obj):
                kwargs["base_url"] = CLOSED_URL
            made = ("generic", key, args, kwargs)
            yield made
            inst = obj(*args, **kwargs)
            have.append((inst, made))
            del have[:-6]
            instances[key] = have
        names = [n for n in dir(type(inst)) if not n.startswith("_") and own_attribute(type(inst), n)]
        if not names:
            return
        name = r.choice(names)
        mkey = f"{key}.{name}"
        if mkey in SKIP:
            return
        if any(s in attr for s in NETWORK_CLASSES) and not network_safe(inst):
            return
        static = inspect.getattr_static(type(inst), name, None)
        if isinstance(static, property) or not callable(getattr(type(inst), name, None)):
            if (
                r.random() < 0.2
                and not isinstance(static, property)
                or (isinstance(static, property) and static.fset is not None and r.random() < 0.3)
            ):
                v = random_arg(r)
                yield ("generic-set", made, mkey, v)
                setattr(inst, name, v)
            yield ("generic-get", made, mkey)
            settle(getattr(inst, name), r)
            return
        meth = getattr(inst, name)
        args, kwargs = arguments(r, meth)
        yield ("generic", made, mkey, args, kwargs)
        settle(meth(*args, **kwargs), r)

    return [t_generic]


def own_attribute(cls, name):
    """Defined by a lumora class, not only inherited from torch.nn.Module, keras.Layer or another SDK base."""
    for klass in cls.__mro__:
        if name in vars(klass):
            return str(getattr(klass, "__module__", "")).startswith("lumora")
    return False


def _sig_names(obj):
    import inspect

    try:
        return list(inspect.signature(obj).parameters)
    except (TypeError, ValueError):
        return []


class Finding(Exception):
    pass


def vm_bytes():
    try:
        with open("/proc/self/statm") as f:
            return int(f.read().split()[0]) * resource.getpagesize()
    except (OSError, ValueError, IndexError):
        return 0
    except MemoryError:  # the worker is at its limit
        return float("inf")


def vm_size():
    try:
        with open("/proc/self/status") as f:
            return next((line.split(":")[1].strip() for line in f if line.startswith("VmSize")), "?")
    except OSError:
        return "?"


def check_text(e):
    text = str(e)
    if any(t in text for t in CPP_TEXTS) or (isinstance(e, MemoryError) and not text):
        raise Finding(f"{type(e).__name__}: {text!r} (VmSize {vm_size()})")


class FuzzSignal(Exception):
    """Raised now and then by the background signal handler while an input runs."""


class Background:
    """What runs beside the inputs with --background: a loop of its own driving the library's
    coroutines and executor jobs, thread starts (which fail near the address-space limit), garbage
    collection and log calls, and SIGUSR1 every few milliseconds."""

    def __init__(self, seed):
        self.r = random.Random(seed ^ 0x5EED)
        self.stop = threading.Event()
        self.in_input = False
        self.signals = 0

    def start(self):
        import signal

        signal.signal(signal.SIGUSR1, self.on_signal)
        for target in (self.loop_jobs, self.churn, self.signaller):
            threading.Thread(target=target, daemon=True, name=f"fuzz-{target.__name__}").start()

    def on_signal(self, signum, frame):
        self.signals += 1
        _ = [object() for _ in range(8)]  # the handler allocates, as real handlers do
        if self.in_input and self.signals % 37 == 0:
            raise FuzzSignal("fuzz: raised from a signal handler")

    def signaller(self):
        import signal

        pid = os.getpid()
        while not self.stop.wait(self.r.choice([0.002, 0.005, 0.02])):
            try:
                os.kill(pid, signal.SIGUSR1)
            except OSError:
                pass

    def churn(self):
        import gc
        import logging

        log = logging.getLogger("lumora.fuzz.background")
        n = 0
        while not self.stop.wait(0.01):
            n += 1
            try:
                threading.Thread(target=lambda: None, daemon=True).start()
            except (RuntimeError, MemoryError):
                pass  # no thread or memory left: what the library must survive too
            try:
                log.error("background %d %r", n, [n] * 3)
                if n % 50 == 0:
                    gc.collect()
            except MemoryError:
                pass

    def loop_jobs(self):
        import asyncio

        async def one(r):
            from lumora import _selftest as st
            from lumora.backends.backend_manager import MockQuantumBackend
            from lumora.core import GateType, UnifiedCircuit

            k = r.randrange(4)
            if k == 0:
                c = UnifiedCircuit(r.choice([1, 2, 3])).add_gate(GateType.H, 0)
                await asyncio.wait_for(MockQuantumBackend(max_qubits=4).execute_circuit(c, shots=16), 0.5)
            elif k == 1:
                await asyncio.wait_for(st.executor_wait(r.choice([0.0, 0.01, 0.2]), []), 0.05)
            elif k == 2:
                await asyncio.gather(*(st.sleep_then(i, 0.001) for i in range(r.randrange(1, 8))))
            else:
                task = asyncio.ensure_future(st.sleep_then(1, 0.05))
                await asyncio.sleep(0)
                task.cancel()
                await asyncio.gather(task, return_exceptions=True)

        while not self.stop.is_set():
            try:
                loop = asyncio.new_event_loop()
            except (RuntimeError, MemoryError, OSError):
                self.stop.wait(0.05)
                continue
            try:
                for _ in range(20):
                    try:
                        loop.run_until_complete(one(self.r))
                    except (Exception, asyncio.CancelledError):
                        pass  # timeouts and memory errors: the jobs are there to run beside the inputs
            finally:
                try:
                    loop.close()
                except Exception:
                    pass


def grow_main_stack():
    """The main thread's stack grows on demand, and the kernel counts that growth against the
    address-space limit: near the limit a deep recursion that has not happened before (the repr of
    a deeply nested input, say) dies with SIGSEGV in the interpreter. One recursion to the limit at
    start maps the stack it will need, so such a crash is never the harness's own."""

    class Node:  # each level crosses into C and back, as a dataclass repr over nested fields does
        def __init__(self, child):
            self.child = child

        def __repr__(self):
            return repr(self.child)

    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(limit * 4)  # a margin for native frames larger than these (no other thread runs yet)
    deep = None
    for _ in range(limit * 4 + 10):
        deep = Node([deep])
    try:
        repr(deep)
    except RecursionError:
        pass
    finally:
        sys.setrecursionlimit(limit)


def worker(seed, count, wid):
    import faulthandler
    import logging
    import signal
    import tempfile
    import warnings

    faulthandler.enable(all_threads=True)  # a crash's stacks end in the kept stderr

    logging.disable(logging.CRITICAL)
    warnings.simplefilter("ignore")
    limit = 3 << 30
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    sys.setrecursionlimit(3000)
    grow_main_stack()
    patterns = [p for p in os.environ.get("FUZZ_MODULES", "").split(",") if p]
    input_seconds = float(os.environ.get("FUZZ_INPUT_SECONDS", "10"))
    tmp = os.environ.get("FUZZ_TMP") or tempfile.mkdtemp(prefix=f"lumora-fuzz-{wid}-")
    guard_process(tmp)
    r = random.Random(seed)
    np_seed = r.randrange(1 << 30)
    try:
        import numpy as np

        np.random.seed(np_seed)
    except ImportError:
        pass
    if patterns:
        targets = build_generic_targets(patterns, OPT_IN_MODULES, wid)
    else:
        targets = build_targets() + build_generic_targets([], OPT_IN_MODULES, wid) * 4
    if not targets:
        print("no targets", file=sys.stderr)
        return

    base = vm_bytes()  # TensorFlow alone maps about 2 GB
    recycle_at, near_at = base + RECYCLE_AT * (limit - base), base + NEAR_LIMIT * (limit - base)

    def on_alarm(signum, frame):
        raise FuzzTimeout()

    signal.signal(signal.SIGALRM, on_alarm)
    background = None
    if os.environ.get("FUZZ_BACKGROUND"):
        background = Background(seed)
        background.start()
    cur = os.path.join(OUT, f"current-{os.environ.get('FUZZ_RUN', '')}{wid}.txt")
    stats_path = os.path.join(OUT, f"stats-{seed}.json")
    stats = {}
    done = 0
    findings = lying_len = near_limit = 0
    t_last = time.monotonic()

    def note(described):
        with open(cur, "w") as f:
            f.write(f"seed={seed} index={i} target={target.__name__}\n{described!r}\n"[:200_000])

    def save_stats():
        with open(stats_path, "w") as f:
            json.dump(
                dict(
                    stats,
                    **{
                        "(empty MemoryError from a lying __len__)": lying_len,
                        "(MemoryError near the address-space limit)": near_limit,
                        **({"(background signals delivered)": background.signals} if background else {}),
                    },
                ),
                f,
            )

    def family(described):
        if described and described[0].startswith("generic"):
            return described[1].split(":")[0] if isinstance(described[1], str) else described[1][1].split(":")[0]
        return target.__name__

    for i in range(count):
        target = r.choice(targets)
        gen = target(r)
        described = None
        recycle = False
        finding = None
        try:
            signal.setitimer(signal.ITIMER_REAL, input_seconds)
            try:
                if background:
                    background.in_input = True
                for described in gen:
                    note(described)
            finally:
                if background:
                    background.in_input = False
                signal.setitimer(signal.ITIMER_REAL, 0)
        except FuzzTimeout:
            with open(os.path.join(OUT, f"slow-{seed}.txt"), "a") as f:
                f.write(f"{input_seconds}s index={i} {described!r}"[:2000] + "\n")
            recycle = True
        except Finding as e:
            finding = e
        except (Exception, RecursionError) as e:
            try:
                check_text(e)
            except Finding as f2:
                finding = f2
        except (KeyboardInterrupt, SystemExit):
            raise
        except BaseException as e:
            # Outside Exception, yet an outcome of the input: a Rust extension's PanicException
            # after a signal handler raised inside it, say. Counted, the worker goes on.
            key = f"(BaseException from an input: {type(e).__name__})"
            stats[key] = stats.get(key, 0) + 1
        if finding is not None:
            empty_memory_error = str(finding).startswith("MemoryError: ''")
            if str(finding).startswith("MemoryError") and vm_bytes() > near_at:
                near_limit += 1  # the worker's own heap has grown to its limit: any allocation fails
                recycle = True
            elif empty_memory_error and "Mutating(huge)" in repr(described):
                # list()/tuple() of an object whose __len__ claims 2**62 items: the interpreter's own
                # preallocation raises MemoryError() before any element is read; counted, not reported
                lying_len += 1
            else:
                findings += 1
                with open(os.path.join(OUT, f"finding-{seed}-{i}.txt"), "w") as f:
                    f.write(f"{finding}\n{described!r}\n"[:200_000])
        fam = family(described) if described is not None else f"{target.__name__} (nothing called)"
        stats[fam] = stats.get(fam, 0) + 1
        done += 1
        if vm_bytes() > recycle_at:
            recycle = True  # pooled instances and caches have grown: start afresh before the limit
        if recycle:
            # a stopped long run may leave threads or a grown instance behind: a fresh worker goes on
            save_stats()
            print(f"progress {done} {findings}", flush=True)
            sys.stdout.flush()
            os._exit(RECYCLE)
        if time.monotonic() - t_last > 2 or done == count:
            save_stats()
            print(f"progress {done} {findings}", flush=True)
            t_last = time.monotonic()
    sys.stdout.flush()
    os._exit(0)  # executor threads left by timed-out coroutines are not waited for


def prepare_template(env):
    """A folder whose files every worker's folder starts with: an MLflow store made once,
    since creating its database takes tens of seconds on a busy machine and would read
    as a hang in each fresh worker."""
    template = tempfile.mkdtemp(prefix="lumora-fuzz-template-")
    script = (
        "import os, sys\nos.chdir(sys.argv[1])\n"
        "from lumora.ml.tracking.ledgerline import MLflowTracker\nMLflowTracker()\n"
    )
    subprocess.run([sys.executable, "-c", script, template], env=env, capture_output=True, timeout=600)
    for name in os.listdir(template):
        if os.path.isdir(os.path.join(template, name)):
            shutil.rmtree(os.path.join(template, name))  # runs and artifacts: only the database is kept
    atexit.register(shutil.rmtree, template, True)
    return template


def parent(total, procs, per_worker, hang_seconds, modules, input_seconds, background=False):
    os.makedirs(OUT, exist_ok=True)
    if modules == "focus":
        modules = ",".join(FOCUS_MODULES)
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    env.update(
        LUMORA_NUM_THREADS="1",
        OMP_NUM_THREADS="1",
        OPENBLAS_NUM_THREADS="1",
        # any request the SDKs make goes to a closed local port, never the internet
        CIRQ_IONQ_REMOTE_HOST=CLOSED_URL,
        IONQ_REMOTE_HOST=CLOSED_URL,
        NO_PROXY="*",
        no_proxy="*",
        NO_ALBUMENTATIONS_UPDATE="1",
        TF_CPP_MIN_LOG_LEVEL="3",
        # TensorFlow's per-core thread pools do not fit the address-space limit
        TF_NUM_INTEROP_THREADS="1",
        TF_NUM_INTRAOP_THREADS="1",
        MLFLOW_TRACKING_URI="file:./mlruns",
        FUZZ_MODULES=modules or "",
        FUZZ_INPUT_SECONDS=str(input_seconds),
        FUZZ_RUN=f"{os.getpid()}-",
        FUZZ_BACKGROUND="1" if background else "",
    )  # parallel runs keep separate current-* files
    seeds = []
    seed = int(time.time()) * 10**6 + os.getpid() % 1000 * 1000  # parallel runs: disjoint seed ranges
    running = {}
    finished = crashes = hangs = findings_total = 0
    launched = 0

    template = prepare_template(env)

    def launch(wid):
        nonlocal seed, launched
        seed += 1
        seeds.append(seed)
        n = min(per_worker, total - launched)
        launched += n
        # The worker's own folder, made here so it is removed however the worker ends.
        tmp = tempfile.mkdtemp(prefix=f"lumora-fuzz-{wid}-")
        for name in os.listdir(template):
            if os.path.isfile(os.path.join(template, name)):  # the database; workers may add run folders
                shutil.copy(os.path.join(template, name), tmp)
        p = subprocess.Popen(
            [sys.executable, __file__, "--worker", str(seed), str(n), str(wid)],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=dict(env, FUZZ_TMP=tmp),
            text=True,
        )
        st = {"p": p, "seed": seed, "n": n, "done": 0, "findings": 0, "last": time.monotonic(), "err": [], "tmp": tmp}

        def read_progress():
            for line in p.stdout:
                parts = line.split()
                if parts and parts[0] == "progress":
                    st["done"], st["findings"] = int(parts[1]), int(parts[2])
                    st["last"] = time.monotonic()

        def read_errors():
            for line in p.stderr:
                st["err"].append(line)
                del st["err"][:-200]

        threading.Thread(target=read_progress, daemon=True).start()
        threading.Thread(target=read_errors, daemon=True).start()
        running[wid] = st

    for wid in range(procs):
        if launched < total:
            launch(wid)
    while running:
        time.sleep(0.5)
        for wid, st in list(running.items()):
            p = st["p"]
            rc = p.poll()
            hung = rc is None and time.monotonic() - st["last"] > hang_seconds
            if hung:
                p.kill()
                p.wait()
                rc = "hang"
            if rc is None:
                continue
            time.sleep(0.2)  # let the readers take the last lines
            cur = os.path.join(OUT, f"current-{env['FUZZ_RUN']}{wid}.txt")
            if rc == RECYCLE:
                launched -= st["n"] - st["done"]
            elif rc != 0:
                last = open(cur).read() if os.path.exists(cur) else "?"
                kind = "hang" if rc == "hang" else f"exit {rc}"
                crashes += rc != "hang"
                hangs += rc == "hang"
                path = os.path.join(OUT, f"crash-{st['seed']}-{kind.replace(' ', '')}.txt")
                with open(path, "w") as f:
                    err = "".join(line for line in st["err"] if not line.startswith("Extension modules:"))
                    f.write(f"{kind}\n{last}\n--- stderr ---\n{err[-8000:]}")
                print(f"[{kind}] worker seed {st['seed']}: input kept in {path}\n{last[:500]}", flush=True)
                # the inputs the dead worker did not reach are run again by a new one
                launched -= st["n"] - st["done"] - 1
            finished += st["done"] + (1 if rc not in (0, RECYCLE) else 0)
            findings_total += st["findings"]
            shutil.rmtree(st["tmp"], ignore_errors=True)
            del running[wid]
            if launched < total:
                launch(wid)
        live = sum(s["done"] for s in running.values())
        sys.stdout.write(
            f"\rinputs {finished + live:,}/{total:,}  crashes {crashes}  hangs {hangs}  findings {findings_total}   "
        )
        sys.stdout.flush()
    print(f"\ndone: {finished:,} inputs, {crashes} crashes, {hangs} hangs, {findings_total} findings")
    per = {}
    for sd in seeds:
        path = os.path.join(OUT, f"stats-{sd}.json")
        if os.path.exists(path):
            for k, v in json.load(open(path)).items():
                per[k] = per.get(k, 0) + v
    for k in sorted(per):
        print(f"  {k:55s} {per[k]:>9,}")
    slow = [os.path.join(OUT, f"slow-{sd}.txt") for sd in seeds if os.path.exists(os.path.join(OUT, f"slow-{sd}.txt"))]
    if slow:
        print(f"inputs past --input-seconds are listed in: {', '.join(slow)}")
    return 1 if crashes or hangs or findings_total else 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--inputs", type=int, default=100_000)
    ap.add_argument("--procs", type=int, default=2)
    ap.add_argument("--per-worker", type=int, default=50_000)
    ap.add_argument("--hang-seconds", type=float, default=60.0)
    ap.add_argument(
        "--modules",
        default="",
        help="comma-separated module patterns (fnmatch) for the generic targets alone, or 'focus'; "
        "empty: every target, generic ones over every module but " + ", ".join(OPT_IN_MODULES),
    )
    ap.add_argument(
        "--input-seconds",
        type=float,
        default=10.0,
        help="one input running longer is stopped (SIGALRM) and listed in out/slow-*.txt",
    )
    ap.add_argument(
        "--background",
        action="store_true",
        help="in every worker, run coroutines, executor jobs, thread starts, garbage collection, "
        "log calls and a stream of signals beside the inputs",
    )
    ap.add_argument("--worker", nargs=3)
    a = ap.parse_args()
    if a.worker:
        worker(int(a.worker[0]), int(a.worker[1]), a.worker[2])
        return 0
    return parent(a.inputs, a.procs, a.per_worker, a.hang_seconds, a.modules, a.input_seconds, a.background)


if __name__ == "__main__":
    sys.exit(main())
