"""lumora.layers.classical_minimal"""
