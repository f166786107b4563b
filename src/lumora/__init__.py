"""lumora: quantum computing and quantum machine learning as compiled extension modules."""

__version__ = "0.1.0"
