"""lumora.storage"""
