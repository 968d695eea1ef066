"""GMM-UBM scoring of one data set against many models at once.

A verifier scores each test segment against every speaker claimed for it
and, for score normalisation, against a cohort of hundreds: the UBM's part
of every ratio (its log-densities and its top-C components per vector) is
the same for all of them, so it is computed once per segment, and each
model then costs only its C chosen components per vector.
"""

from __future__ import annotations

from typing import Any, Sequence

import numpy as np
from vqgauss import RModelStage

from . import _native
from ._api import _require_int, _require_model


def llr_many(models: Sequence[RModelStage], ubm: RModelStage, X: Any, top: int | None) -> np.ndarray:
    """Row m of the result is ``llr(models[m], ubm, X, top=top)``, bit for bit."""
    _require_model(ubm, "ubm")
    c = 0
    if top is not None:
        c = _require_int(top, "top")
        if c < 1:
            raise ValueError(f"top must be at least 1, got {c}")
    return _native.llr_many(list(models), ubm, X, c)
