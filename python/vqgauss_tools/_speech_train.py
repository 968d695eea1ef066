"""The training steps of the speech pipeline: a background model (UBM) on a
random subsample of a feature table's frames, and speaker models adapted
from it by MAP, each streaming the table one utterance at a time."""

from __future__ import annotations

import contextlib
import os
from typing import Callable, Container, Iterator

import numpy as np
from vqgauss import RModelStage

from . import _extras, _fitting
from ._adapt import map_adapt
from ._api import EMProgress, em
from ._feature_tables import FeatureTable
from ._stats import Stats, stats

Report = Callable[[str], None]


def _quiet(text: str) -> None:
    pass


def sample_frames(table: FeatureTable, max_frames: int, seed: int, report: Report = _quiet) -> np.ndarray:
    """Every frame when the table holds at most ``max_frames``, else
    ``max_frames`` drawn uniformly without replacement in one pass
    (reservoir sampling, so the table's length need not be known), kept in
    the table's order; the same seed and table give the same frames."""
    rng = np.random.default_rng(seed)
    reservoir: np.ndarray | None = None
    origin = np.empty(0, dtype=np.int64)  # each kept frame's position in the table
    seen = utts = 0
    for _, frames in table.items():
        n = len(frames)
        fill = min(n, max(0, max_frames - seen))
        # The reservoir grows with the frames read, up to max_frames: a
        # limit far above what the table holds reserves nothing for it.
        need = min(seen, max_frames) + fill
        if reservoir is None or need > len(reservoir):
            room = min(max_frames, max(need, 2 * (0 if reservoir is None else len(reservoir))))
            grown = np.empty((room, frames.shape[1]))
            grown_origin = np.empty(room, dtype=np.int64)
            if reservoir is not None:
                grown[:seen] = reservoir[:seen]
                grown_origin[:seen] = origin[:seen]
            reservoir, origin = grown, grown_origin
        reservoir[seen: seen + fill] = frames[:fill]
        origin[seen: seen + fill] = np.arange(seen, seen + fill)
        if fill < n:
            # Frame i (from 0) replaces slot j, drawn from 0..i, when j falls
            # inside the reservoir.  Within one utterance a later frame that
            # draws the same slot wins, as if they came one at a time.
            index = np.arange(seen + fill, seen + n)
            slot = rng.integers(0, index + 1)
            taken = np.flatnonzero(slot < max_frames)
            last = len(taken) - 1 - np.unique(slot[taken][::-1], return_index=True)[1]
            chosen = taken[last]
            reservoir[slot[chosen]] = frames[fill + chosen]
            origin[slot[chosen]] = index[chosen]
        seen += n
        utts += 1
        report(f"{utts} utterances, {seen:,} frames read")
    if reservoir is None:
        raise ValueError(f"{table.path}: no utterances")
    kept = min(seen, max_frames)
    order = np.argsort(origin[:kept], kind="stable")
    report(f"{utts} utterances, {seen:,} frames read, {kept:,} kept")
    return np.ascontiguousarray(reservoir[:kept][order])


def train_ubm(
    X: np.ndarray,
    k: int,
    *,
    init: str = "lbg",
    reg_covar: float = 1e-6,
    max_iter: int = 100,
    seed: int = 0,
    report: Report = _quiet,
) -> RModelStage:
    """A k-component mixture of X started as the GaussianMixture estimator
    starts it (init's codebook, its clusters' weights and deviations with
    reg_covar added) and trained by EM (the estimator's stop rule)."""
    if init == "kmeans++":
        _extras.require("sklearn", "the kmeans++ start")
    rng = np.random.RandomState(seed)
    codebook, _ = _fitting.codebook(
        X, k, init, rng, "component", grown=lambda n: report(f"start ({init}): {n} of {k} clusters")
    )
    start = _fitting.floored(codebook, reg_covar) if reg_covar > 0 else _fitting.drop_collapsed(codebook)

    def watch(p: EMProgress) -> None:
        report(f"EM iteration {p.iteration}: mean log-likelihood {p.mean_log_likelihood:.4f}, "
               f"{p.n_components} components")

    return em(X, start, max_iter=max_iter, reg_covar=reg_covar, callback=watch).model


@contextlib.contextmanager
def utterance(table: FeatureTable, utt: str) -> Iterator[None]:
    """A refusal of one utterance's frames (a value whose square would
    overflow, say: "vector 5 component 1 ...", the vector being the row)
    names the table and the utterance too."""
    try:
        yield
    except ValueError as e:
        raise ValueError(f"{table.path}: utterance {utt!r}: {e}") from e


