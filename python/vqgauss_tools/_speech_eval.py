"""Error rates of a verifier from its scores and the trials' keys: the
equal error rate, the minimum detection cost, and the DET curve (with
matplotlib, as a PNG)."""

from __future__ import annotations

import math
import numbers
import os
from statistics import NormalDist
from typing import Callable, NamedTuple

import numpy as np


class ErrorRates(NamedTuple):
    eer: float
    """Where the miss and false-alarm rates meet (interpolated between the
    thresholds on either side)."""
    min_dcf: float
    """The least detection cost over all thresholds, normalised by the cost
    of the better of always accepting and always rejecting."""
    miss: np.ndarray
    """Miss rate at each threshold, from accepting everything to rejecting everything."""
    false_alarm: np.ndarray


# What a prior and a cost must be, worded without their names: the command
# line says them after argparse's "argument --p-target:", error_rates after
# the parameter's name.  Outside these bounds the normalised cost has no
# meaning: a prior of 0 or 1, or a cost of 0, leaves a default cost of 0 to
# divide by, and a negative cost rewards an error.
def prior_fault(p: float) -> str | None:
    return None if 0.0 < p < 1.0 else f"must lie strictly between 0 and 1, got {p!r}"


def cost_fault(c: float) -> str | None:
    return None if 0.0 < c < math.inf else f"must be positive and finite, got {c!r}"


def _require(value: object, name: str, fault: Callable[[float], str | None]) -> float:
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a real number, got {type(value).__name__}")
    try:
        v = float(value)
    except OverflowError:  # an int beyond the float range
        v = math.inf if value > 0 else -math.inf
    why = fault(v)
    if why:
        raise ValueError(f"{name} {why}")
    return v


def error_rates(
    target: np.ndarray, nontarget: np.ndarray, p_target: float = 0.01, c_miss: float = 1.0, c_fa: float = 1.0
) -> ErrorRates:
    p_target = _require(p_target, "p_target", prior_fault)
    c_miss = _require(c_miss, "c_miss", cost_fault)
    c_fa = _require(c_fa, "c_fa", cost_fault)
    # Each within its bounds, a product can still round to 0 (1e-300 * 1e-30).
    if min(c_miss * p_target, c_fa * (1 - p_target)) == 0:
        raise ValueError(
            f"c_miss * p_target ({c_miss * p_target!r}) and c_fa * (1 - p_target) ({c_fa * (1 - p_target)!r}) "
            "must both be above 0; scale the costs up"
        )
    if len(target) == 0 or len(nontarget) == 0:
        raise ValueError(f"error rates need target and nontarget trials, got {len(target)} and {len(nontarget)}")
    scores = np.concatenate([target, nontarget])
    is_target = np.concatenate([np.ones(len(target), bool), np.zeros(len(nontarget), bool)])
    order = np.argsort(scores, kind="stable")
    scores, is_target = scores[order], is_target[order]
    # Thresholds between distinct scores: rejecting the first i trials.
    cuts = np.concatenate([[0], np.flatnonzero(np.diff(scores)) + 1, [len(scores)]])
    rejected_targets = np.concatenate([[0], np.cumsum(is_target)])[cuts]
    rejected_nontargets = np.concatenate([[0], np.cumsum(~is_target)])[cuts]
    miss = rejected_targets / len(target)
    fa = 1.0 - rejected_nontargets / len(nontarget)
    i = int(np.argmax(miss >= fa))  # the first threshold past the crossing (miss rises, fa falls)
    if i == 0:
        eer = float(miss[0])
    else:
        m0, m1, f0, f1 = miss[i - 1], miss[i], fa[i - 1], fa[i]
        t = (f0 - m0) / ((m1 - m0) - (f1 - f0))
        eer = float(m0 + t * (m1 - m0))
    cost = c_miss * p_target * miss + c_fa * (1 - p_target) * fa
    min_dcf = float(cost.min() / min(c_miss * p_target, c_fa * (1 - p_target)))
    return ErrorRates(eer, min_dcf, miss, fa)


def det_plot(rates: ErrorRates, path: str, title: str = "") -> None:
    """The DET curve (miss against false alarm on normal-deviate axes) to a PNG."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    probit = np.vectorize(NormalDist().inv_cdf)
    lo, hi = 1e-3, 0.5
    ticks = [0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.4]
    fig, ax = plt.subplots(figsize=(5, 5))
    ax.plot(probit(np.clip(rates.false_alarm, lo, 1 - lo)), probit(np.clip(rates.miss, lo, 1 - lo)))
    eer = probit(np.clip([rates.eer], lo, 1 - lo))
    ax.plot(eer, eer, "o", label=f"EER {100 * rates.eer:.2f} %")
    for axis in (ax.xaxis, ax.yaxis):
        axis.set_ticks(probit(ticks), [f"{100 * t:g}" for t in ticks])
    ax.set_xlim(probit(lo), probit(hi))
    ax.set_ylim(probit(lo), probit(hi))
    ax.set_xlabel("false alarm rate (%)")
    ax.set_ylabel("miss rate (%)")
    ax.grid(True, alpha=0.3)
    ax.legend()
    if title:
        ax.set_title(title)
    # A name without an extension is written as a PNG under that very name:
    # matplotlib would otherwise add ".png", and the caller's path (which
    # the command prints) would name no file.
    fmt = None if os.path.splitext(path)[1] else "png"
    fig.savefig(path, dpi=100, bbox_inches="tight", format=fmt)
    plt.close(fig)
