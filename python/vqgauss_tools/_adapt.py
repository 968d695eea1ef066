"""Speaker models from a background model: MAP adaptation (Reynolds,
Quatieri and Dunn, 2000) and GMM-UBM scoring by log-likelihood ratios.

A universal background model (UBM) is a mixture trained on many speakers;
a speaker's model is the UBM with its components moved towards the
speaker's data by as much as the data support, so that the speaker model's
component j still corresponds to the UBM's component j.  That
correspondence is what makes the fast top-C scoring of :func:`llr` valid.
"""

from __future__ import annotations

import math
from typing import Any, Sequence

import numpy as np
from vqgauss import RModelStage

from . import _checks, _native
from ._api import _INT_MAX, _require_int, _require_model
from ._fitting import DEV_FLOOR
from ._io import from_arrays, to_arrays
from ._scoring import llr_many
from ._stats import Stats, first_moment_stats, stats

__all__ = ["llr", "map_adapt"]


def params_fault(params: str) -> str | None:
    """What is wrong with params as the parameters to adapt, worded without
    its name (the adapt step's --params says it after argparse's prefix)."""
    if not params or set(params) - set("wmv") or len(set(params)) != len(params):
        return f"must combine 'w', 'm' and 'v' (each at most once), got {params!r}"
    return None


def _params(params: object) -> str:
    if not isinstance(params, str):
        raise TypeError(f"params must be a string of 'w', 'm', 'v', got {type(params).__name__}")
    why = params_fault(params)
    if why:
        raise ValueError(f"params {why}")
    return params


