"""``python -m vqgauss_tools`` (or the console script ``vqgauss``): a
GMM-UBM speaker verifier from feature tables to an equal error rate, one
subcommand a step.

    ubm    FEATS -k 512 -o ubm.npz                     background model on a frame subsample
    adapt  UBM FEATS --per-speaker SPK2UTT -o models/  one MAP-adapted model per speaker
    score  UBM MODELS TRIALS FEATS -o scores.txt       mean log-likelihood ratio of every trial
    eer    SCORES TRIALS [--det det.png]               equal error rate and minimum detection cost

Feature tables are directories of .npy files, .npz archives, or Kaldi .scp
and .ark tables (with the ``speech`` extra); docs/speech-pipeline.md walks
through a run.  Progress goes to standard error, results to the files
named (``eer`` prints its figures).  A bad input ends the step with a
message naming the file, the utterance or line, and the row.
"""

from __future__ import annotations

import argparse
import contextlib
import os
import shutil
import sys
import tempfile
from typing import Callable, Iterator

import numpy as np

from ._adapt import params_fault
from ._checks import non_negative_fault
from ._feature_tables import FeatureTable
from ._io import load, save
from ._progress import Progress
from ._speech_eval import cost_fault, det_plot, error_rates, prior_fault
from ._speech_score import NORMS, load_cohort, load_models, score_trials
from ._speech_train import adapt_speakers, model_name_fault, model_path, sample_frames, train_ubm
from ._text_tables import read_scores, read_spk2utt, read_trials, write_scores


def _ubm(a: argparse.Namespace, progress: Progress) -> None:
    table = FeatureTable(a.feats)
    X = sample_frames(table, a.frames, a.seed, progress)
    ubm = train_ubm(X, a.k, init=a.init, reg_covar=a.reg_covar, max_iter=a.max_iter, seed=a.seed, report=progress)
    save(ubm, a.output)
    progress.done(f"{ubm.Cls} components on {len(X):,} frames of {X.shape[1]} values, saved to {a.output}")


def _adapt(a: argparse.Namespace, progress: Progress) -> None:
    if os.path.exists(a.output) and not os.path.isdir(a.output):
        raise ValueError(f"{a.output}: not a directory (the models go into one)")
    ubm = load(a.ubm)
    spk2utt = read_spk2utt(a.per_speaker, speaker_fault=model_name_fault) if a.per_speaker else None
    models = adapt_speakers(ubm, FeatureTable(a.feats), spk2utt, spk2utt_name=a.per_speaker or "",
                            relevance=a.relevance, params=a.params, report=progress)
    n = 0
    with _staged(a.output) as stage:
        for spk, model in models:
            save(model, model_path(stage, spk))
            n += 1
    progress.done(f"{n} models saved to {a.output}")


@contextlib.contextmanager
def _staged(directory: str) -> Iterator[str]:
    """A directory to write the models into, whose files reach ``directory``
    only when the block ends without an error, so that a step that fails
    part way (a damaged utterance of the tenth speaker) leaves no models of
    the first nine to be mistaken for a finished set.  A new directory is
    staged beside it and renamed into place; into an existing one the files
    are moved, and what it already holds under other names stays."""
    existed = os.path.isdir(directory)
    if existed:
        stage = tempfile.mkdtemp(prefix=".adapt-", dir=directory)  # the same file system, for the moves
    else:
        parent = os.path.dirname(os.path.abspath(directory))
        os.makedirs(parent, exist_ok=True)
        stage = tempfile.mkdtemp(prefix=f".{os.path.basename(os.path.abspath(directory))}-", dir=parent)
        # mkdtemp's directory is its owner's alone; the models' directory
        # gets the mode that os.makedirs would have given it.
        mask = os.umask(0)
        os.umask(mask)
        os.chmod(stage, 0o777 & ~mask)
    try:
        yield stage
        if existed:
            for name in os.listdir(stage):
                os.replace(os.path.join(stage, name), os.path.join(directory, name))
            os.rmdir(stage)
        else:
            os.rename(stage, directory)
    except BaseException:
        shutil.rmtree(stage, ignore_errors=True)
        raise


