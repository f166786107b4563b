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
"""

from __future__ import annotations

import argparse
import json
import os
import random
import resource
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "out")
CPP_TEXTS = ("std::", "vector::", "basic_string", "bad_alloc", "bad_cast", "max_size()", "nanobind")


# ---------------------------------------------------------------- input generation

def rand_int(r):
    return r.choice([0, 1, 2, 3, -1, -2, 7, 31, 64, 2 ** 31, 2 ** 63 - 1, 2 ** 63, 2 ** 64, -2 ** 63, 10 ** 30,
                     r.randrange(-5, 40), r.randrange(0, 1 << 62)])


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
        return {str(rand_scalar(r)) if r.random() < 0.8 else rand_scalar(r): rand_value(r, depth + 1)
                for _ in range(r.randrange(4))}
    return tuple(rand_value(r, depth + 1) for _ in range(r.randrange(3)))


def deep_list(n):
    root = cur = []
    for _ in range(n):
        nxt = []
        cur.append(nxt)
        cur = nxt
    return root


def rand_gate_record(r, n):
    kind = r.choice(["H", "X", "Y", "Z", "S", "T", "RX", "RY", "RZ", "CNOT", "CZ", "SWAP", "GPI", "GPI2", "MS",
                     "CCX", "CSWAP"]) if r.random() < 0.9 else rand_scalar(r)
    rec = {"gate_type": kind}
    if r.random() < 0.95:
        rec["targets"] = [r.randrange(0, max(1, min(n, 40))) if r.random() < 0.9 else rand_scalar(r)
                          for _ in range(r.choice([1, 1, 2, 2, 3, 0]))]
    if r.random() < 0.2:
        rec["controls"] = [r.randrange(0, 6) if r.random() < 0.8 else rand_scalar(r) for _ in range(r.randrange(3))]
    if r.random() < 0.6:
        params = {}
        for key in r.sample(["angle", "phi", "phi0", "phi1", "theta", "x"], r.randrange(1, 3)):
            v = r.random()
            if v < 0.4:
                params[key] = r.uniform(-7, 7)
            elif v < 0.7:
                params[key] = {"name": r.choice(["a", "b", "c"]), "value": r.choice([None, 0.3, "x", float("nan")]),
                               "is_symbolic": r.choice([True, False])}
            else:
                params[key] = rand_value(r)
        rec["parameters"] = params
    if r.random() < 0.1:
        rec["name"] = rand_scalar(r)
    if r.random() < 0.05:
        rec["extra"] = 1
    return rec


def rand_circuit_dict(r):
    n = r.choice([1, 2, 3, 5, 8, 2 ** 30, 2 ** 62, 0, -1, 41]) if r.random() < 0.9 else rand_scalar(r)
    nn = n if isinstance(n, int) and not isinstance(n, bool) else 3
    d = {"n_qubits": n,
         "gates": [rand_gate_record(r, nn) for _ in range(r.randrange(8))],
         "parameters": {name: {"name": name, "value": r.choice([None, 0.1, "v", [1]]),
                               "is_symbolic": r.choice([True, False])}
                        for name in r.sample(["a", "b", "c", "d"], r.randrange(4))}}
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
            b[i:i] = b[j:j + r.randrange(1, 20)]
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
    from lumora.backends.backend_manager import BackendManager, MockQuantumBackend
    from lumora.backends import trelliqa as T
    from lumora.core import Gate, GateType, Parameter, UnifiedCircuit
    from lumora.core.circuit_converters import IonQNativeConverter
    from lumora.core.trimwright import CircuitOptimizer

    def walk(c, r):
        for f in (repr, str, len, lambda c: c.depth, lambda c: c.copy(), lambda c: c.to_json(),
                  lambda c: c.to_dict(), lambda c: c.bind_parameters({"a": 0.5, "b": rand_scalar(r)}),
                  lambda c: c.to_cirq(), lambda c: CircuitOptimizer().optimize(c),
                  lambda c: c.add_gate(r.choice(list(GateType)), [rand_int(r)]),
                  lambda c: c.add_entangling_layer(GateType.CZ, r.choice(["linear", "full", "circular"])),
                  lambda c: E.simulate(c) if 0 < getattr(c, "n_qubits", 99) <= 12 else None,
                  lambda c: IonQNativeConverter().convert_circuit(c) if hasattr(IonQNativeConverter,
                                                                              "convert_circuit") else None):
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
        args = (r.choice(list(GateType)) if r.random() < 0.8 else rand_scalar(r),
                rand_value(r) if r.random() < 0.3 else [r.randrange(-1, 6)])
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
        n = r.choice([None, 1, 2, 3, -1, 0, 31, 2 ** 70, "2"])
        amps = r.choice([[rand_scalar(r) for _ in range(r.randrange(0, 9))],
                         list(np.random.default_rng(r.randrange(99)).normal(size=r.choice([1, 3, 8, 16]))),
                         [[1, 0], [0, 1]], [], np.zeros(4)])
        yield ("amplitude_encode_to_circuit", amps, n)
        qbi.amplitude_encode_to_circuit(amps, n)

    def t_builder(r):
        b = qbi.CircuitBuilder(r.choice([1, 2, 3]))
        calls = [(name, [rand_int(r) if r.random() < 0.5 else rand_scalar(r) for _ in range(r.randrange(3))])
                 for name in r.sample([m for m in dir(b) if not m.startswith("_")], 3)]
        yield ("CircuitBuilder", calls)
        for name, args in calls:
            try:
                getattr(b, name)(*args)
            except Exception as e:
                check_text(e)

    def t_mock(r):
        backend = MockQuantumBackend(max_qubits=r.choice([1, 3, 8]), noise_level=r.choice([0.0, 0.1]))
        c = qbi.QuantumCircuit(r.choice([1, 2, 3]), [qbi.QuantumGate(r.choice(list(qbi.GateType)),
                                                                     [r.randrange(-1, 4) for _ in range(r.randrange(3))],
                                                                     r.choice([{}, {"angle": rand_scalar(r)}]))
                                                     for _ in range(r.randrange(4))])
        shots = r.choice([1, 10, 0, -1, 100_001, 2 ** 62, 2 ** 70])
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
        for f in (lambda: E.expectation(c, obs), lambda: E.reduced_density_matrix(c, keep),
                  lambda: E.probabilities(c), lambda: E.sample(c, rand_int(r)) if hasattr(E, "sample") else None):
            try:
                f()
            except Exception as e:
                check_text(e)

    def t_trelliqa(r):
        args = [r.choice(["k", "", "\ud800", None]), r.choice(["simulator", "qpu.aria-1", "", "cloud", "qpu", 5]),
                r.choice([True, 0, "x"]), r.choice([0, 1, -5, 2 ** 70, "1"]), r.choice([0.0, -1.0, float("nan")])]
        yield ("IonQHardwareBackend", args)
        if not T.HAS_IONQ:
            return
        b = T.IonQHardwareBackend(*args)
        b.get_capabilities()
        b.estimate_cost(rand_int(r))
        b.get_backend_info()
        c = UnifiedCircuit(2).add_gate(GateType.CNOT, [0, 1]).add_gate(GateType.RX, 1, parameters={"angle": 0.2})
        b._compile_to_native_gates(c)

    def t_injected_crash(r):
        yield ("injected crash (FUZZ_SELF_CHECK)",)
        import ctypes
        ctypes.string_at(0)

    extra = [t_injected_crash] if os.environ.get("FUZZ_SELF_CHECK") else []
    return extra + [t_from_json, t_from_json, t_from_dict, t_from_dict, t_add_gate, t_bind, t_encode, t_builder, t_mock,
            t_manager, t_engine, t_trelliqa]


class Finding(Exception):
    pass


def check_text(e):
    text = str(e)
    if any(t in text for t in CPP_TEXTS) or (isinstance(e, MemoryError) and not text):
        raise Finding(f"{type(e).__name__}: {text!r}")


def worker(seed, count, wid):
    import logging
    import warnings

    logging.disable(logging.CRITICAL)
    warnings.simplefilter("ignore")
    limit = 3 << 30
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    sys.setrecursionlimit(3000)
    r = random.Random(seed)
    targets = build_targets()
    cur = os.path.join(OUT, f"current-{wid}.txt")
    done = 0
    findings = 0
    t_last = time.monotonic()
    for i in range(count):
        target = r.choice(targets)
        gen = target(r)
        try:
            described = next(gen)
            with open(cur, "w") as f:
                f.write(f"seed={seed} index={i} target={target.__name__}\n{described!r}\n"[:200_000])
            for _ in gen:
                pass
        except Finding as e:
            findings += 1
            with open(os.path.join(OUT, f"finding-{seed}-{i}.txt"), "w") as f:
                f.write(f"{e}\n{described!r}\n"[:200_000])
        except (Exception, RecursionError) as e:
            try:
                check_text(e)
            except Finding as f2:
                findings += 1
                with open(os.path.join(OUT, f"finding-{seed}-{i}.txt"), "w") as f:
                    f.write(f"{f2}\n{described!r}\n"[:200_000])
        done += 1
        if time.monotonic() - t_last > 2 or done == count:
            print(f"progress {done} {findings}", flush=True)
            t_last = time.monotonic()


def parent(total, procs, per_worker, hang_seconds):
    os.makedirs(OUT, exist_ok=True)
    env = dict(os.environ, LUMORA_NUM_THREADS="1", OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1",
               # any request the SDKs make goes to a closed local port, never the internet
               CIRQ_IONQ_REMOTE_HOST="http://127.0.0.1:9", IONQ_REMOTE_HOST="http://127.0.0.1:9")
    seed = int(time.time())
    running = {}
    finished = crashes = hangs = findings_total = 0
    launched = 0

    def launch(wid):
        nonlocal seed, launched
        seed += 1
        n = min(per_worker, total - launched)
        launched += n
        p = subprocess.Popen([sys.executable, __file__, "--worker", str(seed), str(n), str(wid)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, text=True)
        st = {"p": p, "seed": seed, "n": n, "done": 0, "findings": 0, "last": time.monotonic(), "err": []}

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
            cur = os.path.join(OUT, f"current-{wid}.txt")
            if rc != 0:
                last = open(cur).read() if os.path.exists(cur) else "?"
                kind = "hang" if rc == "hang" else f"exit {rc}"
                crashes += rc != "hang"
                hangs += rc == "hang"
                path = os.path.join(OUT, f"crash-{st['seed']}-{kind.replace(' ', '')}.txt")
                with open(path, "w") as f:
                    f.write(f"{kind}\n{last}\n--- stderr ---\n{''.join(st['err'])[-5000:]}")
                print(f"[{kind}] worker seed {st['seed']}: input kept in {path}\n{last[:500]}", flush=True)
                # the inputs the dead worker did not reach are run again by a new one
                launched -= st["n"] - st["done"] - 1
            finished += st["done"] + (1 if rc != 0 else 0)
            findings_total += st["findings"]
            del running[wid]
            if launched < total:
                launch(wid)
        live = sum(s["done"] for s in running.values())
        sys.stdout.write(f"\rinputs {finished + live:,}/{total:,}  crashes {crashes}  hangs {hangs}  "
                         f"findings {findings_total}   ")
        sys.stdout.flush()
    print(f"\ndone: {finished:,} inputs, {crashes} crashes, {hangs} hangs, {findings_total} findings")
    return 1 if crashes or hangs or findings_total else 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--inputs", type=int, default=100_000)
    ap.add_argument("--procs", type=int, default=2)
    ap.add_argument("--per-worker", type=int, default=50_000)
    ap.add_argument("--hang-seconds", type=float, default=60.0)
    ap.add_argument("--worker", nargs=3)
    a = ap.parse_args()
    if a.worker:
        worker(int(a.worker[0]), int(a.worker[1]), a.worker[2])
        return 0
    return parent(a.inputs, a.procs, a.per_worker, a.hang_seconds)


if __name__ == "__main__":
    sys.exit(main())
