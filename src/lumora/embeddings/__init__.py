"""Feature maps and encodings of classical data into circuits."""

from .lensfold import IQPFeatureMap, PauliFeatureMap, ZZFeatureMap
from .wavepack import AmplitudeEncoding, amplitude_encode
from .bitpack import BasisEncoding, basis_encode, basis_encode_integer
from .turnpack import AngleEncoding, angle_encode

__all__ = ["ZZFeatureMap", "PauliFeatureMap", "IQPFeatureMap", "AmplitudeEncoding", "amplitude_encode",
           "BasisEncoding", "basis_encode", "basis_encode_integer", "AngleEncoding", "angle_encode"]
