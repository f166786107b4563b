"""Every example in examples/ and every Python snippet in README.md runs and prints what
it promises, so none of them can drift away from the library.

The examples run as separate interpreters, two at a time (a session fixture starts them
all at once; each test waits for its own). IonQ and dataset-service examples talk only to
the local stand-ins of tests/support on 127.0.0.1.
"""

import ast
import os
import pathlib
import re
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest
from support.ionq_service import IonQJobService

ROOT = pathlib.Path(__file__).resolve().parents[1]
EXAMPLES = ROOT / "examples"
README = ROOT / "README.md"
TIMEOUT = 300
# One test worker runs them all (pytest -n with --dist loadgroup): each worker that ran one of
# these tests would start every example again.
pytestmark = pytest.mark.xdist_group("examples")


def numbers(text):
    return [float(x) for x in re.findall(r"-?\d+\.?\d*(?:e-?\d+)?", text)]


def line(out, prefix):
    """The one stdout line that starts with prefix."""
    found = [ln for ln in out.splitlines() if ln.startswith(prefix)]
    assert len(found) == 1, (prefix, out)
    return found[0]


def literal(out, prefix):
    """The Python literal after prefix on its line."""
    return ast.literal_eval(line(out, prefix)[len(prefix) :].strip())


# ---------------------------------------------------------------- what each example shows


def check_circuits(out):
    assert "5 gates, depth 3, parameters ['theta']" in out
    assert "JSON round trip equal: True" in out and "optimised: 5 -> 3 gates" in out
    assert "q2: ───────────Ry─" in out  # the text diagram
    assert "Ry(0.159π)" in out  # the Cirq conversion


def check_simulators(out):
    counts = literal(out, "mock counts:")
    assert set(counts) == {"00", "11"} and sum(counts.values()) == 1000
    for name in ("LightningBackend", "QsimBackend"):
        text = line(out, name + ":")
        assert "0.9211" in text and "0.3894" in text  # cos(0.4), sin(0.4)
        assert text.endswith("<Z0> = 0.6967")  # cos(0.8)


def check_ionq_backends(out):
    native = literal(out, "hardware backend (native gates):")
    assert set(native) <= {"00", "11"} and sum(native.values()) == 1000 and min(native.values()) > 400
    assert literal(out, "Cirq adapter:") == {"00": 500, "11": 500}
    assert out.count("REST job completed: {'00': 500, '11': 500}") == 3


def check_layers_gradients(out):
    assert line(out, "layer:").startswith("layer: 18 parameters")
    exact = np.array(numbers(line(out, "exact gradient:")))
    np.testing.assert_allclose(exact, [-np.sin(0.7) * np.cos(0.3), -np.cos(0.7) * np.sin(0.3)], atol=1e-3)
    # 100 000 shots: sampling noise of a few thousandths, plus the forward step's bias.
    np.testing.assert_allclose(numbers(line(out, "parameter shift:"))[:2], exact, atol=0.03)
    np.testing.assert_allclose(numbers(line(out, "finite differences:"))[:2], exact, atol=0.06)
    assert line(out, "SPSA (one sample):").endswith("(2 runs)")


def check_torch_model(out):
    losses = [numbers(ln)[-1] for ln in out.splitlines() if ln.startswith("step")]
    assert len(losses) == 5 and losses[-1] < 0.2 * losses[0]
    got = numbers(line(out, "parameter shift:"))
    np.testing.assert_allclose(got[:2], [np.cos(0.3), -2 * np.sin(1.2)], atol=1e-4)


def check_keras_model(out):
    before = numbers(line(out, "loss before:"))[0]
    after = numbers(line(out, "loss after 15 epochs:"))[-1]
    assert after < 0.5 * before


def check_kernels(out):
    rows = re.findall(r"\[+([^\[\]]+)\]", out.split("Gram matrix:")[1].split("fidelity")[0])
    K = np.array([[float(v) for v in r.split()] for r in rows])
    assert K.shape == (3, 3)
    np.testing.assert_allclose(np.diag(K), 1.0)
    np.testing.assert_allclose(K, K.T)
    assert "fidelity kernel agrees: True" in out
    before, after, scale = numbers(line(out, "alignment"))
    assert after > before + 0.5


def check_qaoa_vqe(out):
    assert line(out, "QAOA:").endswith("cut 4 of 4 edges")
    energy, exact = numbers(line(out, "VQE:"))
    assert abs(energy - exact) < 1e-5 and abs(exact - -1.8405) < 1e-4


