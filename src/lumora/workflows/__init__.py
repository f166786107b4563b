"""lumora.workflows"""
