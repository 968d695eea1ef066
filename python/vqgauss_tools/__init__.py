"""Companion of vqgauss: per-vector scores, labels and posteriors, EM with
its own stop rule and start, models as arrays and files, thread control,
and scikit-learn estimators.

NumPy in, NumPy out; data sets are whatever vqgauss accepts, models are
``vqgauss.RModelStage`` records.  The estimators :class:`GaussianMixture`
and :class:`VectorQuantizer` need scikit-learn (``pip install
'vqgauss[sklearn]'``) and are imported from :mod:`vqgauss_tools.estimators`
on first use, so the rest of the package works without it.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

from vqgauss import __version__ as __version__

from ._api import (
    EMProgress,
    EMResult,
    assign,
    em,
    get_num_threads,
    max_threads,
    predict,
    predict_proba,
    score_samples,
    seed,
    set_num_threads,
    threads,
)
from . import _extras
from ._io import from_arrays, load, save, to_arrays
from ._adapt import llr, map_adapt
from ._stats import MStepResult, Stats, m_step, stats
from ._warnings import ComponentCountWarning, FarVectorsWarning, StartWarning

if TYPE_CHECKING:
    from .estimators import GaussianMixture, VectorQuantizer

__all__ = [
    "ComponentCountWarning",
    "EMProgress",
    "EMResult",
    "FarVectorsWarning",
    "GaussianMixture",
    "MStepResult",
    "StartWarning",
    "Stats",
    "VectorQuantizer",
    "assign",
    "em",
    "from_arrays",
    "get_num_threads",
    "llr",
    "load",
    "m_step",
    "map_adapt",
    "max_threads",
    "predict",
    "predict_proba",
    "save",
    "score_samples",
    "seed",
    "set_num_threads",
    "stats",
    "threads",
    "to_arrays",
]

# The estimators need scikit-learn, imported on first use.  Without it they
# are stand-ins that document the extra and raise ImportError when used, so
# that help(), `from vqgauss_tools import *` and introspection still work.
_ESTIMATORS = ("GaussianMixture", "VectorQuantizer")


def __getattr__(name: str) -> Any:
    if name not in _ESTIMATORS:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    try:
        from . import estimators

        value = getattr(estimators, name)
    except _extras.MissingExtraError as e:
        # The error names what the caller used (the class), not the module
        # behind it.
        named = _extras.missing("sklearn", f"vqgauss_tools.{name}")
        named.__cause__ = e.__cause__
        value = _extras.stand_in(name, "sklearn", named)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(_ESTIMATORS))
