"""lumora.ml.tuning"""
