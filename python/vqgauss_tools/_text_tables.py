"""The plain-text lists of the speech pipeline, in Kaldi's layouts: one
record a line, fields separated by white space, blank lines skipped.

- spk2utt: ``speaker utt1 utt2 ...``
- trials:  ``model utterance [target|nontarget]``
- scores:  ``model utterance score``

A line that does not fit is named by file and line number.
"""

from __future__ import annotations

import math
from typing import Callable, Iterator, NamedTuple


class Trial(NamedTuple):
    model: str
    utt: str
    target: bool | None  # None: the trials list gives no key
    line: int


def text_lines(path: str) -> Iterator[tuple[int, str]]:
    """(line number, text) of a UTF-8 file.  Each line is decoded on its
    own so that a byte that is not UTF-8 is named by its line, not by an
    offset into whatever block the reader happened to decode."""
    with open(path, "rb") as f:
        for number, raw in enumerate(f, 1):
            try:
                yield number, raw.decode("utf-8")
            except UnicodeDecodeError as e:
                raise ValueError(f"{path}, line {number}: not UTF-8 text (byte {raw[e.start]:#04x} at column "
                                 f"{e.start + 1})") from None


def _lines(path: str) -> Iterator[tuple[int, list[str]]]:
    for number, text in text_lines(path):
        fields = text.split()
        if fields:
            yield number, fields


def read_spk2utt(path: str, speaker_fault: Callable[[str], str | None] | None = None) -> dict[str, list[str]]:
    """speaker -> utterances, in the file's order; an utterance belongs to
    one speaker.  ``speaker_fault`` words what is wrong with a speaker's
    name, if anything (one that cannot name a model file, say)."""
    out: dict[str, list[str]] = {}
    owner: dict[str, str] = {}
    for number, fields in _lines(path):
        spk, utts = fields[0], fields[1:]
        why = speaker_fault(spk) if speaker_fault else None
        if why:
            raise ValueError(f"{path}, line {number}: speaker {spk!r} {why}")
        if not utts:
            raise ValueError(f"{path}, line {number}: speaker {spk!r} has no utterances")
        if spk in out:
            raise ValueError(f"{path}, line {number}: speaker {spk!r} listed twice")
        for utt in utts:
            if utt in owner:
                raise ValueError(f"{path}, line {number}: utterance {utt!r} already belongs to {owner[utt]!r}")
            owner[utt] = spk
        out[spk] = utts
    if not out:
        raise ValueError(f"{path}: no speakers")
    return out


def read_trials(path: str, need_key: bool = False) -> list[Trial]:
    trials = []
    keyed: dict[tuple[str, str], tuple[bool, int]] = {}
    for number, fields in _lines(path):
        if len(fields) not in (2, 3):
            raise ValueError(f"{path}, line {number}: a trial is 'model utterance [target|nontarget]', "
                             f"got {len(fields)} fields")
        target = None
        if len(fields) == 3:
            if fields[2] not in ("target", "nontarget"):
                raise ValueError(f"{path}, line {number}: the key must be 'target' or 'nontarget', got {fields[2]!r}")
            target = fields[2] == "target"
        elif need_key:
            raise ValueError(f"{path}, line {number}: no key ('target' or 'nontarget') in the third field")
        # A pair keyed both ways would count in both error rates.
        if target is not None:
            other = keyed.setdefault((fields[0], fields[1]), (target, number))
            if other[0] != target:
                raise ValueError(f"{path}, line {number}: the trial {fields[0]} {fields[1]} is keyed "
                                 f"{fields[2]!r} here and the other way on line {other[1]}")
        trials.append(Trial(fields[0], fields[1], target, number))
    if not trials:
        raise ValueError(f"{path}: no trials")
    return trials


def read_scores(path: str) -> dict[tuple[str, str], float]:
    out: dict[tuple[str, str], float] = {}
    lines: dict[tuple[str, str], int] = {}
    for number, fields in _lines(path):
        if len(fields) != 3:
            raise ValueError(f"{path}, line {number}: a score line is 'model utterance score', "
                             f"got {len(fields)} fields")
        try:
            value = float(fields[2])
        except ValueError:
            raise ValueError(f"{path}, line {number}: the score {fields[2]!r} is not a number") from None
        if not math.isfinite(value):
            raise ValueError(f"{path}, line {number}: the score is {value}")
        # Two different scores for one trial leave no score to take; the
        # same score twice (files joined twice) is the same trial.
        pair = (fields[0], fields[1])
        if pair in out and out[pair] != value:
            raise ValueError(f"{path}, line {number}: the trial {pair[0]} {pair[1]} is scored {value!r} here and "
                             f"{out[pair]!r} on line {lines[pair]}")
        lines.setdefault(pair, number)
        out[pair] = value
    return out


def write_scores(path: str, rows: list[tuple[str, str, float]]) -> None:
    with open(path, "w", encoding="utf-8") as f:
        for model, utt, score in rows:
            f.write(f"{model} {utt} {score!r}\n")
