"""Sampling shots from a given state: lumora._engine.sample against qulacs'
QuantumState.sampling, one thread.

    QULACS_PATH=/tmp/qulacs-side PYTHONPATH=build/<name>/stage \\
        python benchmarks/engine/bench_sampling.py [QUBITS [SHOTS]]

qulacs is a benchmark-only peer: install it into a side folder
(`pip install --target /tmp/qulacs-side --no-deps qulacs`, see
benchmarks/requirements-bench.txt) and name it in QULACS_PATH. Both sides get the
same normalised random complex128 state; lumora reads the numpy array in place and
returns {bitstring: count}, qulacs copies it into its own state (not timed) and
returns a list of outcome indices. Both samples are checked against the exact
marginal of the first four qubits. Times are seconds, best of REPEAT (default 3).
Peak memory: benchmarks/engine/bench_memory.py.

Before and after in one run: BASELINE_PATH names the stage of another build (say
main's); lumora's sampling is then timed in that build and in this one, in
alternating subprocesses on the same state and seed, and both times are printed
with their ratio (counts must agree: the same uniforms give the same outcomes).

    BASELINE_PATH=/path/to/main/stage PYTHONPATH=build/<name>/stage \
        python benchmarks/engine/bench_sampling.py 24 1000000
"""

import hashlib
import os
import subprocess
import sys
import time

for var in ("LUMORA_NUM_THREADS", "OMP_NUM_THREADS", "QULACS_NUM_THREADS", "OPENBLAS_NUM_THREADS"):
    os.environ[var] = "1"
if os.environ.get("QULACS_PATH"):
    sys.path.append(os.environ["QULACS_PATH"])

import numpy as np  # noqa: E402

from lumora import _engine  # noqa: E402

REPEAT = int(os.environ.get("REPEAT", "3"))


def best(f):
    out, times = None, []
    for _ in range(REPEAT):
        t = time.perf_counter()
        out = f()
        times.append(time.perf_counter() - t)
    return min(times), out


def marginal_check(n, probs, outcomes, counts, shots):
    """Total variation between the sample's first-four-qubit marginal and the exact one."""
    exact = probs.reshape(16, -1).sum(axis=1)
    got = np.zeros(16)
    np.add.at(got, outcomes >> (n - 4), counts)
    return 0.5 * np.abs(got / shots - exact).sum()


def random_state(n):
    rng = np.random.default_rng(0)
    state = rng.normal(size=2**n) + 1j * rng.normal(size=2**n)
    return state / np.linalg.norm(state)


def time_one_build(n, shots):
    """Child of compare(): times this interpreter's lumora on the shared state."""
    state = random_state(n)
    t, counts = best(lambda: _engine.sample(state, shots, seed=1))
    digest = hashlib.sha256(repr(sorted(counts.items())).encode()).hexdigest()[:16]
    print(f"{t!r} {digest}")


def compare(n, shots, rounds=3):
    """Best time of each build over alternating runs, so both see the same machine load."""
    builds = {"before": os.environ["BASELINE_PATH"], "after": os.environ.get("PYTHONPATH", "")}
    times = {k: float("inf") for k in builds}
    digests = {}
    for _ in range(rounds):
        for name, path in builds.items():
            env = dict(os.environ, PYTHONPATH=path)
            env.pop("BASELINE_PATH")
            out = subprocess.run(
                [sys.executable, __file__, str(n), str(shots), "--one-build"],
                env=env,
                capture_output=True,
                text=True,
                check=True,
            ).stdout.split()
            times[name] = min(times[name], float(out[0]))
            digests[name] = out[1]
    for name in builds:
        print(f"lumora {name:6s} {n} qubits, {shots} shots: {times[name]:.4f} s")
    print(f"ratio after / before: {times['after'] / times['before']:.3f}")
    print("counts agree" if digests["before"] == digests["after"] else "COUNTS DIFFER")


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 24
    shots = int(sys.argv[2]) if len(sys.argv) > 2 else 10**6
    if "--one-build" in sys.argv:
        return time_one_build(n, shots)
    if os.environ.get("BASELINE_PATH"):
        return compare(n, shots)
    state = random_state(n)
    probs = np.abs(state) ** 2

    t_l, counts = best(lambda: _engine.sample(state, shots, seed=1))
    keys = np.fromiter((int(k, 2) for k in counts), dtype=np.int64, count=len(counts))
    tv_l = marginal_check(n, probs, keys, np.fromiter(counts.values(), dtype=np.int64, count=len(counts)), shots)
    print(f"lumora  {n} qubits, {shots} shots: {t_l:.4f} s, {len(counts)} distinct, marginal TV {tv_l:.4f}")
    try:
        from qulacs import QuantumState
    except ImportError:
        print("qulacs not found (set QULACS_PATH)")
        return
    qs = QuantumState(n)
    qs.load(state)
    t_q, out = best(lambda: qs.sampling(shots, 1))
    out = np.asarray(out, dtype=np.int64)
    # qulacs puts qubit 0 in the least significant bit; lumora in the most.
    rev = np.zeros_like(out)
    for q in range(n):
        rev |= ((out >> q) & 1) << (n - 1 - q)
    tv_q = marginal_check(n, probs, rev, np.ones_like(rev), shots)
    print(f"qulacs  {n} qubits, {shots} shots: {t_q:.4f} s, marginal TV {tv_q:.4f}")
    print(f"ratio lumora / qulacs: {t_l / t_q:.3f}")


if __name__ == "__main__":
    main()
