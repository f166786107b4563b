"""lumora.chemistry"""
