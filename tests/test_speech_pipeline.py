"""The speech pipeline (python -m vqgauss_tools) on a small synthetic corpus:
the four steps end to end, the same scores from a Kaldi table as from .npy
files, normalised scores against their definition, the error rates against
a hand count, and bad input named by file, utterance and row."""

import os
import re
import stat
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import vqgauss_tools as vt
from vqgauss_tools._cli import main
from vqgauss_tools._feature_tables import FeatureTable
from vqgauss_tools._speech_eval import error_rates

D, PHONES = 6, 8


def write_corpus(root, rng):
    """Background, enrolment and test utterances of synthetic speakers (shared
    phone-like clusters, each shifted by the speaker's voice), as .npy files,
    with spk2utt and a keyed trials list."""
    phones = rng.normal(0, 3, (PHONES, D))
    voices = rng.normal(0, 0.6, (16, PHONES, D))

    def frames(s, n):
        which = rng.integers(0, PHONES, n)
        return (phones[which] + voices[s][which] + rng.normal(0, 1, (n, D))).astype(np.float32)

    for sub in ("train", "enrol", "test"):
        os.makedirs(root / sub)
    for s in range(8):
        np.save(root / "train" / f"bg{s}.npy", frames(s, 200))
    with open(root / "spk2utt", "w") as f:
        for s in range(8, 16):
            for u in range(2):
                np.save(root / "enrol" / f"s{s}-e{u}.npy", frames(s, 40))
            np.save(root / "test" / f"s{s}-t.npy", frames(s, 60))
            f.write(f"s{s} s{s}-e0 s{s}-e1\n")
    with open(root / "trials", "w") as f:
        for m in range(8, 16):
            for t in range(8, 16):
                f.write(f"s{m} s{t}-t {'target' if m == t else 'nontarget'}\n")


def run(*args):
    assert main(["-q", *map(str, args)]) == 0


def scores_of(path):
    return {(m, u): float(s) for m, u, s in (line.split() for line in Path(path).read_text().splitlines())}


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    root = tmp_path_factory.mktemp("corpus")
    write_corpus(root, np.random.default_rng(5))
    run("ubm", root / "train", "-k", 8, "-o", root / "ubm.npz", "--frames", 1000)
    run("adapt", root / "ubm.npz", root / "enrol", "--per-speaker", root / "spk2utt", "-o", root / "models")
    run("score", root / "ubm.npz", root / "models", root / "trials", root / "test", "-o", root / "scores")
    return root


def test_the_pipeline_end_to_end(corpus):
    ubm = vt.load(corpus / "ubm.npz")
    assert ubm.Cls == 8 and sorted(os.listdir(corpus / "models")) == sorted(f"s{s}.npz" for s in range(8, 16))
    # A model is the UBM adapted to the statistics of the speaker's utterances.
    enrol = [np.load(corpus / "enrol" / f"s9-e{u}.npy").astype(float) for u in range(2)]
    want = vt.map_adapt(ubm, vt.stats(ubm, enrol[0]) + vt.stats(ubm, enrol[1]))
    assert vt.load(corpus / "models" / "s9.npz").Mean == want.Mean
    # Scores come in the trials' order, each the mean top-5 ratio.
    lines = [line.split() for line in (corpus / "scores").read_text().splitlines()]
    assert [tuple(x[:2]) for x in lines] == [tuple(x.split()[:2]) for x in (corpus / "trials").read_text().splitlines()]
    test = np.load(corpus / "test" / "s12-t.npy").astype(float)
    assert scores_of(corpus / "scores")["s9", "s12-t"] == vt.llr(want, ubm, test, top=5).mean()
    # The eer step, as a user runs it.
    out = subprocess.run([sys.executable, "-m", "vqgauss_tools", "eer", corpus / "scores", corpus / "trials",
                          "--det", corpus / "det.png"], capture_output=True, text=True, check=True)
    eer = float(out.stdout.split()[1]) / 100
    assert eer < 0.25 and (corpus / "det.png").stat().st_size > 0
    # The console script runs the same steps.
    script = os.path.join(os.path.dirname(sys.executable), "vqgauss")
    again = subprocess.run([script, "eer", corpus / "scores", corpus / "trials"], capture_output=True, text=True,
                           check=True)
    assert again.stdout == out.stdout.replace("DET curve: " + str(corpus / "det.png") + "\n", "")


