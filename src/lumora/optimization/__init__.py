"""lumora.optimization"""
