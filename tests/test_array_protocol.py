"""Tables that offer NumPy's array protocol (pandas and polars frames,
PyTorch tensors, xarray arrays) are read as the table np.asarray gives,
never as a sequence: indexing a DataFrame gives its columns, not its rows.
"""

import numpy as np
import pytest

import vqgauss
import vqgauss_tools as vt


class ColumnTable:
    """A DataFrame in miniature: len() counts the rows, but t[i] is column i
    (and only the labels it was given are valid keys), while __array__ gives
    the table row by row."""

    def __init__(self, a, labels=None):
        self._a = np.asarray(a, dtype=np.float64)
        self._labels = list(range(self._a.shape[1])) if labels is None else labels

    def __len__(self):
        return self._a.shape[0]

    def __getitem__(self, key):
        return self._a[:, self._labels.index(key)]  # ValueError for a row index

    def __array__(self, dtype=None, copy=None):
        return self._a if dtype is None else self._a.astype(dtype)


class ArrayRow:
    """A row with labels of its own (a pandas Series with a shifted index):
    only its array gives its numbers by position."""

    def __init__(self, values):
        self._v = np.asarray(values, dtype=np.float64)

    def __len__(self):
        return len(self._v)

    def __getitem__(self, k):
        return self._v[k + 1]  # the labels run from -1

    def __array__(self, dtype=None, copy=None):
        return self._v


@pytest.fixture(scope="module")
def X():
    rng = np.random.default_rng(7)
    # More vectors than components, so that columns read as rows show in the shape.
    return np.concatenate([rng.normal(0, 1, (40, 3)), rng.normal(6, 1, (40, 3))])


@pytest.fixture(scope="module")
def mixture(X):
    return vqgauss.TGaussianMixture().EM_Alg(X.tolist(), 2)


def same(a, b):
    if isinstance(a, vqgauss.RModelStage):
        return all(getattr(a, f) == getattr(b, f) for f in ("Cls", "lnGaussPrb", "Mean", "Var", "lnVar"))
    return np.array_equal(np.asarray(a), np.asarray(b))


CALLS = {
    "EM_Alg": lambda X, m: vqgauss.TGaussianMixture().EM_Alg(X, 2),
    "Likelihood": lambda X, m: vqgauss.TGaussianMixture().Likelihood(X, m),
    "LindeBuzoGray_N": lambda X, m: vqgauss.TLindeBuzoGray().LindeBuzoGray_N(X, 2),
    "K_MeanGeneral": lambda X, m: vqgauss.TLindeBuzoGray().K_MeanGeneral(X, m),
    "RandomInitPoint": lambda X, m: (vt.seed(3), vqgauss.TLindeBuzoGray().RandomInitPoint(X, 2))[1],
    "score_samples": lambda X, m: vt.score_samples(m, X),
    "em": lambda X, m: vt.em(X, m).model,
    "stats": lambda X, m: vt.stats(m, X).first,
    "stats_blocked": lambda X, m: vt.stats(m, X, sums="blocked").first,
    "assign": lambda X, m: vt.assign(m, X)[0],
    "map_adapt": lambda X, m: vt.map_adapt(m, X),
}


@pytest.mark.parametrize("call", sorted(CALLS))
def test_a_table_with_the_array_protocol_reads_as_its_array(call, X, mixture):
    want = CALLS[call](X, mixture)
    for table in (ColumnTable(X), ColumnTable(X, labels=["a", "b", "c"])):
        assert same(CALLS[call](table, mixture), want)


def test_rows_with_the_array_protocol_are_read_by_position(X, mixture):
    rows = [ArrayRow(r) for r in X]
    assert vqgauss.TGaussianMixture().Likelihood(rows, mixture) == vqgauss.TGaussianMixture().Likelihood(
        X.tolist(), mixture
    )
    vt.seed(5)
    got = vqgauss.TLindeBuzoGray().RandomInitPoint(rows, 2)
    vt.seed(5)
    assert got.Mean == vqgauss.TLindeBuzoGray().RandomInitPoint(X, 2).Mean


def test_an_array_protocol_that_gives_no_array_is_refused():
    class Broken(ColumnTable):
        def __array__(self, dtype=None, copy=None):
            return "not an array"

    with pytest.raises(TypeError, match=r"^data set: __array__\(\) of the Broken gave a str, not an array$"):
        vqgauss.TLindeBuzoGray().LindeBuzoGray_N(Broken(np.ones((30, 2))), 2)


def test_pandas_data_frames_read_as_tables(X, mixture):
    pd = pytest.importorskip("pandas")
    for df in (pd.DataFrame(X), pd.DataFrame(X, columns=["a", "b", "c"], index=np.arange(80) + 100)):
        assert same(vt.em(df, mixture).model, vt.em(X, mixture).model)
        assert same(vt.score_samples(mixture, df), vt.score_samples(mixture, X))
        vt.seed(1)
        centres = vqgauss.TLindeBuzoGray().RandomInitPoint(df, 2)
        assert [len(c) for c in centres.Mean] == [3, 3]
        rows = [df.iloc[i] for i in range(len(df))]  # Series labelled by column name
        assert vqgauss.TGaussianMixture().Likelihood(rows, mixture) == vqgauss.TGaussianMixture().Likelihood(
            X, mixture
        )
