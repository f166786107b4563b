"""lumora.embeddings"""
