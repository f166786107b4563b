"""The huge-input check of the layers: only what a call allocates counts, and a broadcast
view that stands for more values than the machine holds is refused before any work."""

import asyncio
import os

import numpy as np
import pytest
from support.qml_backends import ExactBackend

from lumora.layers.quantum_core.shrinkfold import QuantumPooling
from lumora.ml.tessel import QuantumPoolingLayer
from lumora.ml.tessel_v2 import HardwareEfficientQuantumLayer

MEMORY = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")


def run(c):
    return asyncio.run(c)


def pool(x):
    return QuantumPooling(x.shape[1], x.shape[1])(x, training=None)


def tessel_pool(x):
    return run(QuantumPoolingLayer(2**20, "max").forward(x))


def encode(x):
    return HardwareEfficientQuantumLayer(2, 1, ExactBackend()).build_circuit(x)


@pytest.fixture
def mapped_eighth(tmp_path):
    # A sparse read-only file of a little more than memory / 8 bytes: as uint8 it is an
    # eighth of memory, as float64 it would be the whole; reading it costs no memory.
    cols = 1024
    rows = MEMORY // 8 // cols + 1
    path = tmp_path / "x.bin"
    with open(path, "wb") as f:
        f.truncate(rows * cols)
    x = np.memmap(path, dtype=np.uint8, mode="r", shape=(rows, cols))
    yield x
    del x


def test_a_mapped_uint8_array_the_layer_reduces_in_place_passes(mapped_eighth):
    out = pool(mapped_eighth)
    assert out.shape == (mapped_eighth.shape[0], 1) and not out.any()


@pytest.mark.parametrize("dtype", [np.float64, np.uint8])
@pytest.mark.parametrize("call, what", [(pool, "inputs"), (tessel_pool, "x"), (encode, "input_data")])
def test_a_broadcast_view_beyond_memory_is_refused_by_its_walk(call, what, dtype):
    x = np.broadcast_to(np.array(1, dtype=dtype), (2**20, 2**20))
    with pytest.raises(ValueError) as e:
        call(x)
    assert str(e.value).startswith(f"{what} of {2**40} values is too large: a broadcast view")
    assert f"machine's total memory of {MEMORY} bytes" in str(e.value)


@pytest.mark.parametrize(
    "call, what, per_value",
    [(encode, "input_data", 1 + 16), (pool, "inputs", None)],
)
def test_what_the_call_allocates_is_counted_by_dtype(call, what, per_value):
    # A uint8 view of a quarter of memory walks in time, but the encoding's float64
    # temporaries (and the pooling's copy of a layout it cannot reshape in place,
    # one float64 per value with a group of one) cannot fit.
    n = MEMORY // 4 + 1
    x = np.broadcast_to(np.uint8(1), (n, 1))
    with pytest.raises(ValueError) as e:
        call(x)
    text = str(e.value)
    assert text.startswith(f"{what} of {n} values is too large: the call needs ")
    if per_value:
        assert f"needs {n * per_value} bytes" in text
    assert "broadcast view" not in text


def test_small_inputs_of_any_layout_still_work():
    x = np.broadcast_to(np.arange(4.0), (3, 4))
    assert np.array_equal(pool(x), np.full((3, 1), 1.5))
    assert np.array_equal(tessel_pool(np.arange(5.0)), [4.0])