def check_templates_chemistry(out):
    assert line(out, "Grover, most frequent:").startswith("Grover, most frequent: 101")
    assert "phase estimation of T: counting register 001 -> phase 0.125" in out
    terms = literal(out, "H2 model as Pauli terms:")
    assert [w for _, w in terms] == ["II", "ZI", "IZ", "ZZ"]
    energy, exact = numbers(line(out, "VQE energy"))
    assert abs(energy - exact) < 1e-5 and abs(exact - -2.432164) < 1e-5


def check_noise_mitigation(out):
    noisy = numbers(line(out, "ideal <ZZ>"))[-1]
    assert 0.85 < noisy < 0.95
    mitigated = {m: numbers(line(out, f"ZNE {m:>10}:"))[0] for m in ("linear", "polynomial", "richardson")}
    assert all(noisy < v < 1.0 for v in mitigated.values())
    assert mitigated["polynomial"] > mitigated["richardson"] > mitigated["linear"]


def check_compilation(out):
    swaps = numbers(line(out, "routed on a line:"))[0]
    assert swaps >= 1
    assert "fused rotations: [('RZ', {'angle': 0.5})]" in out
    assert "equivalent: True" in out
    assert literal(out, "parallel layers:")[0] == ["H"]
    assert "ms" in literal(out, "IonQ native gates:")


def check_training_control(out):
    stop = line(out, "stopped at epoch")
    stopped, best_loss, best_epoch = numbers(stop)[:3]
    assert stopped == best_epoch + 5  # patience 5
    assert literal(out, "shots per batch at epochs 0, 30, 70 of 100:") == [200, 500, 2000]


def check_tracking_tuning(out):
    assert line(out, "grid:") == "grid:     ({'lr': 0.1, 'depth': 3}, 0.01)"
    lr, loss = numbers(line(out, "bayesian:"))
    assert abs(lr - 0.1) < 0.05
    assert "'depth': '3'" in line(out, "MLflow run:") and "{'loss': 0.01}" in out


def check_storage(out):
    assert "Removed old checkpoint: epoch_0001" in out
    assert line(out, "restored epoch").startswith("restored epoch 3 bias [1.5 1.5]")
    assert literal(out, "kept:") == ["epoch_0002", "epoch_0003"]
    assert line(out, "torch resumed") == "torch resumed at step 3 same weights after one more step: True"
    assert "5 rows written" in out
    assert line(out, "parquet rows:") == "parquet rows: 5 losses: [1.    0.5   0.333 0.25  0.2  ]"


def check_analysis(out):
    assert "{'total_gates': 3, 'entangling_gates': 2, 'critical_path_length': 3, 'parallel_layers': 3}" in out
    assert line(out, "entanglement entropy").startswith("entanglement entropy 1.0000 bits")
    assert line(out, "IonQ estimate:").startswith("IonQ estimate: True")
    assert "profile: 3 gates, depth 3 {'H': 1, 'CNOT': 2}" in out


def check_verification_tomography(out):
    assert "CNOT equivalent to H CZ H: True" in out
    assert "closest Bell state phi_plus, fidelity 1.000, concurrence 1.000" in out
    assert numbers(line(out, "smallest eigenvalue"))[-1] == pytest.approx(-0.5, abs=0.01)


def check_data_workflows(out):
    assert "downloaded two-blobs: x (100, 2), classes [60 40]" in out
    assert "{'train': [42, 28], 'val': [9, 6], 'test': [9, 6]}" in out
    low, high = numbers(line(out, "5 batches;"))[-2:]
    assert 0 <= low <= high <= np.pi
    start, final, best = numbers(line(out, "optimisation loop:"))[:3]
    assert final < start and final == pytest.approx(best, abs=0.002)


def check_vector_database(out):
    ranked = ast.literal_eval(out.splitlines()[0])
    assert ranked[0] == ("vec_2", 1.0, "quantum")
    assert [s for _, s, _ in ranked] == sorted((s for _, s, _ in ranked), reverse=True)
    assert "entangled group: related ['vec_0', 'vec_2']" in out
    assert "queries 2, cache hits 1" in out


def check_pulsewright_demo(out):
    assert line(out, "  Gates: 6") and line(out, "  Gates: 20")
    assert "  8: {'gate': 'ms', 'targets': [0, 1], 'phases': [0.0, 0.0], 'angle': 0.7853981633974483}" in out
    assert line(out, "  Gate reduction:") == "  Gate reduction: -233.3%"


def check_ionq_batch_logs(out):
    # The library's example coroutines report through logging, which these scripts send to stdout.
    assert "20 circuits" in out and "failed" not in out.lower()


