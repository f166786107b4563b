"""lumora.backends"""
