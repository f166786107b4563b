"""lumora.visualization"""
