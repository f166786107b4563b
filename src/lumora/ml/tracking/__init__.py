"""lumora.ml.tracking"""
