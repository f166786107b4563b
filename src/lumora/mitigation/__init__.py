"""lumora.mitigation"""