def require_dimension(ubm: RModelStage, table: FeatureTable, utt: str, frames: np.ndarray) -> None:
    D = len(ubm.Mean[0])
    if frames.shape[1] != D:
        raise ValueError(f"{table.path}: utterance {utt!r} has {frames.shape[1]} values a frame, the UBM {D}")


def adapt_speakers(
    ubm: RModelStage,
    table: FeatureTable,
    spk2utt: dict[str, list[str]] | None,
    *,
    spk2utt_name: str = "spk2utt",
    relevance: float = 16.0,
    params: str = "m",
    report: Report = _quiet,
) -> Iterator[tuple[str, RModelStage]]:
    """(speaker, model) for every speaker of spk2utt (every utterance its
    own speaker without one): the UBM adapted to the statistics of the
    speaker's utterances, summed as the table streams by.

    What can be checked before the first frame is read is checked here, as
    the call is made, rather than once the first model is out: spk2utt's
    utterances against the table's, and (one model an utterance) the
    utterances as names of model files, where the table lists its
    utterances up front."""
    keys = table.keys()
    if spk2utt is not None:
        if keys is not None:
            _require_utterances(spk2utt, table, spk2utt_name, set(keys))
    elif keys is not None:
        if not keys:
            raise ValueError(f"{table.path}: no utterances")
        for utt in keys:
            _require_model_name(table, utt)
    return _adapted(ubm, table, spk2utt, spk2utt_name, relevance, params, report)


def _require_model_name(table: FeatureTable, utt: str) -> None:
    why = model_name_fault(utt)
    if why:
        raise ValueError(f"{table.path}: utterance {utt!r} {why}")


def _require_utterances(spk2utt: dict[str, list[str]], table: FeatureTable, spk2utt_name: str,
                        held: Container[str]) -> None:
    missing = [(utt, spk) for spk, utts in spk2utt.items() for utt in utts if utt not in held]
    if missing:
        utt, spk = missing[0]
        raise ValueError(f"{spk2utt_name}: speaker {spk!r} names utterance {utt!r}, which {table.path} does not hold"
                         f" ({len(missing)} such utterances)")


def _adapted(
    ubm: RModelStage,
    table: FeatureTable,
    spk2utt: dict[str, list[str]] | None,
    spk2utt_name: str,
    relevance: float,
    params: str,
    report: Report,
) -> Iterator[tuple[str, RModelStage]]:
    if spk2utt is None:
        n = 0
        for n, (utt, frames) in enumerate(table.items(), 1):
            _require_model_name(table, utt)  # an .ark's, met only now
            require_dimension(ubm, table, utt, frames)
            report(f"{n} utterances adapted")
            with utterance(table, utt):
                model = map_adapt(ubm, frames, relevance=relevance, params=params)
            yield utt, model
        if n == 0:
            # As the ubm step refuses it: no models is never what was asked for.
            raise ValueError(f"{table.path}: no utterances")
        return
    owner = {utt: spk for spk, utts in spk2utt.items() for utt in utts}
    remaining = {spk: len(utts) for spk, utts in spk2utt.items()}
    sums: dict[str, Stats] = {}
    done = 0
    for utt, frames in table.items(wanted=owner):
        require_dimension(ubm, table, utt, frames)
        spk = owner.pop(utt)
        with utterance(table, utt):
            s = stats(ubm, frames)
        sums[spk] = sums[spk] + s if spk in sums else s
        remaining[spk] -= 1
        if remaining[spk] == 0:
            # The speaker's last utterance: the model goes out and the sums go.
            done += 1
            report(f"{done} of {len(spk2utt)} speakers adapted")
            yield spk, map_adapt(ubm, sums.pop(spk), relevance=relevance, params=params)
    if owner:  # an .ark's utterances, known only at its end
        _require_utterances(spk2utt, table, spk2utt_name, {u for utts in spk2utt.values() for u in utts} - set(owner))


def model_name_fault(name: str) -> str | None:
    """What keeps name from being a model file's (NAME.npz in the models'
    directory), worded after the name."""
    if not name or "/" in name or name in (".", ".."):
        return "cannot name a model file"
    return None


def model_path(directory: str, name: str) -> str:
    why = model_name_fault(name)
    if why:
        raise ValueError(f"{name!r} {why}")
    return os.path.join(directory, name + ".npz")