CHECKS = {
    "circuits.py": check_circuits,
    "simulators.py": check_simulators,
    "ionq_backends.py": check_ionq_backends,
    "layers_gradients.py": check_layers_gradients,
    "torch_model.py": check_torch_model,
    "keras_model.py": check_keras_model,
    "kernels.py": check_kernels,
    "qaoa_vqe.py": check_qaoa_vqe,
    "templates_chemistry.py": check_templates_chemistry,
    "noise_mitigation.py": check_noise_mitigation,
    "compilation.py": check_compilation,
    "training_control.py": check_training_control,
    "tracking_tuning.py": check_tracking_tuning,
    "storage.py": check_storage,
    "analysis.py": check_analysis,
    "verification_tomography.py": check_verification_tomography,
    "data_workflows.py": check_data_workflows,
    "vector_database.py": check_vector_database,
    "pulsewright_demo.py": check_pulsewright_demo,
    "fanburst_batch.py": check_ionq_batch_logs,
    "bargepool_v3_4_example.py": check_ionq_batch_logs,
}
# The two IonQ batch examples need a key and reach the service named by IONQ_API_URL.
NEEDS_IONQ_KEY = {"fanburst_batch.py", "bargepool_v3_4_example.py"}
# Run by tests/test_quickstart.py.
ELSEWHERE = {"quickstart.py"}


def readme_snippets():
    """(python source, shown output or None) for every ```python block of README.md; the
    shown output is a ```text block that directly follows it."""
    text = README.read_text(encoding="utf-8")
    return re.findall(r"```python\n(.*?)```(?:\s*```text\n(.*?)```)?", text, flags=re.S)


SNIPPETS = readme_snippets()


def base_env():
    import lumora

    env = dict(os.environ)
    for name in (
        "IONQ_API_KEY",
        "IONQ_API_URL",
        "CIRQ_IONQ_REMOTE_HOST",
        "IONQ_REMOTE_HOST",
        "QISKIT_IONQ_API_URL",
        "DATASET_SERVICE_URL",
        "DATASET_API_KEY",
    ):
        env.pop(name, None)  # never the real services
    package_root = str(pathlib.Path(lumora.__file__).resolve().parents[1])
    env["PYTHONPATH"] = os.pathsep.join(p for p in (package_root, env.get("PYTHONPATH")) if p)
    env["MPLBACKEND"] = "Agg"
    return env


def run(args, env, cwd):
    return subprocess.run([sys.executable, *args], capture_output=True, text=True, timeout=TIMEOUT, env=env, cwd=cwd)


@pytest.fixture(scope="session")
def runs(tmp_path_factory):
    """Start every example and README snippet (two at a time); futures by file name or
    README#index."""
    service = IonQJobService(api_key="examples-key").start()
    env = base_env()
    keyed = {**env, "IONQ_API_KEY": service.api_key, "IONQ_API_URL": service.api_url}
    cwd = tmp_path_factory.mktemp("examples")
    # The slowest first, so the two workers finish close together.
    order = sorted(CHECKS, key=lambda n: n not in {"keras_model.py", "tracking_tuning.py", "simulators.py"})
    with ThreadPoolExecutor(max_workers=2) as pool:
        futures = {
            name: pool.submit(run, [str(EXAMPLES / name)], keyed if name in NEEDS_IONQ_KEY else env, cwd)
            for name in order
        }
        for i, (source, _) in enumerate(SNIPPETS):
            folder = tmp_path_factory.mktemp(f"snippet{i}")
            futures[f"README#{i}"] = pool.submit(run, ["-c", source], env, folder)
        yield futures
        for f in futures.values():
            f.cancel()
    service.stop()


def test_every_example_is_covered():
    assert {p.name for p in EXAMPLES.glob("*.py")} == set(CHECKS) | ELSEWHERE


@pytest.mark.parametrize("name", list(CHECKS))
def test_example_runs_and_shows_its_result(runs, name):
    proc = runs[name].result()
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert "Traceback" not in proc.stderr
    CHECKS[name](proc.stdout)


def matches_shown(printed, shown):
    """Printed output against the README's text block, where "…" stands for any text."""
    pattern = ".*?".join(re.escape(part) for part in shown.rstrip().split("…"))
    return re.fullmatch(pattern, printed.rstrip(), flags=re.S) is not None


def test_readme_has_snippets():
    assert len(SNIPPETS) >= 10 and all(shown for _, shown in SNIPPETS)


@pytest.mark.parametrize("index", range(len(SNIPPETS)))
def test_readme_snippet_runs_and_prints_what_is_shown(runs, index):
    source, shown = SNIPPETS[index]
    proc = runs[f"README#{index}"].result()
    assert proc.returncode == 0, source + "\n" + proc.stderr[-3000:]
    assert matches_shown(proc.stdout, shown), (source, proc.stdout)
