"""lumora.tensorflow"""
