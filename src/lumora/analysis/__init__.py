"""lumora.analysis"""