def _score(a: argparse.Namespace, progress: Progress) -> None:
    if a.norm in ("t", "s") and not a.cohort_models:
        raise ValueError(f"--norm {a.norm} needs --cohort-models (a directory of models)")
    if a.norm in ("z", "s") and not a.cohort_feats:
        raise ValueError(f"--norm {a.norm} needs --cohort-feats (a feature table)")
    ubm = load(a.ubm)
    trials = read_trials(a.trials)
    first_line: dict[str, int] = {}
    for t in trials:
        first_line.setdefault(t.model, t.line)
    top = a.top or None
    models = load_models(a.models, first_line, a.trials, ubm, top)
    rows = score_trials(
        ubm, models, trials, FeatureTable(a.feats), trials_name=a.trials, top=top, norm=a.norm,
        cohort_models=load_cohort(a.cohort_models, ubm, top) if a.cohort_models else None,
        cohort_table=FeatureTable(a.cohort_feats) if a.cohort_feats else None, report=progress,
    )
    write_scores(a.output, rows)
    progress.done(f"{len(rows)} trials scored to {a.output}")


def _eer(a: argparse.Namespace, progress: Progress) -> None:
    scores = read_scores(a.scores)
    target: list[float] = []
    nontarget: list[float] = []
    for t in read_trials(a.trials, need_key=True):
        if (t.model, t.utt) not in scores:
            raise ValueError(f"{a.trials}, line {t.line}: no score for {t.model} {t.utt} in {a.scores}")
        (target if t.target else nontarget).append(scores[t.model, t.utt])
    rates = error_rates(np.array(target), np.array(nontarget), a.p_target, a.c_miss, a.c_fa)
    print(f"EER {100 * rates.eer:.2f} %  minDCF(p_target={a.p_target:g}) {rates.min_dcf:.4f}  "
          f"({len(target)} target, {len(nontarget)} nontarget trials)")
    if a.det:
        try:
            det_plot(rates, a.det, title=os.path.basename(a.scores))
        except ImportError as e:
            raise ImportError("--det draws with matplotlib, which is not installed: pip install matplotlib") from e
        print(f"DET curve: {a.det}")


def _count(least: int, most: int | None = None) -> Callable[[str], int]:
    """An argparse type: a whole number of at least ``least`` (and at most
    ``most``)."""

    def parse(text: str) -> int:
        try:
            n = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
        if n < least:
            raise argparse.ArgumentTypeError(f"must be at least {least}, got {n}")
        if most is not None and n > most:
            raise argparse.ArgumentTypeError(f"must be at most {most}, got {n}")
        return n

    return parse


