"""The refusals of the companion, vqgauss_tools, and of its estimators, in
one table: each call raises the exception named beside it, with a message
that says what is wrong in under 300 characters (never a data set or a
model printed whole), and prints nothing.  Rows sit beside the limits they
guard where a check could be too eager or too lax (a C int, a double's
range, the thread cap).

Refusals that must show more than that stand with what they guard: model
files, refused in bounded memory without unpickling (test_model_io.py);
weights that must come back unchanged and statistics no data could give
(test_weights_and_stats.py); a first partial_fit batch that must leave no
model behind (test_estimators.py); Dask chunks (test_dask_chunks.py); the
core module's own refusals (test_module_refusals.py); and the command
line's (test_speech_pipeline.py).
"""

import functools
import math

import numpy as np
import pytest
from sklearn.datasets import load_wine

import vqgauss_tools as vt
from conftest import random_start, small_model, standardised
from vqgauss_tools.estimators import GaussianMixture, VectorQuantizer

WINE = load_wine().data
WINE_STD = standardised(WINE)
# A small mixture of other data than the rest, for calls that need two
# things that disagree.
X4 = WINE_STD[:40]
M3 = random_start(X4, 3, seed=0)
# A background model (UBM) of 16 components in 6 dimensions, and frames.
FRAMES = np.random.default_rng(7).normal(0.0, 3.0, (400, 6))
UBM = random_start(FRAMES, 16, seed=1)


def model_with(**fields):
    m = small_model()
    for k, v in fields.items():
        setattr(m, k, v)
    return m


@functools.cache
def wine_quantizer():
    return VectorQuantizer(3).fit(WINE)


@functools.cache
def wine_mixture():
    return GaussianMixture(2, random_state=3).fit(WINE_STD)


def with_overflow(X):
    """X with one value whose square overflows."""
    X = X.copy()
    X[4, 2] = 1e200
    return X


X2 = [[0.0, 0.0], [1.0, 1.0], [4.0, 1.0]]

BAD_CALLS = [
    ("not a model", lambda: vt.score_samples([[1.0]], X2), TypeError, "RModelStage"),
    ("no components", lambda: vt.score_samples(model_with(Cls=0), X2), ValueError, "Cls must be at least 1"),
    ("too few rows", lambda: vt.predict_proba(model_with(Cls=3), X2), ValueError, "fewer than Cls"),
    ("other dimension", lambda: vt.score_samples(small_model(), [[1.0, 2.0, 3.0]]), ValueError,
     "but the data have dimension 3"),
    ("zero deviation", lambda: vt.score_samples(model_with(Var=[[1.0, 0.0], [1.0, 1.0]]), X2), ValueError,
     r"^model: Var row 0 component 1 is 0: a deviation must be positive and finite$"),
    ("NaN weight", lambda: vt.predict(model_with(lnGaussPrb=[math.nan, 0.0]), X2), ValueError, "lnGaussPrb"),
    ("infinite lnVar", lambda: vt.em(X2, model_with(lnVar=[[0.0, math.inf], [0.0, 0.0]])), ValueError, "lnVar"),
    # Finite, but the log of no double: the same rule as vqgauss's Likelihood.
    ("lnVar of no deviation", lambda: vt.score_samples(model_with(lnVar=[[0.0, -1e308], [0.0, 0.0]]), X2),
     ValueError, r"^model: lnVar row 0 component 1 is -1e\+308, not the log of a positive finite deviation"),
    # vqgauss reads the first D entries of longer rows; the companion refuses them.
    ("codebook of longer vectors", lambda: vt.assign(model_with(Mean=[[0.0] * 3, [1.0] * 3]), X2), ValueError,
     r"^model: row 0 of Mean has 3 components, but the data have dimension 2$"),
    ("NaN data", lambda: vt.score_samples(small_model(), [[0.0, math.nan]]), ValueError, "not finite"),
    ("empty vectors", lambda: vt.score_samples(small_model(), [[], []]), ValueError, "dimension 0"),
    ("codebook", lambda: vt.assign(model_with(Mean=[[0.0]]), X2), ValueError, "fewer than Cls|components"),
    ("huge centre", lambda: vt.assign(model_with(Mean=[[1e300, 0.0], [0.0, 0.0]]), X2), ValueError, "magnitude"),
    ("too far", lambda: vt.score_samples(vt.from_arrays([1.0], [[0.0]], [[1e-200]]), [[1e150]]), ValueError, "too far"),
    ("em on no data", lambda: vt.em([], small_model()), ValueError, "empty"),
    ("em stop", lambda: vt.em(X2, small_model(), stop="sklearn"), ValueError, "stop"),
    ("em max_iter", lambda: vt.em(X2, small_model(), max_iter=0), ValueError, "max_iter"),
    ("em max_iter type", lambda: vt.em(X2, small_model(), max_iter=2.5), TypeError, "max_iter"),
    ("em tol", lambda: vt.em(X2, small_model(), tol=math.nan), ValueError, "tol"),
    ("em callback", lambda: vt.em(X2, small_model(), callback=3), TypeError, "callback"),
    ("seed", lambda: vt.seed(-1), ValueError, "seed"),
    ("threads", lambda: vt.set_num_threads(0), ValueError, "threads"),
    ("to_arrays ragged", lambda: vt.to_arrays(model_with(Mean=[[0.0, 0.0], [1.0]])), ValueError, "differ"),
    ("from_arrays weight", lambda: vt.from_arrays([0.0, 1.0], [[0.0], [1.0]], [[1.0], [1.0]]), ValueError, "weights"),
    ("from_arrays shape", lambda: vt.from_arrays([1.0], [[0.0, 1.0]], [[1.0]]), ValueError, "shape"),
    ("from_arrays ragged", lambda: vt.from_arrays([1.0, 1.0], [[0.0, 1.0], [1.0]], [[1.0]]), ValueError, "2-D"),
    ("from_arrays text", lambda: vt.from_arrays(["a"], [[0.0]], [[1.0]]), TypeError, "real numbers"),
]


