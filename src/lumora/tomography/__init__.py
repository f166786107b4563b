"""lumora.tomography"""
