"""The engine on many threads, seen from lumora._engine: thread settings, results
independent of the thread count, fork, concurrent callers, batches, LAPACK."""

import json
import os
import subprocess
import sys
import threading

import numpy as np
import pytest

from lumora import _engine as E
from lumora.core import GateType, UnifiedCircuit

ROT = [GateType.RX, GateType.RY, GateType.RZ]


def layered(n, depth, seed):
    rng = np.random.default_rng(seed)
    c = UnifiedCircuit(n)
    for d in range(depth):
        for q in range(n):
            c.add_gate(ROT[rng.integers(3)], q, parameters={"angle": float(rng.uniform(-3, 3))})
        for q in range(d % 2, n - 1, 2):
            c.add_gate(GateType.CNOT if rng.integers(2) else GateType.CZ, [q, q + 1])
        c.add_gate(GateType.SWAP, [0, n - 1])
    return c


@pytest.fixture
def threads():
    yield E.set_num_threads
    E.set_num_threads(0)


def run_python(code, env=None):
    full = dict(os.environ, **(env or {}))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, env=full)
    assert out.returncode == 0, out.stderr
    return out.stdout.strip()


def test_thread_count_setting(threads):
    threads(3)
    assert E.get_num_threads() == 3
    threads(0)
    assert E.get_num_threads() >= 1
    for bad in (-1, 5000):
        with pytest.raises(ValueError):
            threads(bad)
    with pytest.raises(TypeError):
        threads("4")


# Run in a fresh interpreter: the variable is read once, when the engine is loaded.
REPORT = """
import json, os, warnings
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    from lumora import _engine as E
cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
print(json.dumps([E.get_num_threads(), cores, [(w.category.__name__, str(w.message)) for w in caught]]))
"""


@pytest.mark.parametrize(
    "text, shown, used",
    [
        ("abc", "'abc'", None),
        ("-1", "'-1'", None),
        ("0", "'0'", None),
        ("1e3", "'1e3'", None),
        ("4 ", "'4 '", None),
        ("+4", "'+4'", None),
        ("99999999999999999999", "'99999999999999999999'", 1024),
        ("1025", "'1025'", 1024),
        ("3", None, 3),
        ("1024", None, 1024),
    ],
)
def test_thread_variable_that_is_not_used_as_written_is_reported(text, shown, used):
    threads, cores, caught = json.loads(run_python(REPORT, {"LUMORA_NUM_THREADS": text}))
    assert threads == (used or cores)
    if shown is None:
        assert caught == []
    elif used is None:
        assert caught == [
            [
                "RuntimeWarning",
                f"LUMORA_NUM_THREADS={shown} is not a positive whole number; using the default, {cores} "
                "(the cores this process may use)",
            ]
        ]
    else:
        assert caught == [
            ["RuntimeWarning", f"LUMORA_NUM_THREADS={shown} is above the limit of 1024 threads; using 1024"]
        ]


def test_workers_start_as_regions_need_them_and_end_beyond_the_setting():
    # probabilities() splits a state into chunks of 2**14: 1, 4 and 64 tasks.
    code = """
import os
import numpy as np
from lumora import _engine as E

def alive(n):
    E.probabilities(np.ones(2**n, complex))
    return E.pool_stats()["workers_alive"]

E.set_num_threads(6)
out = [alive(14), alive(16), alive(20)]
E.set_num_threads(3)
out.append(alive(20))
E.set_num_threads(1)
out.append(alive(20))
print(*out, E.pool_stats()["workers_peak"])
"""
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    c = cores - 1  # never more workers than the cores beside the caller
    want = [0, min(3, c), min(5, c), min(2, c), 0, min(5, c)]
    assert list(map(int, run_python(code).split())) == want


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="sets RLIMIT_AS and reads /proc")
def test_pool_near_an_address_space_limit_runs_with_the_workers_it_gets():
    # A soft limit a few stacks above what the process holds: the workers the
    # system refuses are not there, the caller's results are the same.
    code = """
import resource
import numpy as np
from lumora import _engine as E

rng = np.random.default_rng(1)
state = rng.normal(size=2**18) + 1j * rng.normal(size=2**18)
E.set_num_threads(1)
want = [E.sample(state, 2000, seed=s) for s in range(3)]

def vm():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))

resource.setrlimit(resource.RLIMIT_AS, (vm() + (3 << 20), resource.getrlimit(resource.RLIMIT_AS)[1]))
E.set_num_threads(1024)
got = [E.sample(state, 2000, seed=s) for s in range(3)]
print(got == want, E.pool_stats()["workers_alive"])
"""
    same, alive = run_python(code).split()
    assert same == "True"
    assert int(alive) < (os.cpu_count() or 1)


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="needs CPU affinity")
def test_default_follows_environment_then_affinity():
    code = "from lumora import _engine as E; print(E.get_num_threads())"
    assert run_python(code, {"LUMORA_NUM_THREADS": "5"}) == "5"
    pinned = "import os; os.sched_setaffinity(0, {min(os.sched_getaffinity(0))}); " + code
    env = {k: v for k, v in os.environ.items() if k != "LUMORA_NUM_THREADS"}
    out = subprocess.run([sys.executable, "-c", pinned], capture_output=True, text=True, timeout=120, env=env)
    assert out.stdout.strip() == "1", out.stderr