def test_the_ubm_subsample_is_seeded_and_uniform(tmp_path):
    from vqgauss_tools._speech_train import sample_frames

    for i in range(5):  # frame value = its position in the table
        np.save(tmp_path / f"u{i}.npy", np.arange(i * 200, (i + 1) * 200, dtype=float)[:, None])
    table = FeatureTable(str(tmp_path))
    a, b = sample_frames(table, 300, seed=1), sample_frames(table, 300, seed=1)
    assert np.array_equal(a, b) and len(np.unique(a)) == 300 and np.all(np.diff(a[:, 0]) > 0)
    assert 0.4 < (a[:, 0] >= 500).mean() < 0.6  # about half from the later half of the table
    assert np.array_equal(sample_frames(table, 5000, seed=1)[:, 0], np.arange(1000))
    # A limit far beyond the table reserves only what it reads (10^12 frames
    # reserved up front would not fit in memory).
    assert np.array_equal(sample_frames(table, 10**12, seed=1)[:, 0], np.arange(1000))


@pytest.mark.parametrize("norm", ["z", "t", "s"])
def test_normalised_scores(corpus, norm, tmp_path):
    cohort = tmp_path / "cohort"
    os.makedirs(cohort)
    for s in (8, 9, 10):
        os.link(corpus / "models" / f"s{s}.npz", cohort / f"c{s}.npz")
    out = tmp_path / "normed"
    run("score", corpus / "ubm.npz", corpus / "models", corpus / "trials", corpus / "test", "-o", out,
        "--norm", norm, "--cohort-models", cohort, "--cohort-feats", corpus / "train")
    raw, normed = scores_of(corpus / "scores"), scores_of(out)
    ubm = vt.load(corpus / "ubm.npz")
    test = np.load(corpus / "test" / "s12-t.npy").astype(float)
    cohort_scores = vt.llr([vt.load(cohort / f"c{s}.npz") for s in (8, 9, 10)], ubm, test, top=5).mean(1)
    t = (raw["s9", "s12-t"] - cohort_scores.mean()) / cohort_scores.std()
    model = vt.load(corpus / "models" / "s9.npz")
    z_scores = np.array([vt.llr(model, ubm, np.load(corpus / "train" / f"bg{i}.npy").astype(float), top=5).mean()
                         for i in range(8)])
    z = (raw["s9", "s12-t"] - z_scores.mean()) / z_scores.std()
    want = {"z": z, "t": t, "s": (z + t) / 2}[norm]
    assert normed["s9", "s12-t"] == pytest.approx(want, rel=1e-12)


def test_error_rates_by_hand():
    # Targets 0.2, 0.6, 0.9; nontargets 0.1, 0.3, 0.5, 0.7: between 0.2 and
    # 0.6 the miss rate stays 1/3 while false alarms fall from 1/2 to 1/4,
    # so the curves cross at 1/3; the least cost is 1/3 missed, 1/4 accepted.
    r = error_rates(np.array([0.2, 0.6, 0.9]), np.array([0.1, 0.3, 0.5, 0.7]), p_target=0.5)
    assert r.eer == pytest.approx(1 / 3)
    assert r.min_dcf == pytest.approx((1 / 3 + 1 / 4) / 2 / 0.5)
    assert error_rates(np.array([2.0, 3.0]), np.array([0.0, 1.0])).eer == 0
    # Ties between a target and a nontarget are one threshold, not two.
    assert error_rates(np.array([1.0]), np.array([1.0])).eer == pytest.approx(0.5)


@pytest.mark.parametrize(
    "kwargs, error, says",
    [
        ({"p_target": 0}, ValueError, r"^p_target must lie strictly between 0 and 1, got 0\.0$"),
        ({"p_target": 1.0}, ValueError, r"^p_target must lie strictly between 0 and 1, got 1\.0$"),
        ({"p_target": float("nan")}, ValueError, r"^p_target must lie strictly between 0 and 1, got nan$"),
        ({"p_target": "0.5"}, TypeError, r"^p_target must be a real number, got str$"),
        ({"c_miss": 0.0}, ValueError, r"^c_miss must be positive and finite, got 0\.0$"),
        ({"c_fa": -1}, ValueError, r"^c_fa must be positive and finite, got -1\.0$"),
        ({"c_fa": float("inf")}, ValueError, r"^c_fa must be positive and finite, got inf$"),
        ({"c_miss": 10**400}, ValueError, r"^c_miss must be positive and finite, got inf$"),
        ({"c_miss": True}, TypeError, r"^c_miss must be a real number, got bool$"),
        # Each in bounds, but their product rounds to 0: no cost to normalise by.
        ({"c_miss": 1e-300, "p_target": 1e-30}, ValueError, r"^c_miss \* p_target \(0\.0\) and"),
    ],
)
def test_error_rates_refuse_meaningless_costs(kwargs, error, says):
    with pytest.raises(error, match=says):
        error_rates(np.array([0.2, 0.6]), np.array([0.1, 0.3]), **kwargs)


