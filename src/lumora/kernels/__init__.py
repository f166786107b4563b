"""Quantum kernels computed from engine states: the base kernel and matrix utilities
(gramcore), the fidelity kernel (overlapgram), projected and Pauli-expectation kernels
(shadowgram) and the trainable kernel (learngram)."""
