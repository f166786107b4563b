"""lumora.noise"""

from .hisspack import (AmplitudeDampingNoise, CompositeNoiseModel, DepolarizingNoise, NoiseModel,
                       NoiseParameters, PhaseDampingNoise, ReadoutErrorNoise, ThermalRelaxationNoise,
                       create_device_noise_model)

__all__ = ["NoiseParameters", "NoiseModel", "DepolarizingNoise", "AmplitudeDampingNoise", "PhaseDampingNoise",
           "ThermalRelaxationNoise", "ReadoutErrorNoise", "CompositeNoiseModel", "create_device_noise_model"]
