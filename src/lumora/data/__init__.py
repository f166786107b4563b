"""lumora.data"""
