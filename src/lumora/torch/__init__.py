"""lumora.torch"""