def _real(fault: Callable[[float], str | None]) -> Callable[[str], float]:
    """An argparse type: a number that ``fault`` finds nothing wrong with
    (it words what is)."""

    def parse(text: str) -> float:
        try:
            v = float(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
        why = fault(v)
        if why:
            raise argparse.ArgumentTypeError(why)
        return v

    return parse


def _word(fault: Callable[[str], str | None]) -> Callable[[str], str]:
    """An argparse type: a string that ``fault`` finds nothing wrong with."""

    def parse(text: str) -> str:
        why = fault(text)
        if why:
            raise argparse.ArgumentTypeError(why)
        return text

    return parse


def parser() -> argparse.ArgumentParser:
    summary, steps = __doc__.split("\n\n")[:2]
    # Named as it was run: the console script, or the module.
    prog = "vqgauss" if os.path.basename(sys.argv[0]) == "vqgauss" else "python -m vqgauss_tools"
    p = argparse.ArgumentParser(prog=prog, description=summary.replace("``", ""),
                                epilog=steps, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("-q", "--quiet", action="store_true", help="no progress on standard error")
    sub = p.add_subparsers(dest="command", required=True)

    u = sub.add_parser("ubm", help="train a background model on a frame subsample")
    u.add_argument("feats", help="feature table")
    u.add_argument("-k", type=_count(1), required=True, help="components")
    u.add_argument("-o", "--output", required=True, help="model file (.npz)")
    u.add_argument("--frames", type=_count(1), default=500_000,
                   help="frames drawn at random from the table to train on (default 500000)")
    u.add_argument("--init", choices=("lbg", "kmeans++", "random"), default="lbg",
                   help="the start, as GaussianMixture's (default lbg; kmeans++ needs scikit-learn)")
    u.add_argument("--reg-covar", type=_real(non_negative_fault), default=1e-6, help="variance floor (default 1e-6)")
    u.add_argument("--max-iter", type=_count(1), default=100, help="EM iterations at most (default 100)")
    # The random starts draw from NumPy's RandomState, whose seeds end at 2**32 - 1.
    u.add_argument("--seed", type=_count(0, 2**32 - 1), default=0, help="seed of the subsample and of random starts")

    d = sub.add_parser("adapt", help="MAP-adapt one model per speaker")
    d.add_argument("ubm", help="background model (.npz)")
    d.add_argument("feats", help="feature table")
    d.add_argument("--per-speaker", metavar="SPK2UTT",
                   help="speaker -> utterances; without it, one model per utterance")
    d.add_argument("-o", "--output", required=True, help="directory of models, one SPEAKER.npz each")
    d.add_argument("--relevance", type=_real(non_negative_fault), default=16.0, help="relevance factor (default 16)")
    d.add_argument("--params", type=_word(params_fault), default="m", help="what to adapt: any of w, m, v (default m)")

    s = sub.add_parser("score", help="score trials: mean log-likelihood ratio per trial")
    s.add_argument("ubm", help="background model (.npz)")
    s.add_argument("models", help="directory of speaker models")
    s.add_argument("trials", help="trials: model utterance [target|nontarget] per line")
    s.add_argument("feats", help="feature table of the test utterances")
    s.add_argument("-o", "--output", required=True, help="scores: model utterance score per line")
    s.add_argument("--top", type=_count(0), default=5, help="UBM components scored per frame (default 5; 0: all)")
    s.add_argument("--norm", choices=NORMS, help="score normalisation: z, t or s")
    s.add_argument("--cohort-models", help="directory of cohort models (T- and S-norm)")
    s.add_argument("--cohort-feats", help="feature table of cohort utterances (Z- and S-norm)")

    e = sub.add_parser("eer", help="equal error rate and minimum detection cost")
    e.add_argument("scores", help="scores from the score step")
    e.add_argument("trials", help="trials with their keys (target or nontarget)")
    e.add_argument("--p-target", type=_real(prior_fault), default=0.01,
                   help="prior of a target trial for minDCF, strictly between 0 and 1 (default 0.01)")
    e.add_argument("--c-miss", type=_real(cost_fault), default=1.0, help="cost of a miss, above 0 (default 1)")
    e.add_argument("--c-fa", type=_real(cost_fault), default=1.0, help="cost of a false alarm, above 0 (default 1)")
    e.add_argument("--det", metavar="PNG", help="draw the DET curve (needs matplotlib)")
    return p


STEPS = {"ubm": _ubm, "adapt": _adapt, "score": _score, "eer": _eer}


def main(argv: list[str] | None = None) -> int:
    a = parser().parse_args(argv)
    progress = Progress(a.command, enabled=not a.quiet)
    try:
        STEPS[a.command](a, progress)
    except (ValueError, TypeError, OSError, ImportError) as e:
        print(f"\n{a.command}: error: {e}" if progress.tty and not a.quiet else f"{a.command}: error: {e}",
              file=sys.stderr)
        return 1
    return 0
