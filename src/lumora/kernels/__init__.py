"""lumora.kernels"""