def test_results_are_bit_identical_for_any_thread_count(threads):
    c = layered(19, 4, 1)  # wide enough for gathered cache-blocking windows
    obs = [(0.5, "Z" * 19), (-2.0, "XY" + "I" * 15 + "ZX")]

    def compute(t):
        threads(t)
        s = E.simulate(c)
        return (
            s,
            E.probabilities(s),
            E.expectation(s, obs),
            E.sample(s, 500, seed=3),
            E.reduced_density_matrix(s, [0, 8, 18]),
        )

    one = compute(1)
    for t in (2, 8):
        many = compute(t)
        for a, b in zip(one, many):
            if isinstance(a, np.ndarray):
                assert a.tobytes() == b.tobytes()
            else:
                assert a == b


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_fork_after_a_threaded_call_gets_a_working_pool(threads):
    threads(4)
    c = layered(16, 3, 2)
    want = E.simulate(c)
    pid = os.fork()
    if pid == 0:  # child: the parent's workers do not exist here
        code = 1
        try:
            code = 0 if E.simulate(c).tobytes() == want.tobytes() and E.get_num_threads() == 4 else 2
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0


def test_python_threads_call_the_engine_at_once(threads):
    threads(4)
    c = layered(16, 3, 3)
    want = E.simulate(c)
    results = []

    def work():
        results.extend(E.simulate(c).tobytes() == want.tobytes() for _ in range(3))

    ts = [threading.Thread(target=work) for _ in range(4)]
    for t in ts:
        t.start()
    for t in ts:
        t.join(60)
    assert results == [True] * 12


@pytest.mark.parametrize("n", [3, 15])
def test_batch_matches_single_runs(n):
    circuits = [layered(n, 2, s) for s in range(6)]
    obs = ["Z" * n, [(0.5, "X" + "I" * (n - 1)), (2.0, "Y" * n)]]
    states = E.simulate_batch(circuits)
    probs = E.simulate_batch(circuits, "probabilities")
    ex = E.simulate_batch(circuits, output="expectation", observables=obs)
    assert states.shape == probs.shape == (6, 2**n) and ex.shape == (6, 2)
    for b, c in enumerate(circuits):
        s = E.simulate(c)
        assert states[b].tobytes() == s.tobytes()
        np.testing.assert_array_equal(probs[b], E.probabilities(s))
        assert list(ex[b]) == [E.expectation(s, o) for o in obs]
    assert E.simulate_batch([]).shape == (0, 0)


@pytest.mark.parametrize(
    "args, kwargs, exc, match",
    [
        (([UnifiedCircuit(2), UnifiedCircuit(3)],), {}, ValueError, "circuit 1 has 3 qubits"),
        (([UnifiedCircuit(2)], "amplitudes"), {}, ValueError, "output must be"),
        (([UnifiedCircuit(2)], "expectation"), {}, ValueError, "needs observables"),
        (([UnifiedCircuit(2)],), {"observables": ["ZZ"]}, ValueError, "only used with"),
        (([UnifiedCircuit(2)], "expectation", ["ZZZ"]), {}, ValueError, "characters"),
        (((UnifiedCircuit(2),),), {}, TypeError, "list"),
        (([object()],), {}, AttributeError, "n_qubits"),
        (([UnifiedCircuit(2)],), {"max_fused_qubits": 9}, ValueError, "max_fused_qubits"),
        (([UnifiedCircuit(2)], "expectation", {"ZZ": 1}), {}, TypeError, "list of observables"),
        (([UnifiedCircuit(34)],), {}, MemoryError, "batch of 1 circuits of 34 qubits"),
        (([UnifiedCircuit(24)] * 5000, "probabilities"), {}, MemoryError, "5000 circuits"),
    ],
)
def test_batch_errors(args, kwargs, exc, match):
    with pytest.raises(exc, match=match):
        E.simulate_batch(*args, **kwargs)