@pytest.mark.parametrize(
    "option, says",
    [
        (["--p-target", "0"], r"argument --p-target: must lie strictly between 0 and 1, got 0\.0"),
        (["--p-target", "1"], r"argument --p-target: must lie strictly between 0 and 1, got 1\.0"),
        (["--p-target", "-0.5"], r"argument --p-target: must lie strictly between 0 and 1, got -0\.5"),
        (["--p-target", "nan"], r"argument --p-target: must lie strictly between 0 and 1, got nan"),
        (["--c-miss", "0"], r"argument --c-miss: must be positive and finite, got 0\.0"),
        (["--c-fa", "-2"], r"argument --c-fa: must be positive and finite, got -2\.0"),
        (["--c-fa", "inf"], r"argument --c-fa: must be positive and finite, got inf"),
        (["--c-miss", "one"], r"argument --c-miss: not a number: 'one'"),
    ],
)
def test_eer_refuses_bad_costs_as_bad_options(tmp_path, option, says, capsys):
    (tmp_path / "scores").write_text("a x 1.0\nb y 2.0\n")
    (tmp_path / "trials").write_text("a x target\nb y nontarget\n")
    with pytest.raises(SystemExit) as stopped:
        main(["-q", "eer", str(tmp_path / "scores"), str(tmp_path / "trials"), *option])
    assert stopped.value.code == 2
    out = capsys.readouterr()
    assert out.out == "" and re.search(says, out.err), out.err


@pytest.mark.parametrize(
    "step, option, says",
    [
        ("adapt", ["--relevance", "nan"], r"argument --relevance: must be finite and not negative, got nan"),
        ("adapt", ["--relevance", "-5"], r"argument --relevance: must be finite and not negative, got -5\.0"),
        ("adapt", ["--relevance", "many"], r"argument --relevance: not a number: 'many'"),
        ("adapt", ["--params", "xyz"], r"argument --params: must combine 'w', 'm' and 'v' \(each at most once\), "
                                       r"got 'xyz'"),
        ("adapt", ["--params", "mm"], r"argument --params: must combine .*, got 'mm'"),
        ("ubm", ["--seed", "-1"], r"argument --seed: must be at least 0, got -1"),
        ("ubm", ["--seed", str(2**32)], r"argument --seed: must be at most 4294967295, got 4294967296"),
        ("ubm", ["--reg-covar", "-0.5"], r"argument --reg-covar: must be finite and not negative, got -0\.5"),
    ],
)
def test_training_steps_refuse_bad_values_as_bad_options(tmp_path, step, option, says, capsys):
    # Refused before any file is read or written: the inputs need not exist.
    args = {"adapt": ["adapt", "ubm.npz", "feats", "-o", str(tmp_path / "models")],
            "ubm": ["ubm", "feats", "-k", "2", "-o", str(tmp_path / "ubm.npz")]}[step]
    with pytest.raises(SystemExit) as stopped:
        main(["-q", *args, *option])
    assert stopped.value.code == 2
    out = capsys.readouterr()
    assert out.out == "" and re.search(says, out.err), out.err
    assert os.listdir(tmp_path) == []


def test_eer_reports_the_cost_it_was_given(tmp_path, capsys):
    # The trials counted by hand above.  With a miss twice the cost of a
    # false alarm, rejecting only the lowest nontarget costs the least:
    # (2 * 0.5 * 0 + 1 * 0.5 * 3/4) / min(2 * 0.5, 1 * 0.5) = 0.75 (with the
    # costs swapped, 2/3; at the default prior, another figure again).
    scores = [0.2, 0.6, 0.9, 0.1, 0.3, 0.5, 0.7]
    (tmp_path / "scores").write_text("".join(f"m t{i} {s}\n" for i, s in enumerate(scores)))
    (tmp_path / "trials").write_text("".join(f"m t{i} {'target' if i < 3 else 'nontarget'}\n" for i in range(7)))
    run("eer", tmp_path / "scores", tmp_path / "trials", "--p-target", "0.5", "--c-miss", "2", "--c-fa", "1")
    assert "minDCF(p_target=0.5) 0.7500 " in capsys.readouterr().out


