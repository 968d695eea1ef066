"""Checks of the arguments that several functions of the package share."""

from __future__ import annotations

import numbers

import numpy as np
import numpy.typing as npt


# The rule for weights: every weighted sum (their total, the weighted sums
# of the vectors, of their squares and of their log-densities) must be a
# finite float.  The native E-step says the same in the same words.
WEIGHT_OVERFLOW = (
    "sample_weight: the weighted sums of the data overflow a float; scale the weights down "
    "(a common factor changes no mean, deviation or mixing weight)"
)
SMALLEST_NORMAL = float(np.finfo(np.float64).tiny)


def float_array(value: object, name: str, ndim: int) -> npt.NDArray[np.float64]:
    """A real array of ``ndim`` dimensions as float64, or a clear error."""
    try:
        a = np.asarray(value)
    except ValueError as e:  # ragged nesting
        raise ValueError(f"{name} must be a {ndim}-D array of numbers: {e}") from None
    if a.dtype.kind not in "iuf":
        raise TypeError(f"{name} must hold real numbers, got dtype {a.dtype}")
    if a.ndim != ndim:
        raise ValueError(f"{name} must be {ndim}-D, got shape {a.shape}")
    return a.astype(np.float64, copy=False)


def non_negative_fault(v: float) -> str | None:
    """What is wrong with v as a finite, non-negative number, worded
    without its name (the command line's options say it after argparse's
    "argument --relevance:")."""
    return None if 0.0 <= v < float("inf") else f"must be finite and not negative, got {v!r}"


def non_negative(value: object, name: str) -> float:
    """A finite, non-negative real number."""
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a real number, got {type(value).__name__}")
    try:
        v = float(value)
    except OverflowError:
        raise ValueError(f"{name} must be finite and not negative, got an int too large for a float") from None
    why = non_negative_fault(v)
    if why:
        raise ValueError(f"{name} {why}")
    return v


def reg_covar(value: object) -> float:
    """A variance floor: a finite, non-negative real number."""
    return non_negative(value, "reg_covar")


def sample_weight(value: object) -> npt.NDArray[np.float64] | None:
    """None, or the weights as a 1-D float64 array of finite, non-negative
    numbers with a positive total (the native half checks their number
    against the data's)."""
    if value is None:
        return None
    w = np.ascontiguousarray(float_array(value, "sample_weight", 1))
    if not np.isfinite(w).all():
        at = int(np.argmin(np.isfinite(w)))
        raise ValueError(f"sample_weight must be finite, got {w[at]!r} at {at}")
    if (w < 0).any():
        raise ValueError(f"sample_weight must not be negative, got {w[w < 0][0]!r} at {int(np.argmax(w < 0))}")
    with np.errstate(over="ignore"):
        total = w.sum()
    if not total > 0:
        raise ValueError("sample_weight must not be all zero")
    # A subnormal weight has lost bits already, and its products with the
    # posteriors lose more: refused rather than silently undercounted.
    tiny = (w > 0) & (w < SMALLEST_NORMAL)
    if tiny.any():
        i = int(np.argmax(tiny))
        raise ValueError(
            f"sample_weight[{i}] = {float(w[i])!r} is subnormal (below {SMALLEST_NORMAL:.3g}); scale the weights up "
            "(a common factor changes no mean, deviation or mixing weight)"
        )
    if not np.isfinite(total):
        raise ValueError(WEIGHT_OVERFLOW)
    return w


def finite_weighted_sums(*sums: npt.NDArray[np.float64]) -> None:
    """Weighted sums of the data, refused when one overflowed."""
    if not all(np.isfinite(s).all() for s in sums):
        raise ValueError(WEIGHT_OVERFLOW)
