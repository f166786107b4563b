"""lumora.ml"""
