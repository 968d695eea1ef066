"""The scoring step of the speech pipeline: every trial's mean per-frame
log-likelihood ratio, each test utterance read once and scored against all
the models claimed for it (and a cohort) in one call, with optional
Z-, T- or S-normalisation.

- Z-norm: a model's scores shifted and scaled by the mean and deviation of
  its scores against cohort utterances (impostor speech);
- T-norm: a test utterance's scores by those of the utterance against
  cohort models (impostor speakers);
- S-norm: the mean of the two.
"""

from __future__ import annotations

import os
from collections import defaultdict
from typing import Callable

import numpy as np
from vqgauss import RModelStage

from ._adapt import llr
from ._feature_tables import FeatureTable
from ._io import load
from ._speech_train import model_path, require_dimension, utterance
from ._text_tables import Trial

Report = Callable[[str], None]
NORMS = ("z", "t", "s")


def _quiet(text: str) -> None:
    pass


def _require_like_ubm(model: RModelStage, path: str, ubm: RModelStage | None, top: int | None) -> RModelStage:
    """model, loaded from path, if it can be scored against ubm: the scores
    name its file rather than its place in a list of models."""
    if ubm is None or ubm.Cls == 0 or model.Cls == 0:
        return model
    d, du = len(model.Mean[0]), len(ubm.Mean[0])
    if d != du:
        raise ValueError(f"{path}: a model of {d} dimensions, but the UBM has {du}")
    if top and model.Cls != ubm.Cls:
        raise ValueError(f"{path}: a model of {model.Cls} component{'s' * (model.Cls != 1)}, but the UBM has "
                         f"{ubm.Cls}, and --top {top} "
                         "scores a model on its UBM's best components; adapt it from this UBM, or give --top 0")
    return model


def load_models(
    directory: str, names: dict[str, int], named_by: str, ubm: RModelStage | None = None, top: int | None = None
) -> dict[str, RModelStage]:
    """The models named, each with the line of ``named_by`` that first names
    it; each checked against ``ubm`` (and ``top``) when given."""
    models = {}
    for name, line in names.items():
        try:
            path = model_path(directory, name)
        except ValueError as e:
            raise ValueError(f"{named_by}, line {line}: {e}") from None
        if not os.path.exists(path):
            raise ValueError(f"{named_by} names model {name!r}, but {directory} holds no {name}.npz")
        models[name] = _require_like_ubm(load(path), path, ubm, top)
    return models


def load_cohort(directory: str, ubm: RModelStage | None = None, top: int | None = None) -> list[RModelStage]:
    names = sorted(f for f in os.listdir(directory) if f.endswith(".npz"))
    if len(names) < 2:
        raise ValueError(f"{directory}: a cohort needs at least 2 models, found {len(names)}")
    paths = [os.path.join(directory, f) for f in names]
    return [_require_like_ubm(load(path), path, ubm, top) for path in paths]


def _spread(scores: np.ndarray, what: str) -> tuple[float, float]:
    sd = float(scores.std())
    if not sd > 0:
        raise ValueError(f"{what}: the cohort scores do not vary, so they cannot normalise")
    return float(scores.mean()), sd


def score_trials(
    ubm: RModelStage,
    models: dict[str, RModelStage],
    trials: list[Trial],
    table: FeatureTable,
    *,
    trials_name: str = "trials",
    top: int | None = 5,
    norm: str | None = None,
    cohort_models: list[RModelStage] | None = None,
    cohort_table: FeatureTable | None = None,
    report: Report = _quiet,
) -> list[tuple[str, str, float]]:
    """(model, utterance, score) of every trial, in the trials' order."""
    if norm in ("t", "s") and not cohort_models:
        raise ValueError(f"{norm}-norm needs cohort models")
    if norm in ("z", "s") and cohort_table is None:
        raise ValueError(f"{norm}-norm needs cohort utterances")
    claims: dict[str, list[str]] = defaultdict(list)
    first_line: dict[str, int] = {}
    for t in trials:
        if t.model not in claims[t.utt]:
            claims[t.utt].append(t.model)
        first_line.setdefault(t.utt, t.line)
    cohort = cohort_models if norm in ("t", "s") else []
    raw: dict[tuple[str, str], float] = {}
    t_stats: dict[str, tuple[float, float]] = {}
    for n, (utt, frames) in enumerate(table.items(wanted=claims), 1):
        require_dimension(ubm, table, utt, frames)
        names = claims.pop(utt)
        with utterance(table, utt):
            means = llr([models[m] for m in names] + list(cohort or []), ubm, frames, top=top).mean(axis=1)
        raw.update(((m, utt), float(s)) for m, s in zip(names, means))
        if cohort:
            t_stats[utt] = _spread(means[len(names):], f"{table.path}: utterance {utt!r}")
        report(f"{n} test utterances, {len(raw)} of {len(trials)} trials scored")
    if claims:
        utt = min(claims, key=first_line.__getitem__)
        raise ValueError(f"{trials_name}, line {first_line[utt]}: utterance {utt!r} is not in {table.path}")
    z_stats = _z_stats(ubm, models, cohort_table, top, report) if cohort_table and norm in ("z", "s") else {}
    out = []
    for t in trials:
        s = raw[t.model, t.utt]
        if norm == "z":
            s = (s - z_stats[t.model][0]) / z_stats[t.model][1]
        elif norm == "t":
            s = (s - t_stats[t.utt][0]) / t_stats[t.utt][1]
        elif norm == "s":
            s = 0.5 * ((s - z_stats[t.model][0]) / z_stats[t.model][1] + (s - t_stats[t.utt][0]) / t_stats[t.utt][1])
        out.append((t.model, t.utt, s))
    return out


def _z_stats(
    ubm: RModelStage, models: dict[str, RModelStage], table: FeatureTable, top: int | None, report: Report
) -> dict[str, tuple[float, float]]:
    """Per model, the mean and deviation of its scores on the cohort utterances."""
    names = list(models)
    rows = []
    for n, (utt, frames) in enumerate(table.items(), 1):
        require_dimension(ubm, table, utt, frames)
        with utterance(table, utt):
            rows.append(llr([models[m] for m in names], ubm, frames, top=top).mean(axis=1))
        report(f"Z-norm: {n} cohort utterances scored")
    if len(rows) < 2:
        raise ValueError(f"{table.path}: a cohort needs at least 2 utterances, found {len(rows)}")
    scores = np.array(rows)
    return {m: _spread(scores[:, i], f"model {m!r}") for i, m in enumerate(names)}
