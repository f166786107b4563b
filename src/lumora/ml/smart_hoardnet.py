"""Stand-in for the smart circuit cache that the v3.4 batch manager reports on.

The manager only builds it and reads ``get_stats``; it never caches a circuit
through it, so this keeps counters and sizes and nothing else.
"""


class SmartCircuitCache:
    """Template and bound-circuit cache statistics holder."""

    def __init__(self, max_templates=100, max_bound_circuits=1000):
        if isinstance(max_templates, bool) or not isinstance(max_templates, int):
            raise TypeError("max_templates must be an int")
        if isinstance(max_bound_circuits, bool) or not isinstance(max_bound_circuits, int):
            raise TypeError("max_bound_circuits must be an int")
        if max_templates < 1 or max_bound_circuits < 1:
            raise ValueError("cache bounds must be at least 1")
        self.max_templates = max_templates
        self.max_bound_circuits = max_bound_circuits
        self.template_hits = 0
        self.template_misses = 0
        self.bound_hits = 0
        self.bound_misses = 0
        self.total_time_saved_ms = 0.0

    @staticmethod
    def _rate(hits, misses):
        total = hits + misses
        return hits / total if total else 0.0

    def get_stats(self):
        """Return a new dict of the counters, hit rates (0.0 before any lookup) and bounds."""
        return {
            "template_hits": self.template_hits,
            "template_misses": self.template_misses,
            "template_hit_rate": self._rate(self.template_hits, self.template_misses),
            "bound_hit_rate": self._rate(self.bound_hits, self.bound_misses),
            "total_time_saved_ms": self.total_time_saved_ms,
            "max_templates": self.max_templates,
            "max_bound_circuits": self.max_bound_circuits,
        }
