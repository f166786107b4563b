"""Tunnelling engine of the vector database: holds the default quantum backend."""


class TunnelingEngine:
    """Kept by the database for the application, built on its default backend."""

    def __init__(self, backend):
        self.backend = backend
