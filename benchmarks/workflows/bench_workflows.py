"""Workflow update rules against their peers, one thread, ratios taken in one run.

    LUMORA_NUM_THREADS=1 OMP_NUM_THREADS=1 PYTHONPATH=build/<name>/stage python benchmarks/workflows/bench_workflows.py

Adam steps of cyclewright's ParameterUpdate on 10^4 float64 parameters against
torch.optim.Adam.step on a float64 CPU tensor of the same size (gradient already in .grad,
defaults otherwise: foreach off on CPU), best of 7 runs of 2000 steps each. Also
momentum and plain gradient descent against torch.optim.SGD (momentum 0.9 / none).
"""

import os
import time

os.environ.setdefault("LUMORA_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np

N = 10_000
STEPS = 2000


def best(fn, repeat=7):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def main():
    import torch

    from lumora.workflows.cyclewright import ParameterUpdate

    torch.set_num_threads(1)
    rs = np.random.RandomState(0)
    p0, g = rs.standard_normal(N), rs.standard_normal(N)

    def lumora_steps(method):
        def run():
            u = ParameterUpdate(0.001, method)
            p = p0
            for _ in range(STEPS):
                p = u.update(p, g)

        return run

    def torch_steps(make):
        def run():
            param = torch.nn.Parameter(torch.from_numpy(p0.copy()))
            param.grad = torch.from_numpy(g.copy())
            opt = make([param])
            with torch.no_grad():
                for _ in range(STEPS):
                    opt.step()

        return run

    cases = [
        ("adam", "Adam", lambda ps: torch.optim.Adam(ps, lr=0.001)),
        ("momentum", "SGD(momentum=0.9)", lambda ps: torch.optim.SGD(ps, lr=0.001, momentum=0.9)),
        ("gradient_descent", "SGD", lambda ps: torch.optim.SGD(ps, lr=0.001)),
    ]
    for method, peer, make in cases:
        ours, theirs = best(lumora_steps(method)), best(torch_steps(make))
        print(
            f"{method:>16}: lumora {1e6 * ours / STEPS:7.2f} us/step  torch {peer} {1e6 * theirs / STEPS:7.2f} "
            f"us/step  ratio {ours / theirs:.3f}"
        )


if __name__ == "__main__":
    main()
