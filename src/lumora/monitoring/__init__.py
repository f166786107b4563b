"""lumora.monitoring"""