# A data set whose printed form would run to megabytes: no message may show it.
BIG = [[float((7 * i + k) % 13) for k in range(39)] for i in range(2000)]
BIG_MODEL = vt.from_arrays([0.5, 0.5], [[1.0] * 39, [5.0] * 39], [[2.0] * 39, [3.0] * 39])

BAD_CALLS += [
    ("em max_iter beyond a C int", lambda: vt.em(BIG, BIG_MODEL, max_iter=2**31), ValueError,
     r"^max_iter must be between 1 and 2147483647, got 2147483648$"),
    ("em tol beyond a double", lambda: vt.em(X2, small_model(), tol=10**400), ValueError,
     r"^tol must be finite and not negative, got an int too large for a float$"),
    ("em stop as an array", lambda: vt.em(X2, small_model(), stop=np.array([1, 2])), ValueError,
     r"^stop must be 'mean' or 'em_alg', got ndarray$"),
    ("em sums as an array", lambda: vt.em(X2, small_model(), sums=np.array([1, 2])), ValueError, r"^sums must be"),
    ("threads beyond a C int", lambda: vt.set_num_threads(2**31), ValueError,
     r"^the number of threads must be at most"),
    ("to_arrays log-weight 1000", lambda: vt.to_arrays(model_with(lnGaussPrb=[1000.0, 0.0])), ValueError,
     r"^model: lnGaussPrb\[0\] = 1000.0 is the log of no weight"),
    ("to_arrays NaN log-weight", lambda: vt.to_arrays(model_with(lnGaussPrb=[0.0, math.nan])), ValueError,
     r"lnGaussPrb\[1\] = nan"),
    ("mixture max_iter beyond a C int", lambda: GaussianMixture(2, max_iter=2**31).fit(BIG), ValueError,
     r"^max_iter must be between"),
    ("mixture tol beyond a double", lambda: GaussianMixture(2, tol=10**400).fit(BIG), ValueError, r"^tol must be"),
    ("mixture init as an array", lambda: GaussianMixture(2, init=np.zeros(3)).fit(BIG), ValueError,
     r"^init must be 'lbg' or 'random' or 'kmeans\+\+', got ndarray"),
    ("quantiser init as an array", lambda: VectorQuantizer(2, init=np.zeros(3)).fit(BIG), ValueError, r"^init must be"),
    ("mixture n_components as text", lambda: GaussianMixture("2").fit(BIG), TypeError, r"^n_components must be"),
]

CAP = vt.max_threads()
OVERFLOW = r"vector 4 component 2 is 1e\+200, beyond the largest magnitude"

BAD_CALLS += [
    ("em sums", lambda: vt.em(X2, small_model(), sums="pairwise"), ValueError, "sums must be 'ordered' or 'blocked'"),
    ("threads beyond the cap", lambda: vt.set_num_threads(CAP + 1), ValueError,
     rf"^the number of threads must be at most {CAP} \(4 per core"),
    ("threads a million", lambda: vt.set_num_threads(10**6), ValueError, rf"at most {CAP} \(4 per core"),
    ("threads beyond a long", lambda: vt.set_num_threads(2**80), ValueError, rf"at most {CAP} \(4 per core"),
    # files that are no file
    ("load a float", lambda: vt.load(3.5), TypeError, "file must be a path or a binary file object"),
    ("load None", lambda: vt.load(None), TypeError, "file must be a path or a binary file object"),
    ("save to an int", lambda: vt.save(small_model(), 3), TypeError, "file must be a path or a binary file object"),
    ("load /dev/zero", lambda: vt.load("/dev/zero"), ValueError,
     "not a vqgauss model file: it starts with zero bytes"),
]

