"""lumora.ml.tuning"""
from .trialhub import OptunaConfig, OptunaTuner

__all__ = ["OptunaConfig", "OptunaTuner"]
