"""lumora.profiling"""