@pytest.mark.parametrize(
    "scores, trials, says",
    [("m a 1.0\nm b 2.0\nm a 1.5\n", "m a target\nm b nontarget\n",
      r"scores, line 3: the trial m a is scored 1\.5 here and 1\.0 on line 1$"),
     ("m a 1.0\nm b 2.0\n", "m a target\nm b nontarget\nm a nontarget\n",
      r"trials, line 3: the trial m a is keyed 'nontarget' here and the other way on line 1$")],
    ids=["two-scores", "keyed-both-ways"],
)
def test_eer_refuses_a_trial_it_cannot_count_once(tmp_path, scores, trials, says, capsys):
    (tmp_path / "scores").write_text(scores)
    (tmp_path / "trials").write_text(trials)
    assert main(["-q", "eer", str(tmp_path / "scores"), str(tmp_path / "trials")]) == 1
    assert re.search(says, capsys.readouterr().err.strip())
    # The same score twice (a file joined twice) is the same trial.
    (tmp_path / "scores").write_text("m a 1.0\nm b 2.0\nm a 1.0\n")
    (tmp_path / "trials").write_text("m a target\nm b nontarget\n")
    assert main(["-q", "eer", str(tmp_path / "scores"), str(tmp_path / "trials")]) == 0


@pytest.mark.parametrize("shape, says", [("dimensions", r"s8\.npz: a model of 3 dimensions, but the UBM has \d+$"),
                                          ("components", r"s8\.npz: a model of 1 component, but the UBM has \d+, "
                                                         r"and --top 5 scores")])
def test_score_names_the_file_of_a_model_unlike_the_ubm(corpus, tmp_path, shape, says, capsys):
    ubm = vt.load(corpus / "ubm.npz")
    d = 3 if shape == "dimensions" else len(ubm.Mean[0])
    (tmp_path / "models").mkdir()
    vt.save(vt.from_arrays([1.0], np.zeros((1, d)), np.ones((1, d))), tmp_path / "models" / "s8.npz")
    (tmp_path / "trials").write_text("s8 s8-t\n")
    assert main(["-q", "score", str(corpus / "ubm.npz"), str(tmp_path / "models"), str(tmp_path / "trials"),
                 str(corpus / "test"), "-o", str(tmp_path / "scores")]) == 1
    assert re.search(says, capsys.readouterr().err.strip())


def test_a_det_curve_without_an_extension_is_written_where_it_is_said(tmp_path, capsys):
    pytest.importorskip("matplotlib")
    (tmp_path / "scores").write_text("m a 1.0\nm b 2.0\nm c 0.5\n")
    (tmp_path / "trials").write_text("m a target\nm b nontarget\nm c target\n")
    run("eer", tmp_path / "scores", tmp_path / "trials", "--det", tmp_path / "curve")
    assert f"DET curve: {tmp_path / 'curve'}" in capsys.readouterr().out
    assert (tmp_path / "curve").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_kaldi_tables_give_the_same_scores(corpus, tmp_path):
    kaldiio = pytest.importorskip("kaldiio")
    ark, scp = tmp_path / "test.ark", tmp_path / "test.scp"
    with kaldiio.WriteHelper(f"ark,scp:{ark},{scp}") as w:
        for s in range(8, 16):
            w[f"s{s}-t"] = np.load(corpus / "test" / f"s{s}-t.npy")
    for table in (scp, f"ark:{ark}"):
        run("score", corpus / "ubm.npz", corpus / "models", corpus / "trials", table, "-o", tmp_path / "k")
        assert scores_of(tmp_path / "k") == scores_of(corpus / "scores")
    # A ragged text matrix is named by the table, the utterance before it and the row.
    (tmp_path / "ragged.ark").write_text("s8-t  [\n 1 2 3\n 4 5 6 ]\ns9-t  [\n 1 2 3\n 4 5 ]\n")
    with pytest.raises(ValueError, match=r"ragged.ark: cannot read the utterance after 's8-t': .* at row 2"):
        list(FeatureTable(f"ark:{tmp_path / 'ragged.ark'}").items())


