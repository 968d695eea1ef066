"""Training on a stream of batches, one batch a call: the running sums that
``partial_fit`` keeps and the one re-estimation each call makes from them.

Every call adds the batch's sums, taken under the model of the moment, to
the sums of all earlier batches and re-estimates from the total: the
stepwise EM (and MiniBatchKMeans's centre update) whose step weighs every
vector seen alike.  A single batch is one EM iteration, or one k-means
pass, from the start.
"""

from __future__ import annotations

from typing import Any, NamedTuple

import numpy as np
import numpy.typing as npt
from vqgauss import RModelStage

from . import _dask, _native
from ._stats import Stats, m_step, stats


def batch(est: Any, X: Any, first: bool) -> np.ndarray:
    """A batch checked as scikit-learn checks one: the first call of a
    stream sets ``n_features_in_``, later calls must match it."""
    from sklearn.utils.validation import validate_data

    if _dask.is_dask_array(X):
        # Converting it would load the whole array here; its blocks are the
        # batches (dask_ml.wrappers.Incremental passes them one by one).
        raise TypeError(
            "partial_fit takes a batch in memory, got a Dask array: fit trains on a Dask array where it lies, "
            "or pass its blocks to partial_fit one at a time"
        )
    data: np.ndarray = validate_data(est, X, dtype=np.float64, reset=first)
    return data


class Stream(NamedTuple):
    """The running sums of a stream and the model they belong to: a model
    fitted since (by ``fit``) starts a new stream."""

    model: RModelStage
    sums: Any


def current(est: Any) -> Any:
    """The running sums of the estimator's stream, or None when its model did
    not come from them (a first call, or a ``fit`` since)."""
    stream = getattr(est, "_stream", None)
    return stream.sums if stream is not None and stream.model is getattr(est, "model_", None) else None


# ------------------------------------------------------------ the mixture


def mixture_step(
    model: RModelStage, totals: Stats | None, X: np.ndarray, w: np.ndarray | None, reg_covar: float, blocked: bool
) -> tuple[RModelStage, Stats]:
    """``(model, totals)``: the M-step from the batch's statistics under
    ``model`` added to ``totals``, and the totals of the components kept."""
    batch_stats = stats(model, X, sample_weight=w, sums="blocked" if blocked else "ordered")
    summed = batch_stats if totals is None else totals + batch_stats
    new, kept = m_step(summed, reg_covar=reg_covar)
    # A dropped component's sums leave with it; its vectors stay in the
    # count, as they do in EM's M-step (weights n / count).
    kept_sums = Stats(summed.n[kept], summed.first[kept], summed.second[kept], summed.count, summed.loglik)
    return new, kept_sums


# ------------------------------------------------------------ the codebook


class CodebookSums(NamedTuple):
    """Per cluster of a C-centre codebook in D dimensions: its members
    (``counts``) and the sums of their x (C x D) and then x * x (C x D),
    kept as blocked sums keep them (each batch summed in data order within
    blocks of 2048 vectors, the block sums added exactly), so that the
    totals of a long stream lose nothing to rounding as they grow."""

    num: int
    counts: npt.NDArray[np.int64]
    lengths: npt.NDArray[np.int32]
    parts: npt.NDArray[np.float64]
    flags: npt.NDArray[np.uint8]


def _clusters_of(sums: CodebookSums, keep: np.ndarray, D: int) -> CodebookSums:
    """The sums of the clusters in ``keep`` (a mask), in order."""
    per_sum = np.concatenate([np.repeat(keep, D), np.repeat(keep, D)])
    per_part = np.repeat(per_sum, sums.lengths)
    return CodebookSums(sums.num, sums.counts[keep], sums.lengths[per_sum], sums.parts[per_part], sums.flags[per_sum])


def kmeans_step(codebook: RModelStage, totals: CodebookSums | None, X: np.ndarray) -> tuple[RModelStage, CodebookSums]:
    """``(codebook, totals)``: one k-means pass's re-estimation from the
    batch's cluster sums under ``codebook`` added to ``totals`` (k-means'
    own arithmetic and drop rule, over all vectors seen), and the totals of
    the clusters kept."""
    D = int(X.shape[1])
    num, counts, lengths, parts, flags = _native.codebook_sums(codebook, X, 0, int(X.shape[0]))
    if totals is not None:
        num += totals.num
        counts = counts + totals.counts
        lengths, parts, flags = _native.merge_sums(totals.lengths, totals.parts, totals.flags, lengths, parts, flags)
    summed = CodebookSums(int(num), counts, lengths, parts, flags)
    # One pass of blocked k-means whose sums are the totals.
    new, _ = _native.kmeans_blocked(
        codebook, summed.num, D, None, lambda _: (summed.num, counts, lengths, parts, flags), 1, 0.0
    )
    # k-means' drop rule, as the pass applied it: no members, or fewer than
    # a tenth of an even share.
    C = int(counts.shape[0])
    keep = (counts > 0) & ~(counts < _native.drop_threshold(summed.num, C))
    assert int(keep.sum()) == new.Cls
    return new, _clusters_of(summed, keep, D)