# The variance floor, sample weights, statistics and the M-step.
BAD_CALLS += [
    ("em reg_covar negative", lambda: vt.em(X4, M3, reg_covar=-1e-6), ValueError, "reg_covar"),
    ("em reg_covar NaN", lambda: vt.em(X4, M3, reg_covar=math.nan), ValueError, "reg_covar"),
    ("em reg_covar text", lambda: vt.em(X4, M3, reg_covar="1e-6"), TypeError, "reg_covar"),
    ("mixture reg_covar negative", lambda: GaussianMixture(2, reg_covar=-1.0).fit(X4), ValueError, "reg_covar"),
    ("em weights too few", lambda: vt.em(X4, M3, sample_weight=np.ones(39)), ValueError, "one weight per vector"),
    ("em weights negative", lambda: vt.em(X4, M3, sample_weight=-np.ones(40)), ValueError, "negative"),
    ("em weights all zero", lambda: vt.em(X4, M3, sample_weight=np.zeros(40)), ValueError, "all zero"),
    ("stats weights infinite", lambda: vt.stats(M3, X4, sample_weight=np.full(40, math.inf)), ValueError, "finite"),
    ("stats weights 2-D", lambda: vt.stats(M3, X4, sample_weight=np.ones((40, 1))), ValueError, "1-D"),
    ("stats weights text", lambda: vt.stats(M3, X4, sample_weight=["a"] * 40), TypeError, "real numbers"),
    ("stats not a model", lambda: vt.stats("model", X4), TypeError, "RModelStage"),
    ("m_step not stats", lambda: vt.m_step((1, 2)), TypeError, "Stats"),
    ("m_step reg_covar", lambda: vt.m_step(vt.stats(M3, X4), reg_covar=-1), ValueError, "reg_covar"),
    ("stats plus a number", lambda: vt.stats(M3, X4) + 1, TypeError, "unsupported"),
]

# MAP adaptation and log-likelihood ratios, of one model or many.
BAD_CALLS += [
    ("map_adapt params x", lambda: vt.map_adapt(UBM, FRAMES, params="x"), ValueError, "params"),
    ("map_adapt params empty", lambda: vt.map_adapt(UBM, FRAMES, params=""), ValueError, "params"),
    ("map_adapt params list", lambda: vt.map_adapt(UBM, FRAMES, params=["m"]), TypeError, "params"),
    ("map_adapt relevance negative", lambda: vt.map_adapt(UBM, FRAMES, relevance=-1), ValueError, "relevance"),
    ("map_adapt relevance None", lambda: vt.map_adapt(UBM, FRAMES, relevance=None), TypeError, "relevance"),
    ("map_adapt relevance beyond a double", lambda: vt.map_adapt(UBM, FRAMES, relevance=10**400), ValueError,
     "^relevance .*too large"),
    ("map_adapt stats of another model", lambda: vt.map_adapt(UBM, vt.stats(M3, X4)), ValueError, "UBM has"),
    ("map_adapt other dimension", lambda: vt.map_adapt(UBM, FRAMES[:, :3]), ValueError, "components"),
    ("llr top beyond a C int", lambda: vt.llr(UBM, UBM, FRAMES, top=2**31), ValueError,
     "^top must be between 1 and 2147483647"),
    ("llr top of another size", lambda: vt.llr(M3, UBM, FRAMES, top=2), ValueError,
     "same components|as many components"),
    ("llr top 0", lambda: vt.llr(UBM, UBM, FRAMES, top=0), ValueError, "top"),
    ("llr top 1.5", lambda: vt.llr(UBM, UBM, FRAMES, top=1.5), TypeError, "top"),
    ("llr ubm text", lambda: vt.llr(UBM, "ubm", FRAMES), TypeError, "ubm"),
    ("llr models: not a model", lambda: vt.llr([UBM, "speaker"], UBM, FRAMES[:71]), TypeError, r"models\[1\]"),
    ("llr models: top needs the same size",
     lambda: vt.llr([UBM, vt.from_arrays([1.0], np.zeros((1, 6)), np.ones((1, 6)))], UBM, FRAMES[:71], top=3),
     ValueError, r"models\[1\] has 1"),
    # As for one model: a top beyond the UBM's size is no exemption.
    ("llr models: top beyond the UBM needs the same size",
     lambda: vt.llr([UBM, vt.from_arrays([1.0], np.zeros((1, 6)), np.ones((1, 6)))], UBM, FRAMES[:71], top=1000),
     ValueError, r"models\[1\] has 1"),
    ("llr models: other dimension",
     lambda: vt.llr([UBM, vt.from_arrays([1.0], np.zeros((1, 7)), np.ones((1, 7)))], UBM, FRAMES[:71]),
     ValueError, r"models\[1\]"),
    ("llr models: top 0", lambda: vt.llr([UBM, UBM], UBM, FRAMES[:71], top=0), ValueError, "top"),
]

