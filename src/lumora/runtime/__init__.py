"""lumora.runtime"""
