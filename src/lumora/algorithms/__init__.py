"""lumora.algorithms"""