def map_adapt(
    ubm: RModelStage,
    X_or_stats: Any,
    *,
    relevance: float = 16.0,
    params: str = "m",
    sample_weight: Any = None,
    reg_covar: float = 0.0,
) -> RModelStage:
    """The UBM adapted to data by maximum a posteriori estimation.

    ``X_or_stats`` is the speaker's data (N, D), or :class:`Stats` of them
    under ``ubm`` (from :func:`vqgauss_tools.stats`, possibly summed over
    several recordings).  With n_j the posterior mass of component j,
    E_j[x] and E_j[x^2] the posterior-weighted mean of x and of x^2, and
    alpha_j = n_j / (n_j + relevance):

    - ``"w"``: weights  (alpha_j n_j / N + (1 - alpha_j) w_j), rescaled to sum 1;
    - ``"m"``: means    alpha_j E_j[x] + (1 - alpha_j) mu_j;
    - ``"v"``: variances alpha_j E_j[x^2] + (1 - alpha_j) (sigma_j^2 + mu_j^2) - mu'_j^2,
      with mu'_j the adapted mean (the UBM's when means are not adapted).

    ``params`` names the parameters to adapt ("m", the usual choice, or any
    combination such as "mv" or "wmv"); the others stay the UBM's.  A
    component the data do not reach (n_j = 0) stays the UBM's.  Returns a
    complete model with the UBM's components in the UBM's order.

    ``reg_covar`` is added to every adapted variance, as :func:`em` adds it
    at each M-step (default 0, as there).  An adapted deviation of 1e-7 or
    less, the limit at which EM drops a component, is refused with
    ValueError (with relevance 0, data constant in a dimension come to that).
    """
    _require_model(ubm, "ubm")
    params = _params(params)
    reg = _checks.reg_covar(reg_covar)
    r = _checks.non_negative(relevance, "relevance")
    if isinstance(X_or_stats, Stats):
        if sample_weight is not None:
            raise ValueError("sample_weight applies to data, not to Stats")
        s = X_or_stats
    else:
        # Means and weights need no second moments: the E-step leaves them out.
        collect = stats if "v" in params else first_moment_stats
        s = collect(ubm, X_or_stats, sample_weight=sample_weight)
    w, mu, dev = to_arrays(ubm)
    if s.first.shape != mu.shape:
        raise ValueError(f"stats of a model of (K, D) = {s.first.shape}, but the UBM has {mu.shape}")
    n = s.n
    reached = n > 0
    safe = np.where(reached, n, 1.0)[:, None]
    alpha = np.where(reached, n / (n + r) if r > 0 else 1.0, 0.0)
    a = alpha[:, None]
    with np.errstate(over="ignore"):
        ex = np.where(reached[:, None], s.first / safe, mu)
        ex2 = np.where(reached[:, None], s.second / safe, dev**2 + mu**2) if "v" in params else None
    # Each field finite does not make the posterior means finite: a tiny
    # mass under large sums divides to no float, and no finite data sum so.
    for name, e in (("first", ex if set(params) & set("mv") else None), ("second", ex2)):
        if e is not None and not np.isfinite(e).all():
            j, i = (int(v) for v in np.argwhere(~np.isfinite(e))[0])
            raise ValueError(
                f"map_adapt: component {j} comes to a posterior mean of {name} / n that is not finite in "
                f"dimension {i}: these are not the stats of finite data"
            )
    new_w, new_mu, new_var = w, mu, dev**2
    if "w" in params:
        # Stats of no vectors reach no component: every weight stays the UBM's.
        share = n / s.count if s.count > 0 else np.zeros_like(n)
        new_w = alpha * share + (1 - alpha) * w
        new_w = new_w / new_w.sum()
    if "m" in params:
        new_mu = a * ex + (1 - a) * mu
    if "v" in params:
        # alpha E[x^2] + (1 - alpha)(sigma^2 + mu^2) - mu'^2, in the form that
        # does not cancel: what the data spread, what the UBM spread, and
        # how far the adapted mean moved from each.
        new_var = (
            a * np.maximum(ex2 - ex * ex, 0.0)
            + (1 - a) * dev**2
            + a * (ex - new_mu) ** 2
            + (1 - a) * (mu - new_mu) ** 2
        )
        new_var = new_var + reg
        # EM's drop rule: a deviation at or below the floor is a collapse,
        # whatever rounding left of a variance that is 0 in exact terms.
        collapsed = ~(np.sqrt(new_var) > DEV_FLOOR)
        if collapsed.any():
            j, i = (int(v) for v in np.argwhere(collapsed)[0])
            raise ValueError(
                f"map_adapt: component {j} adapts to a deviation of {math.sqrt(max(new_var[j, i], 0.0)):.3g} "
                f"in dimension {i}, at or below the {DEV_FLOOR:g} at which EM drops a component (relevance 0 "
                "and data constant there); use a positive relevance or reg_covar"
            )
    return from_arrays(new_w, new_mu, np.sqrt(new_var))


def llr(
    model: RModelStage | Sequence[RModelStage], ubm: RModelStage, X: Any, *, top: int | None = None
) -> np.ndarray:
    """Per-vector log-likelihood ratios ``log p_model(x) - log p_ubm(x)``,
    shape (N,); ``.mean()`` is the usual verification score of a test
    recording.

    ``model`` may be a list (or tuple) of M models: the result is then
    (M, N), row m bit for bit ``llr(model[m], ubm, X, top=top)``, with the
    UBM scored once for all of them (a segment against every claimed
    speaker and a cohort).

    ``top=C`` scores each vector on the C components of highest UBM
    log-density for that vector only (the first among equals), in both
    models: the fast scoring of models adapted from the UBM, whose
    component j corresponds to the UBM's component j.  It needs the two
    models to have the same number of components.  ``top=None`` sums over
    every component (the exact ratio).
    """
    if isinstance(model, (list, tuple)):
        return llr_many(model, ubm, X, top)
    _require_model(model)
    _require_model(ubm, "ubm")
    if top is None:
        c = 0
    else:
        c = _require_int(top, "top")
        if not 1 <= c <= _INT_MAX:
            raise ValueError(f"top must be between 1 and {_INT_MAX}, got {c}")
        if model.Cls != ubm.Cls:
            raise ValueError(
                f"top={c} scores the model on the UBM's best components, so both need the same components; "
                f"the model has {model.Cls} and the UBM {ubm.Cls}"
            )
    return _native.llr(model, ubm, X, c)