def test_batch_survives_a_list_changed_while_it_is_read():
    class Sly:
        """Reading it empties the caller's list."""

        n_qubits = 2

        @property
        def gates(self):
            circuits.clear()
            circuits.extend([None] * 50)
            return []

    circuits = [Sly(), UnifiedCircuit(2), UnifiedCircuit(2)]
    out = E.simulate_batch(circuits)
    assert out.shape == (3, 4) and (out[:, 0] == 1).all()


@pytest.mark.parametrize("dim", [4, 64, 300])
def test_eigenvalues_match_numpy(dim):
    rng = np.random.default_rng(dim)
    a = rng.normal(size=(dim, dim)) + 1j * rng.normal(size=(dim, dim))
    h = a + a.conj().T
    np.testing.assert_allclose(E.eigvalsh(h), np.linalg.eigvalsh(h), atol=1e-9 * dim)
    # Only the Hermitian part counts, on both paths.
    np.testing.assert_allclose(
        E.eigvalsh(h + 0.3j * np.eye(dim) + np.triu(a, 1)),
        np.linalg.eigvalsh(h + 0.5 * (np.triu(a, 1) + np.triu(a, 1).conj().T)),
        atol=1e-9 * dim,
    )


def test_lapack_is_found_and_entropy_uses_it():
    assert E.lapack_available()
    rng = np.random.default_rng(0)
    p = rng.dirichlet(np.ones(256))
    q, _ = np.linalg.qr(rng.normal(size=(256, 256)) + 1j * rng.normal(size=(256, 256)))
    rho = (q * p) @ q.conj().T
    assert E.von_neumann_entropy(rho) == pytest.approx(-(p * np.log2(p)).sum(), abs=1e-9)
    with pytest.raises(ValueError):
        E.eigvalsh(np.ones(12, dtype=complex))
    with pytest.raises(ValueError):
        E.eigvalsh(np.full((70, 70), np.nan, dtype=complex))


def test_modules_share_one_pool_and_one_thread_setting():
    # Three modules that simulate hand their parallel regions to _engine's
    # pool: its region count grows with each module's call. From two Python
    # threads at once the pool never holds more workers than the limit allows
    # (two here, the callers run the third share); a module with a pool of its
    # own would leave its regions and workers out of these counts.
    code = """
import threading
from lumora import _engine as E
from lumora.core import GateType, UnifiedCircuit
from lumora.kernels.gramcore import QuantumKernel
from lumora.kernels.shadowgram import ProjectedQuantumKernel

def regions():
    return E.pool_stats()["regions"]

n = 16
c = UnifiedCircuit(n)
for q in range(n):
    c.add_gate(GateType.H, q)
    c.add_gate(GateType.RY, q, parameters={"angle": 0.1 * q})
for q in range(n - 1):
    c.add_gate(GateType.CNOT, [q, q + 1])
gram = QuantumKernel(lambda x: c, n_qubits=n)
proj = ProjectedQuantumKernel(lambda x: c, n_qubits=n)
grew = []
for call in (lambda: E.simulate(c), lambda: gram._compute_overlap(c, c), lambda: proj._get_measurement_distribution(c)):
    before = regions()
    call()
    grew.append(regions() > before)

def work():
    for _ in range(4):
        E.simulate(c)
        gram._compute_overlap(c, c)
        proj._get_measurement_distribution(c)

callers = [threading.Thread(target=work) for _ in range(2)]
for t in callers:
    t.start()
for t in callers:
    t.join()
after = E.pool_stats()
E.set_num_threads(1)
proj._get_measurement_distribution(c)
print(*map(int, grew), after["workers_peak"], after["workers_alive"], E.pool_stats()["workers_alive"])
"""
    env = {"LUMORA_NUM_THREADS": "3", "OMP_NUM_THREADS": "1", "OPENBLAS_NUM_THREADS": "1"}
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    workers = min(2, cores - 1)  # never more than the cores beside the caller
    *grew, peak, alive, shrunk = map(int, run_python(code, env).split())
    assert grew == [int(workers > 0)] * 3
    assert peak == alive == workers
    # _engine's thread setting ended the workers of the pool another module runs on.
    assert shrunk == 0
