"""lumora.layers.quantum_core"""