def kaldi_pair(tmp_path):
    """t.ark with spk0-t and spk1-t, and the lines of its t.scp."""
    kaldiio = pytest.importorskip("kaldiio")
    with kaldiio.WriteHelper(f"ark,scp:{tmp_path / 't.ark'},{tmp_path / 't.scp'}") as w:
        w["spk0-t"] = np.ones((4, 2))
        w["spk1-t"] = np.zeros((4, 2))
    return (tmp_path / "t.scp").read_text().splitlines()


def damaged_table(tmp_path, kind):
    """A feature table damaged in one way, and what the refusal says."""
    if kind.startswith("scp"):
        spk0, spk1 = kaldi_pair(tmp_path)
        lines, says = {
            # spk0-t a second time, at spk1-t's frames
            "scp-twice": ([spk0, spk1, "spk0-t " + spk1.split()[1]],
                          r"d.scp, line 3: utterance 'spk0-t' appears twice \(first on line 1\)"),
            "scp-one-field": ([spk0, "", "justonefield"],
                              r"d.scp, line 3: an scp line is 'utterance where', got only 'justonefield'"),
            "scp-not-utf8": ([spk0, "sp\udcffk1 x.ark:7"], r"d.scp, line 2: not UTF-8 text \(byte 0xff at column 3\)"),
        }[kind]
        path = tmp_path / "d.scp"
        path.write_bytes("".join(line + "\n" for line in lines).encode("utf-8", "surrogateescape"))
        return path, says
    good = tmp_path / "good.npz"
    np.savez(good, a=np.ones((4, 2)), b=np.zeros((4, 2)))
    np.save(tmp_path / "one.npy", np.ones((4, 2)))
    np.savez_compressed(tmp_path / "packed.npz", a=np.random.default_rng(0).normal(size=(300, 2)))
    packed = bytearray((tmp_path / "packed.npz").read_bytes())
    packed[200:240] = b"x" * 40  # inside member a's deflated data
    content, name, says = {
        "npz-empty": (b"", "d.npz", r"d.npz: not an .npz archive \(an empty file\)$"),
        "npz-truncated": (good.read_bytes()[:200], "d.npz", r"d.npz: not an .npz archive \(a truncated or damaged"),
        "npz-pk-garbage": (b"PK\x03\x04" + b"\x00" * 40, "d.npz", r"d.npz: not an .npz archive \(a truncated or"),
        "npz-an-npy": ((tmp_path / "one.npy").read_bytes(), "d.npz", r"d.npz: not an .npz archive \(not a zip file\)$"),
        "npz-damaged-member": (bytes(packed), "d.npz", r"d.npz: utterance 'a': not a matrix of numbers \(.+\)$"),
        # A binary float matrix whose header lacks the size's marker byte.
        "ark-garbage": (b"spk0-t \x00BFM \x05\x00\x00\x00\x00", "d.ark",
                        r"d.ark: cannot read the first utterance: not in Kaldi's archive format$"),
    }[kind]
    if kind.startswith("ark"):
        pytest.importorskip("kaldiio")
    (tmp_path / name).write_bytes(content)
    return tmp_path / name, says


@pytest.mark.parametrize("kind", ["scp-twice", "scp-one-field", "scp-not-utf8", "npz-empty", "npz-truncated",
                                  "npz-pk-garbage", "npz-an-npy", "npz-damaged-member", "ark-garbage"])
def test_damaged_tables_are_named(tmp_path, kind, capsys):
    table, says = damaged_table(tmp_path, kind)
    assert main(["-q", "ubm", str(table), "-k", "1", "-o", str(tmp_path / "u.npz")]) == 1
    err = capsys.readouterr().err
    assert err.startswith("ubm: error: ") and len(err.splitlines()) == 1
    assert re.search(says, err), err
    assert not (tmp_path / "u.npz").exists()


