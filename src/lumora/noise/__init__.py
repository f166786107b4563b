"""lumora.noise"""