# The estimators.
BAD_CALLS += [
    ("mixture n_init 0", lambda: GaussianMixture(2, n_init=0).fit(WINE_STD), ValueError, "n_init"),
    ("quantizer n_init 0", lambda: VectorQuantizer(2, n_init=0).fit(WINE), ValueError,
     "n_init must be at least 1, got 0"),
    ("quantizer n_init text", lambda: VectorQuantizer(2, n_init="10").fit(WINE), TypeError,
     "n_init must be a positive int or 'auto', got '10'"),
    ("quantizer n_init float", lambda: VectorQuantizer(2, n_init=2.0).fit(WINE), TypeError, "got 2.0"),
    ("quantizer n_init bool", lambda: VectorQuantizer(2, n_init=True).fit(WINE), TypeError, "got True"),
    ("mixture verbose text", lambda: GaussianMixture(2, verbose="loud").fit(WINE), TypeError,
     r"^verbose must be an int of at least 0"),
    ("mixture verbose negative", lambda: GaussianMixture(2, verbose=-1).fit(WINE), TypeError,
     r"^verbose must be an int of at least 0"),
    ("mixture verbose float", lambda: GaussianMixture(2, verbose=1.5).fit(WINE), TypeError,
     r"^verbose must be an int of at least 0"),
    ("mixture verbose None", lambda: GaussianMixture(2, verbose=None).fit(WINE), TypeError,
     r"^verbose must be an int of at least 0"),
    ("mixture weights_init not summing to 1", lambda: GaussianMixture(2, weights_init=[0.5, 0.25]).fit(WINE_STD),
     ValueError, "sum to 1"),
    ("mixture weights_init shape", lambda: GaussianMixture(2, weights_init=[1.0]).fit(WINE_STD), ValueError,
     "weights_init must have shape"),
    ("mixture means_init shape", lambda: GaussianMixture(2, means_init=np.zeros((2, 3))).fit(WINE_STD), ValueError,
     "means_init must have shape"),
    ("mixture precisions_init negative",
     lambda: GaussianMixture(2, precisions_init=-np.ones((2, 13))).fit(WINE_STD), ValueError,
     "precisions_init must be positive"),
    ("mixture init of another size", lambda: GaussianMixture(2, init=M3).fit(WINE), ValueError, "Cls = 3"),
    ("mixture sums", lambda: GaussianMixture(2, sums="fast").fit(WINE_STD), ValueError, "sums must be"),
    ("mixture weights too few", lambda: GaussianMixture(2).fit(WINE_STD, sample_weight=np.ones(5)), ValueError,
     "one weight per vector"),
    ("mixture weights with blocked sums",
     lambda: GaussianMixture(2, sums="blocked").fit(WINE_STD, sample_weight=np.ones(178)), ValueError, "blocked"),
    ("mixture score of other features", lambda: GaussianMixture(2).fit(WINE).score(WINE[:, :5]), ValueError,
     "features"),
    ("mixture sample 0", lambda: wine_mixture().sample(0), ValueError, "n_samples"),
    ("quantizer more clusters than vectors", lambda: VectorQuantizer(30, init="random").fit(WINE[:20]), ValueError,
     "n_samples >= n_clusters"),
    ("quantizer init name", lambda: VectorQuantizer(2, init="best").fit(WINE), ValueError, "init must be"),
    ("quantizer max_iter 0", lambda: VectorQuantizer(2, max_iter=0).fit(WINE_STD), ValueError, "max_iter"),
    ("quantizer tol negative", lambda: VectorQuantizer(2, tol=-1.0).fit(WINE_STD), ValueError, "tol"),
    ("quantizer weights negative", lambda: VectorQuantizer(2).fit(WINE_STD, sample_weight=-np.ones(178)),
     ValueError, "negative"),
    # transform refuses what predict and score refuse
    ("quantizer predict overflow", lambda: wine_quantizer().predict(with_overflow(WINE)), ValueError, OVERFLOW),
    ("quantizer score overflow", lambda: wine_quantizer().score(with_overflow(WINE)), ValueError, OVERFLOW),
    ("quantizer transform overflow", lambda: wine_quantizer().transform(with_overflow(WINE)), ValueError, OVERFLOW),
]


@pytest.mark.parametrize("call,exc,match", [c[1:] for c in BAD_CALLS], ids=[c[0] for c in BAD_CALLS])
def test_bad_input_is_refused_clearly(call, exc, match, capfd):
    with pytest.raises(exc, match=match) as e:
        call()
    assert len(str(e.value)) < 300
    assert capfd.readouterr().out == ""