def bad_table(tmp_path, kind):
    """A test table with one fault in utterance s12-t, and what the message says."""
    good = {f"s{s}-t": np.random.default_rng(s).normal(size=(60, D)) for s in range(8, 16)}
    if kind == "nan":
        good["s12-t"][17, 3] = np.nan
        says = r"test.npz: utterance 's12-t', row 17: value 3 is nan"
    elif kind == "ragged":
        good["s12-t"] = good["s12-t"][:, :4]
        says = r"test.npz: utterance 's12-t': rows of 4 values, where the table's first utterance has 6"
    elif kind == "huge":  # finite, but its square overflows
        good["s12-t"][17, 3] = 1e200
        says = r"test.npz: utterance 's12-t': data set: vector 17 component 3 is 1e\+200"
    elif kind == "vector":
        good["s12-t"] = good["s12-t"][0]
        says = r"test.npz: utterance 's12-t': a feature matrix is frames x dimensions.*got 6"
    else:  # missing key
        del good["s12-t"]
        says = r"trials, line 5: utterance 's12-t' is not in .*test.npz"
    np.savez(tmp_path / "test.npz", **good)
    return tmp_path / "test.npz", says


@pytest.mark.parametrize("kind", ["nan", "huge", "ragged", "vector", "missing"])
def test_bad_input_is_named(corpus, tmp_path, kind, capsys):
    table, says = bad_table(tmp_path, kind)
    assert main(["-q", "score", str(corpus / "ubm.npz"), str(corpus / "models"), str(corpus / "trials"), str(table),
                 "-o", str(tmp_path / "out")]) == 1
    err = capsys.readouterr().err
    assert err.startswith("score: error: ") and len(err.splitlines()) == 1
    assert re.search(says, err), err


@pytest.mark.parametrize(
    "args, says",
    [
        (["adapt", "{c}/ubm.npz", "{c}/test", "--per-speaker", "{c}/spk2utt", "-o", "{t}/m"],
         r"spk2utt: speaker 's8' names utterance 's8-e0', which .*test does not hold"),
        (["score", "{c}/ubm.npz", "{t}", "{c}/trials", "{c}/test", "-o", "{t}/s"], r"names model 's8'"),
        (["score", "{c}/ubm.npz", "{c}/models", "{c}/trials", "{c}/test", "-o", "{t}/s", "--norm", "t"],
         "needs --cohort-models"),
        (["eer", "{c}/scores", "{c}/spk2utt"], r"spk2utt, line 1: the key must be 'target' or 'nontarget'"),
        (["ubm", "{c}/nowhere.npz", "-k", "2", "-o", "{t}/u"], "no such feature table"),
    ],
    ids=["utterance-missing", "model-missing", "cohort-missing", "not-trials", "no-table"],
)
def test_refusals_of_the_steps(corpus, tmp_path, args, says, capsys):
    assert main(["-q", *(a.format(c=corpus, t=tmp_path) for a in args)]) == 1
    assert re.search(says, capsys.readouterr().err)


@pytest.mark.parametrize(
    "trials, says",
    [(b"s8 s8-t target\ns9 s\xff9-t nontarget\n", r"trials, line 2: not UTF-8 text \(byte 0xff at column 5\)$"),
     (b"s8 s8-t\n\na/b s9-t\n", r"trials, line 3: 'a/b' cannot name a model file$")],
    ids=["not-utf8", "model-a-path"],
)
def test_score_names_the_trials_line(corpus, tmp_path, trials, says, capsys):
    (tmp_path / "trials").write_bytes(trials)
    assert main(["-q", "score", str(corpus / "ubm.npz"), str(corpus / "models"), str(tmp_path / "trials"),
                 str(corpus / "test"), "-o", str(tmp_path / "scores")]) == 1
    assert re.search(says, capsys.readouterr().err.strip())


@pytest.mark.parametrize(
    "feats, spk2utt, says",
    [("empty", None, r"empty: no utterances$"), ("enrol", "\n  \n", r"spk2utt: no speakers$")],
    ids=["no-utterances", "no-speakers"],
)
def test_adapt_refuses_to_adapt_nothing(corpus, tmp_path, feats, spk2utt, says, capsys):
    (tmp_path / "empty").mkdir()
    args = ["adapt", corpus / "ubm.npz", corpus / feats if feats == "enrol" else tmp_path / feats,
            "-o", tmp_path / "models"]
    if spk2utt is not None:
        (tmp_path / "spk2utt").write_text(spk2utt)
        args += ["--per-speaker", tmp_path / "spk2utt"]
    assert main(["-q", *map(str, args)]) == 1
    assert re.search(says, capsys.readouterr().err.strip())


