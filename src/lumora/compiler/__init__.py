"""lumora.compiler"""
