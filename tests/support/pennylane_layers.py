"""The QuantumLayer ansatz written for PennyLane (reference for the layer tests
and benchmarks): RY(x_i) encoding, per layer RY and RZ on every qubit and a
CNOT ring (one CNOT for two qubits, none for one); <X>, <Y>, <Z> per qubit."""

import pennylane as qml


def torch_layer(n, layers, device="lightning.qubit"):
    dev = qml.device(device, wires=n)

    @qml.qnode(dev, interface="torch", diff_method="adjoint")
    def circuit(inputs, weights):
        for i in range(n):
            qml.RY(inputs[..., i], wires=i)
        for l in range(layers):
            for i in range(n):
                qml.RY(weights[l, i, 0], wires=i)
                qml.RZ(weights[l, i, 1], wires=i)
            if n == 2:
                qml.CNOT(wires=[0, 1])
            elif n > 2:
                for i in range(n):
                    qml.CNOT(wires=[i, (i + 1) % n])
        return [qml.expval(P(i)) for i in range(n) for P in (qml.PauliX, qml.PauliY, qml.PauliZ)]

    return qml.qnn.TorchLayer(circuit, {"weights": (layers, n, 2)})
