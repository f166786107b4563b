"""lumora.templates"""
