"""lumora.mitigation"""

from .hushreach import ExtrapolationMethod, ZeroNoiseExtrapolator, ZNEResult, create_zne_mitigator
from .oddsmend import (AdaptivePEC, PECResult, ProbabilisticErrorCanceller, QuasiProbabilityDecomposition,
                       create_pec_mitigator)

__all__ = ["ExtrapolationMethod", "ZeroNoiseExtrapolator", "ZNEResult", "create_zne_mitigator",
           "QuasiProbabilityDecomposition", "PECResult", "ProbabilisticErrorCanceller", "AdaptivePEC",
           "create_pec_mitigator"]