def enrol_with_a_fault(corpus, tmp_path):
    """The enrolment table with a nan in s9-e1, the last utterance read
    (so every other speaker's model is made before the fault is met)."""
    enrol = tmp_path / "enrol"
    enrol.mkdir()
    for f in os.listdir(corpus / "enrol"):
        os.link(corpus / "enrol" / f, enrol / f)
    os.unlink(enrol / "s9-e1.npy")
    np.save(enrol / "s9-e1.npy", np.full((40, D), np.nan))
    return enrol


@pytest.mark.parametrize("existing", [False, True], ids=["new-directory", "existing-directory"])
@pytest.mark.parametrize(
    "fault, says",
    [("frames", r"enrol: utterance 's9-e1', row 0: value 0 is nan"),
     ("speaker", r"spk2utt, line 9: speaker 'a/b' cannot name a model file$"),
     # Found before the table's frames are read: the nan of s9-e1 is not reached.
     ("utterance", r"spk2utt: speaker 's16' names utterance 'nowhere', which .*enrol does not hold")],
    ids=["frames", "speaker", "utterance"],
)
def test_a_failed_adapt_leaves_its_output_as_it_was(corpus, tmp_path, existing, fault, says, capsys):
    enrol = enrol_with_a_fault(corpus, tmp_path)
    spk2utt = (corpus / "spk2utt").read_text()
    if fault == "speaker":
        spk2utt += "a/b s9-e0\n"
    elif fault == "utterance":
        spk2utt += "s16 nowhere\n"
    (tmp_path / "spk2utt").write_text(spk2utt)
    models = tmp_path / "out" / "models"
    if existing:
        models.mkdir(parents=True)
        (models / "s8.npz").write_text("an earlier run's")
    assert main(["-q", "adapt", str(corpus / "ubm.npz"), str(enrol), "--per-speaker", str(tmp_path / "spk2utt"),
                 "-o", str(models)]) == 1
    assert re.search(says, capsys.readouterr().err.strip())
    if existing:
        assert os.listdir(models) == ["s8.npz"] and (models / "s8.npz").read_text() == "an earlier run's"
    else:
        assert not (tmp_path / "out").exists() or os.listdir(tmp_path / "out") == []


def test_adapt_into_an_existing_directory_adds_its_models(corpus, tmp_path):
    models = tmp_path / "models"
    models.mkdir()
    (models / "s8.npz").write_text("an earlier run's")
    (models / "other.npz").write_text("not this run's")
    run("adapt", corpus / "ubm.npz", corpus / "enrol", "--per-speaker", corpus / "spk2utt", "-o", models)
    assert sorted(os.listdir(models)) == sorted(["other.npz"] + [f"s{s}.npz" for s in range(8, 16)])
    assert (models / "other.npz").read_text() == "not this run's"
    assert vt.load(models / "s8.npz").Mean == vt.load(corpus / "models" / "s8.npz").Mean
    # A new directory gets the mode of any other the user makes.
    mask = os.umask(0)
    os.umask(mask)
    assert stat.S_IMODE(os.stat(corpus / "models").st_mode) == 0o777 & ~mask


def test_adapt_refuses_an_output_that_is_a_file(corpus, tmp_path, capsys):
    (tmp_path / "models").write_text("a file")
    assert main(["-q", "adapt", str(corpus / "ubm.npz"), str(corpus / "enrol"), "-o", str(tmp_path / "models")]) == 1
    assert re.search(r"models: not a directory", capsys.readouterr().err)
    assert (tmp_path / "models").read_text() == "a file"


def test_without_the_extras_npy_tables_work_and_kaldi_ones_name_the_extra(corpus, tmp_path):
    # kaldiio and scikit-learn hidden: the steps on .npy files need neither.
    code = f"""
import sys
class Hidden:
    def find_spec(self, name, path=None, target=None):
        if name.split(".")[0] in ("kaldiio", "sklearn"):
            raise ModuleNotFoundError(name, name=name)
sys.meta_path.insert(0, Hidden())
from vqgauss_tools._cli import main
from vqgauss_tools._feature_tables import FeatureTable
assert main(["-q", "ubm", {str(corpus / "train")!r}, "-k", "4", "-o", {str(tmp_path / "u.npz")!r}]) == 0
main(["-q", "ubm", {str(tmp_path / "feats.scp")!r}, "-k", "4", "-o", {str(tmp_path / "v.npz")!r}])
"""
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr.strip() == (f"ubm: error: the Kaldi feature table {tmp_path / 'feats.scp'} needs kaldiio 2.18 "
                                   "or later (the 'speech' extra): pip install 'vqgauss[speech]'")
