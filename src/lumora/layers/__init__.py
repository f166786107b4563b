"""lumora.layers"""
