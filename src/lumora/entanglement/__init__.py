"""lumora.entanglement"""
