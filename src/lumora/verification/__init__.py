"""lumora.verification"""
