"""Feature maps and encodings of classical data into circuits."""

from .lensfold import IQPFeatureMap, PauliFeatureMap, ZZFeatureMap

__all__ = ["ZZFeatureMap", "PauliFeatureMap", "IQPFeatureMap"]
