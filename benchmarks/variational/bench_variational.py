"""QAOA and VQE objectives on the engine against a lightning.qubit QNode of the
same circuit and Hamiltonian, one thread each:

    LUMORA_NUM_THREADS=1 OMP_NUM_THREADS=1 python benchmarks/variational/bench_variational.py

and the objectives against the engine's own cost (`engine` mode): one VQE energy
(12 qubits, 57 Pauli terms, hardware-efficient ansatz of 3 layers) against
`lumora._engine.expectation` of the same circuit and terms, and one QAOA cost against
`_engine.expectation` of its circuit and Hamiltonian, repetitions interleaved, best of 200:

    LUMORA_NUM_THREADS=1 taskset -c 2 python benchmarks/variational/bench_variational.py engine

Angles need no mapping: the circuit model's RX/RY/RZ are exp(-i theta P / 2),
as in PennyLane. Times are per call (best of several repeats)."""

import os
import time

os.environ.setdefault("LUMORA_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np
import pennylane as qml
from scipy.optimize import minimize

from lumora.algorithms.qaoa import QAOA, create_maxcut_hamiltonian
from lumora.algorithms.vqe import VQE, create_hardware_efficient_ansatz


def best_time(fn, repeats, inner=1):
    best = float("inf")
    value = None
    for _ in range(repeats):
        t = time.perf_counter()
        for _ in range(inner):
            value = fn()
        best = min(best, (time.perf_counter() - t) / inner)
    return best, value


def random_regular_graph(n, d, seed):
    rng = np.random.default_rng(seed)
    while True:
        stubs = np.repeat(np.arange(n), d)
        rng.shuffle(stubs)
        pairs = stubs.reshape(-1, 2)
        edges = {tuple(sorted(p)) for p in pairs.tolist()}
        if len(edges) == len(pairs) and all(a != b for a, b in edges):
            return sorted(edges)


def qaoa_row():
    n, p = 20, 3
    edges = random_regular_graph(n, 3, 7)
    ham = create_maxcut_hamiltonian([list(e) for e in edges])
    q = QAOA(ham, n_layers=p)
    params = np.random.default_rng(1).uniform(0, 2 * np.pi, 2 * p)

    dev = qml.device("lightning.qubit", wires=n)
    cost_h = qml.Hamiltonian([0.5] * len(edges), [qml.PauliZ(i) @ qml.PauliZ(j) for i, j in edges])

    @qml.qnode(dev, diff_method=None)
    def circuit(x):
        for w in range(n):
            qml.Hadamard(w)
        for layer in range(p):
            beta, gamma = x[2 * layer], x[2 * layer + 1]
            for i, j in edges:
                qml.IsingZZ(2 * gamma * 0.5, wires=[i, j])
            for w in range(n):
                qml.RX(2 * beta, wires=w)
        return qml.expval(cost_h)

    t_l, v_l = best_time(lambda: q._compute_cost(params), 5)
    t_p, v_p = best_time(lambda: float(circuit(params)), 5)
    return ("QAOA objective, MaxCut 3-regular n=20, p=3", t_l, t_p, abs(v_l - v_p))


def vqe_problem():
    n, layers = 8, 4
    rng = np.random.default_rng(3)
    terms = []
    for _ in range(100):
        letters = "".join(rng.choice(list("IXYZ"), size=n))
        terms.append((float(rng.normal()), letters))
    f = create_hardware_efficient_ansatz(n, layers)

    dev = qml.device("lightning.qubit", wires=n)
    ops = []
    for _, letters in terms:
        factors = [
            {"X": qml.PauliX, "Y": qml.PauliY, "Z": qml.PauliZ}[ch](k) for k, ch in enumerate(letters) if ch != "I"
        ]
        ops.append(qml.prod(*factors) if factors else qml.Identity(0))
    h = qml.Hamiltonian([c for c, _ in terms], ops)

    @qml.qnode(dev, diff_method=None)
    def circuit(x):
        k = 0
        for _ in range(layers):
            for q in range(n):
                qml.RY(x[k], wires=q)
                qml.RZ(x[k + 1], wires=q)
                k += 2
            for q in range(n - 1):
                qml.CNOT(wires=[q, q + 1])
        return qml.expval(h)

    exact = float(np.linalg.eigvalsh(qml.matrix(h, wire_order=list(range(n))))[0])
    return terms, f, circuit, exact, 2 * n * layers


def main():
    rows = [qaoa_row()]
    terms, f, circuit, exact, n_params = vqe_problem()
    v = VQE(terms, f)
    x = np.random.default_rng(5).uniform(0, 2 * np.pi, n_params)
    t_l, v_l = best_time(lambda: v._compute_expectation(x), 5, inner=20)
    t_p, v_p = best_time(lambda: float(circuit(x)), 5, inner=20)
    rows.append(("VQE energy, 8 qubits, 4 layers, 100 terms", t_l, t_p, abs(v_l - v_p)))

    maxiter = 400
    t0 = time.perf_counter()
    r = VQE(terms, f, max_iterations=maxiter).run(initial_parameters=x)
    t_l = time.perf_counter() - t0
    t0 = time.perf_counter()
    rp = minimize(lambda y: float(circuit(y)), x, method="COBYLA", options={"maxiter": maxiter}, tol=1e-6)
    t_p = time.perf_counter() - t0
    rows.append((f"VQE.run, COBYLA, maxiter {maxiter}", t_l, t_p, abs(r.eigenvalue - rp.fun)))

    print(f"{'row':48s} {'lumora s':>10s} {'lightning s':>12s} {'ratio':>7s} {'|diff|':>9s}")
    for name, a, b, d in rows:
        print(f"{name:48s} {a:10.5f} {b:12.5f} {a / b:7.3f} {d:9.2e}")
    print(
        f"final energies: lumora {r.eigenvalue:.6f} ({r.n_iterations} evals), "
        f"lightning {rp.fun:.6f} ({rp.nfev} evals), exact {exact:.6f}"
    )


def engine_rows(repeat=200):
    from lumora import _engine

    def interleaved(fa, fb):
        ta, tb = [], []
        for _ in range(repeat):
            t = time.perf_counter()
            va = fa()
            ta.append(time.perf_counter() - t)
            t = time.perf_counter()
            vb = fb()
            tb.append(time.perf_counter() - t)
        return min(ta), min(tb), abs(va - vb)

    n, layers = 12, 3
    rng = np.random.default_rng(11)
    terms = [(float(rng.normal()), "".join(rng.choice(list("IXYZ"), size=n))) for _ in range(57)]
    f = create_hardware_efficient_ansatz(n, layers)
    v = VQE(terms, f)
    x = rng.uniform(0, 2 * np.pi, 2 * n * layers)
    circuit = f(x)
    rows = [
        ("VQE energy, 12 qubits, 3 layers, 57 terms",)
        + interleaved(lambda: v._compute_expectation(x), lambda: _engine.expectation(circuit, terms))
    ]

    nq, p = 12, 3
    edges = random_regular_graph(nq, 3, 7)
    ham = create_maxcut_hamiltonian([list(e) for e in edges])
    q = QAOA(ham, n_layers=p)
    params = np.random.default_rng(1).uniform(0, 2 * np.pi, 2 * p)
    qc = q._create_circuit(params)
    # The class's strings put letter k on qubit k; pad them to the register.
    obs = [(c, s.ljust(nq, "I")) for c, s in ham]
    rows.append(
        ("QAOA cost, MaxCut 3-regular n=12, p=3",)
        + interleaved(lambda: q._compute_cost(params), lambda: _engine.expectation(qc, obs))
    )

    print(f"{'row':44s} {'lumora s':>10s} {'_engine s':>10s} {'ratio':>7s} {'|diff|':>9s}")
    for name, a, b, d in rows:
        print(f"{name:44s} {a:10.6f} {b:10.6f} {a / b:7.3f} {d:9.2e}")


if __name__ == "__main__":
    import sys

    if len(sys.argv) > 1 and sys.argv[1] == "engine":
        engine_rows()
    else:
        main()
