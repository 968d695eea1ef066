# Types of the native half of vqgauss_tools (the extension module _native).
# Data sets are whatever vqgauss converts; the package's own functions are
# the documented way in.

from collections.abc import Buffer, Callable, Sequence
from typing import SupportsFloat, TypeAlias

import numpy as np
import numpy.typing as npt
from vqgauss import RModelStage

_DataSet: TypeAlias = Sequence[Sequence[SupportsFloat]] | Buffer
_F64: TypeAlias = npt.NDArray[np.float64]
# A component EM dropped: (component in the start, dimension, iteration,
# deviation, mean there).
_Drop: TypeAlias = tuple[int, int, int, float, float]
# (model, n_iter, converged, history, kept, drops)
_TrainResult: TypeAlias = tuple[RModelStage, int, bool, _F64, npt.NDArray[np.intp], list[_Drop]]

# The core's constants and rules, which the Python half takes from here
# rather than typing them again.
SUM_BLOCK: int
DEV_FLOOR: float
EM_THRESH: float
KMEAN_THRESH: float
MAXITERRATION: int
MAX_THREADS_PER_CORE: int

def centre_movement(before: npt.ArrayLike, after: npt.ArrayLike) -> float: ...
def drop_threshold(total: float, clusters: int) -> float: ...
def lbg_reliable(n: int, k: int) -> bool: ...

def score_samples(
    model: RModelStage, X: _DataSet, posteriors: bool, first: int = 0, total: int = -1
) -> tuple[_F64, _F64 | None]: ...
def llr(model: RModelStage, ubm: RModelStage, X: _DataSet, top: int) -> _F64: ...
def model_tables(model: RModelStage) -> tuple[_F64, _F64] | None: ...
def model_from_arrays(weights: _F64, means: _F64, deviations: _F64) -> RModelStage: ...
def llr_many(models: Sequence[RModelStage], ubm: RModelStage, X: _DataSet, top: int) -> _F64: ...
def assign(
    codebook: RModelStage, X: _DataSet, first: int = 0, total: int = -1
) -> tuple[npt.NDArray[np.int32], _F64]: ...
def train(
    X: _DataSet,
    start: RModelStage,
    max_iter: int,
    tol: float,
    mean_gain: bool,
    callback: Callable[[int, int, bool, float, float], object] | None,
    blocked: bool = False,
    reg_covar: float = 0.0,
    weights: _F64 | None = None,
) -> _TrainResult: ...
def stats(
    model: RModelStage, X: _DataSet, weights: _F64 | None = None, second: bool = True
) -> tuple[_F64, _F64, _F64, float, float, float, float]: ...
def m_step(
    n: npt.ArrayLike, first: npt.ArrayLike, second: npt.ArrayLike, count: float, reg_covar: float
) -> tuple[RModelStage, npt.NDArray[np.intp], list[_Drop]]: ...

# Blocked sums over the pieces of a data set: exact sums travel as
# (lengths, parts, flags) arrays and merge in any order.
_I32: TypeAlias = npt.NDArray[np.int32]
_U8: TypeAlias = npt.NDArray[np.uint8]

def train_parts(
    start: RModelStage,
    total: int,
    D: int,
    max_iter: int,
    tol: float,
    mean_gain: bool,
    callback: Callable[[int, int, bool, float, float], object] | None,
    estep: Callable[[RModelStage], tuple[int, _I32, _F64, _U8, _F64 | None]],
    reg_covar: float = 0.0,
) -> _TrainResult: ...
def mixture_sums(
    model: RModelStage, X: _DataSet, first: int, total: int, block_log_sums: bool
) -> tuple[int, _I32, _F64, _U8, _F64 | None]: ...
def codebook_sums(
    codebook: RModelStage, X: _DataSet, first: int, total: int
) -> tuple[int, npt.NDArray[np.int64], _I32, _F64, _U8]: ...
def mixture_totals(
    K: int, D: int, num: int, lengths: _I32, parts: _F64, flags: _U8
) -> tuple[_F64, _F64, _F64, float, float, float, float]: ...
def merge_sums(l1: _I32, p1: _F64, f1: _U8, l2: _I32, p2: _F64, f2: _U8) -> tuple[_I32, _F64, _U8]: ...
def round_sums(lengths: _I32, parts: _F64, flags: _U8) -> _F64: ...
def kmeans_blocked(
    codebook: RModelStage,
    total: int,
    D: int,
    X: _DataSet | None,
    sums: Callable[[RModelStage], tuple[int, npt.NDArray[np.int64], _I32, _F64, _U8]] | None,
    max_iter: int = ...,
    tol: float = ...,
) -> tuple[RModelStage, int]: ...
def log_sum(logs: _F64) -> float: ...
def lbg(X: _DataSet, n: int) -> RModelStage: ...
def kmeans(X: _DataSet, codebook: RModelStage) -> RModelStage: ...
def lbg_run(
    X: _DataSet, n: int, grown: Callable[[int], object] | None, max_iter: int, tol: float
) -> tuple[RModelStage, int]: ...
def kmeans_run(X: _DataSet, codebook: RModelStage, max_iter: int, tol: float) -> tuple[RModelStage, int]: ...
def random_codebook(X: _DataSet, n: int, seed: int) -> RModelStage: ...
def seed(n: int) -> None: ...
def set_num_threads(n: int) -> None: ...
def get_num_threads() -> int: ...
def max_threads() -> int: ...
def _distance_counts() -> tuple[int, int]: ...
def _reset_distance_counts() -> None: ...
def _pass_counts() -> dict[str, int]: ...
def _reset_pass_counts() -> None: ...
