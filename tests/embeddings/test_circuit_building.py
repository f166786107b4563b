"""Every encoder builds the same gates whether or not the circuit model's add_gate was replaced,
and hostile inputs raise instead of crashing."""

import numpy as np
import pytest

from lumora.core import UnifiedCircuit
from lumora.embeddings import (
    AmplitudeEncoding,
    AngleEncoding,
    BasisEncoding,
    IQPFeatureMap,
    PauliFeatureMap,
    ZZFeatureMap,
)

ENCODERS = [
    pytest.param(lambda: ZZFeatureMap(4, 2, "circular").encode(np.linspace(0.1, 1.0, 4)), id="zz"),
    pytest.param(lambda: PauliFeatureMap(3, ["Z", "ZZ", "X"], 2, "full").encode([0.1, 0.2, 0.3]), id="pauli"),
    pytest.param(lambda: IQPFeatureMap(3).encode(np.arange(3, dtype=np.float32)), id="iqp"),
    pytest.param(lambda: AmplitudeEncoding().encode(np.arange(1, 12) * (1 + 0.5j)), id="amplitude"),
    pytest.param(lambda: BasisEncoding().encode_integer(11, 5), id="basis"),
    pytest.param(lambda: AngleEncoding("X").encode(np.array([1, 2, 3])), id="angle"),
]


@pytest.mark.parametrize("build", ENCODERS)
def test_replaced_add_gate_sees_every_gate(build, monkeypatch):
    direct = build()
    assert direct._depth is None and direct.depth >= 1
    seen = []
    own = UnifiedCircuit.add_gate

    def spy(self, *args, **kwargs):
        seen.append(args)
        return own(self, *args, **kwargs)

    monkeypatch.setattr(UnifiedCircuit, "add_gate", spy)
    through = build()
    assert len(seen) == len(through.gates) == len(direct.gates)
    assert through.gates == direct.gates
    assert [g.__dict__ for g in through.gates] == [g.__dict__ for g in direct.gates]


def test_hostile_pairs_and_callbacks():
    class Bad(ZZFeatureMap):
        def __init__(self, pairs):
            super().__init__(3, 1)
            self.pairs = pairs

        def _get_entangling_pairs(self):
            return self.pairs

    class Features:
        def __len__(self):
            return 3

        def __getitem__(self, i):
            return 0.5

    x = [0.1, 0.2, 0.3]
    for pair in [(0, 3), (0, -1), (2**70, 0)]:
        with pytest.raises(ValueError, match="Qubit indices must be in range"):
            Bad([pair]).encode(Features())
    with pytest.raises(IndexError):
        Bad([(0, -7)]).encode(x)
    with pytest.raises(ValueError, match="exactly 2"):
        Bad([(0, 1, 2)]).encode(x)
    with pytest.raises(TypeError):
        Bad([5]).encode(x)
    c = Bad([(np.int64(0), np.int64(2))]).encode(x)
    assert [g.targets for g in c.gates][-3:] == [[0, 2], [2], [0, 2]]

    data = [0.1, 0.2, 0.3]

    def shrink(v):
        data.clear()
        return v

    with pytest.raises(IndexError):
        ZZFeatureMap(3, 1, data_map_func=shrink).encode(data)


@pytest.mark.parametrize("value", [None, "x", object(), [[1, 2]], {"a": 1}, 2**80, -1, float("nan")])
def test_wrong_data_never_crashes(value):
    for call in (
        lambda: ZZFeatureMap(2).encode(value),
        lambda: AmplitudeEncoding().encode(value),
        lambda: BasisEncoding().encode(value),
        lambda: AngleEncoding().encode(value),
        lambda: IQPFeatureMap(1).encode(value),
        lambda: PauliFeatureMap(1).encode(value),
    ):
        try:
            call()
        except (TypeError, ValueError, IndexError, KeyError, OverflowError):
            pass


def test_collector_state_is_restored():
    import gc

    seen = []

    def phi(v):
        seen.append(gc.isenabled())
        return v

    assert gc.isenabled()
    ZZFeatureMap(2, 1, data_map_func=phi).encode([0.1, 0.2])
    assert gc.isenabled() and seen and not any(seen)
    with pytest.raises(ZeroDivisionError):
        ZZFeatureMap(2, 1, data_map_func=lambda v: 1 / 0).encode([0.1, 0.2])
    assert gc.isenabled()
    gc.disable()
    try:
        BasisEncoding().encode_integer(5, 3)
        assert not gc.isenabled()
    finally:
        gc.enable()
