"""Plain-Python transcription of vqgauss, used as the oracle of the exactness tests.

Every function follows the native algorithm step by step: loops in index
order, every sum starting from 0 and accumulating in the same order, true
division, and the C library's own sqrt/log/exp (which is what ``math`` calls).
Python floats are IEEE doubles and CPython never contracts ``a * b + c`` into
a fused multiply-add, so a faithful transcription is bit-identical to correct
native code.  Single precision (the working values of ``LAdd``) goes through
``ctypes.c_float`` and ``expf`` is libm's own; ``rand``/``srand`` are the C
library's, shared with the extension module loaded in the same process.

This file is deliberately slow and literal: when it and the module disagree,
this is the side whose reading of the algorithm is easy to check.
"""

import copy
import ctypes
import ctypes.util
import math

KMEAN_THRESH = 1e-4
MAXITERRATION = 200
LSMALL = -5e9
EM_THRESH = 1e-4
MULT = 0.01              # split offset, in units of the split component's spread
MIN_LOG_EXP = -30.0      # LAdd: a term this far below the other is negligible
LZERO = -1e10            # LAdd: log of a sum that fell below LSMALL
DEV_FLOOR = 1e-7         # EM: a deviation at or below this drops the component
RELIABILITY_LIMIT = 0.7
REFUSAL_LINES = ("A reliability is not enough!",
                 "You need either more points or less clusters!")

_libc = ctypes.CDLL(None)
_libc.rand.restype = ctypes.c_int
_libc.rand.argtypes = []
_libc.srand.restype = None
_libc.srand.argtypes = [ctypes.c_uint]

_libm = ctypes.CDLL(ctypes.util.find_library("m"))
_libm.expf.restype = ctypes.c_float
_libm.expf.argtypes = [ctypes.c_float]


def srand(seed):
    _libc.srand(seed)


def rand():
    return _libc.rand()


def expf(x):
    return _libm.expf(x)


def f32(x):
    """Round a double to single precision as a C assignment to float does."""
    return ctypes.c_float(x).value


# The math module raises where C returns an IEEE special value; these give
# the C results instead, so degenerate models behave as in native code.

def c_sqrt(x):
    if x < 0:
        return math.nan
    return math.sqrt(x)


def c_log(x):
    if x == 0:
        return -math.inf
    if x < 0:
        return math.nan
    return math.log(x)


def c_exp(x):
    try:
        return math.exp(x)
    except OverflowError:
        return math.inf


def c_div(a, b):
    if b == 0:
        if a == 0 or math.isnan(a):
            return math.nan
        return math.copysign(math.inf, a) * math.copysign(1.0, b)
    return a / b


# ----------------------------------------------------------------------------
# Records

class RArg:
    FIELDS = ("indexCmp", "indexCls", "maxVar", "Mean", "Var")

    def __init__(self):
        self.indexCmp = 0
        self.indexCls = 0
        self.maxVar = 0.0
        self.Mean = []
        self.Var = []


class RModelStage:
    FIELDS = ("Flag", "Cls", "indexCmp", "indexCls", "maxVar",
              "lnGaussPrb", "Mean", "Var", "lnVar")

    def __init__(self, **fields):
        self.Flag = False
        self.Cls = 0
        self.indexCmp = 0
        self.indexCls = 0
        self.maxVar = 0.0
        self.lnGaussPrb = []
        self.Mean = []
        self.Var = []
        self.lnVar = []
        for name, value in fields.items():
            if name not in self.FIELDS:
                raise AttributeError(name)
            setattr(self, name, copy.deepcopy(value))

    def as_dict(self):
        return {f: copy.deepcopy(getattr(self, f)) for f in self.FIELDS}

    def __repr__(self):
        return "RModelStage(%r)" % self.as_dict()


def as_data(data):
    """The data set as the binding sees it: every number a double."""
    return [[float(v) for v in row] for row in data]


def from_record(rec):
    """Copy the fields of any record-like object (e.g. vqgauss.RModelStage)."""
    return RModelStage(**{f: getattr(rec, f) for f in RModelStage.FIELDS})


# ----------------------------------------------------------------------------
# Vector quantiser

def EvklDistance(Point1, Point2, size):
    s = 0.0
    for i in range(size):
        d = Point1[i] - Point2[i]
        s += d * d
    return math.sqrt(s)


def ClastersDistance(InitMdl, Mdl):
    vsize = len(Mdl.Mean[0]) if Mdl.Mean else 0
    FullDis = 0.0
    SetIndex = [-1]
    for i in range(Mdl.Cls):
        _min = 1e20
        cand = None
        for j in range(InitMdl.Cls):
            if j in SetIndex:
                continue
            d = EvklDistance(InitMdl.Mean[j], Mdl.Mean[i], vsize)
            if d < _min:
                _min = d
                cand = j
        if cand is not None:
            SetIndex.append(cand)
        FullDis += _min
    return FullDis


def RandomInitPoint(SeqCoff, NCls):
    num = len(SeqCoff)
    nPnt = [0] * NCls
    Pnt = RModelStage()
    Pnt.Mean = [[] for _ in range(NCls)]
    n = rand() % num
    nPnt[0] = n
    Pnt.Mean[0] = list(SeqCoff[n])
    for cnt in range(1, NCls):
        while True:
            n = rand() % num
            if all(nPnt[k] != n for k in range(cnt)):
                break
        nPnt[cnt] = n
        Pnt.Mean[cnt] = list(SeqCoff[n])
    Pnt.Cls = NCls
    Pnt.Flag = True
    return Pnt


def _nearest(centres, ncls, x, vsize, bound):
    """Index of the nearest centre; ties and the no-winner case go to the
    lowest index, never to the previous vector's cluster."""
    best = bound
    index = -1
    for k in range(ncls):
        d = EvklDistance(centres[k], x, vsize)
        if d < best:
            best = d
            index = k
    if index == -1:
        best = math.inf
        index = 0
        for k in range(ncls):
            d = EvklDistance(centres[k], x, vsize)
            if d < best:
                best = d
                index = k
    return index


def FirstClaster(SeqCoff):
    num = len(SeqCoff)
    vsize = len(SeqCoff[0])
    DVar = RArg()
    Mean = [0.0] * vsize
    Var = [0.0] * vsize
    Max = 0.0
    for j in range(vsize):
        for i in range(num):
            x = SeqCoff[i][j]
            Mean[j] += x
            Var[j] += x * x
        Mean[j] = Mean[j] / num
        Var[j] = Var[j] / num - Mean[j] * Mean[j]
        if Var[j] > Max:
            Max = Var[j]
            DVar.maxVar = math.sqrt(Var[j])
            DVar.indexCmp = j
            DVar.indexCls = 0
    DVar.Mean = list(Mean)
    DVar.Var = list(Var)
    return DVar


def SetClasterPoint(SeqCoff, Mdl):
    num = len(SeqCoff)
    vsize = len(SeqCoff[0])
    ClsPoint = [[] for _ in range(Mdl.Cls)]
    for i in range(num):
        index = _nearest(Mdl.Mean, Mdl.Cls, SeqCoff[i], vsize, 1e20)
        ClsPoint[index].append(i)
    return ClsPoint


def cluster_variances(SeqCoff, Mdl):
    """Per cluster, the variance of each component over its members."""
    vsize = len(SeqCoff[0])
    ClsPoint = SetClasterPoint(SeqCoff, Mdl)
    table = []
    for k in range(Mdl.Cls):
        numPntInCls = len(ClsPoint[k])
        row = [0.0] * vsize
        if numPntInCls:
            for i in range(vsize):
                s = 0.0
                sq = 0.0
                for m in ClsPoint[k]:
                    x = SeqCoff[m][i]
                    s += x
                    sq += x * x
                mean = s / numPntInCls
                row[i] = sq / numPntInCls - mean * mean
        table.append(row)
    return table


def MaxVariances(SeqCoff, Mdl, tried=()):
    """Widest (cluster, component), skipping the clusters in ``tried``;
    indexCls is -1 when nothing has a variance above 0."""
    return _widest(cluster_variances(SeqCoff, Mdl), tried)


def _widest(table, tried=()):
    DVar = RArg()
    DVar.indexCls = -1
    Max = 0.0
    for k, row in enumerate(table):
        if k in tried:
            continue
        for i, var in enumerate(row):
            if var > Max:
                Max = var
                DVar.maxVar = math.sqrt(var)
                DVar.indexCmp = i
                DVar.indexCls = k
    return DVar


def reestimate(SeqCoff, Mdl):
    """One assignment and re-estimation pass (the private __SetClasterPoint)."""
    num = len(SeqCoff)
    vsize = len(SeqCoff[0])
    limPoints = int(num * 0.1 / Mdl.Cls)
    CntNghPnt = [0] * Mdl.Cls
    Mid = [[0.0] * vsize for _ in range(Mdl.Cls)]
    Dsp = [[0.0] * vsize for _ in range(Mdl.Cls)]
    lnDsp = [[0.0] * vsize for _ in range(Mdl.Cls)]

    for i in range(num):
        x = SeqCoff[i]
        chosen = _nearest(Mdl.Mean, Mdl.Cls, x, vsize, 1e10)
        CntNghPnt[chosen] += 1
        for k in range(vsize):
            Mid[chosen][k] += x[k]
            Dsp[chosen][k] += x[k] * x[k]

    NewMdl = RModelStage()
    RealNum = 0
    Max = 0.0
    indexCmp = -1
    indexCls = -1
    kept = []
    for i in range(Mdl.Cls):
        n = CntNghPnt[i]
        # An empty cluster has no mean (0/0): dropped even when limPoints is 0.
        if n < limPoints or n == 0:
            continue
        RealNum += n
        for j in range(vsize):
            Mid[i][j] = Mid[i][j] / n
            residue = Dsp[i][j] / n - Mid[i][j] * Mid[i][j]
            if residue < 0:       # rounding of a constant component
                residue = 0.0
            Dsp[i][j] = math.sqrt(residue)
            lnDsp[i][j] = c_log(Dsp[i][j])
            if Dsp[i][j] > Max:
                Max = Dsp[i][j]
                indexCmp = j
                indexCls = i
        NewMdl.Mean.append(Mid[i])
        NewMdl.Var.append(Dsp[i])
        NewMdl.lnVar.append(lnDsp[i])
        NewMdl.Cls += 1
        kept.append(n)
    for n in kept:
        NewMdl.lnGaussPrb.append(math.log(n / RealNum))
    NewMdl.indexCmp = indexCmp
    NewMdl.indexCls = indexCls
    NewMdl.maxVar = math.sqrt(Max)
    return NewMdl


def blocked(terms, block=2048):
    """The blocked sum of a list of terms given per vector, in data order:
    each block of ``block`` consecutive vectors summed in order from 0, the
    block sums added exactly and rounded once (math.fsum)."""
    sums = []
    for b0 in range(0, len(terms), block):
        s = 0.0
        for t in terms[b0:b0 + block]:
            s += t
        sums.append(s)
    return math.fsum(sums)


def reestimate_blocked(SeqCoff, Mdl):
    """reestimate with every cluster sum blocked: the members' x and x*x
    per vector, zero for the vectors of other clusters."""
    num = len(SeqCoff)
    vsize = len(SeqCoff[0])
    chosen = [_nearest(Mdl.Mean, Mdl.Cls, x, vsize, 1e10) for x in SeqCoff]
    sums = {}
    for c in range(Mdl.Cls):
        for k in range(vsize):
            sums[c, k] = (blocked([x[k] if chosen[i] == c else 0.0 for i, x in enumerate(SeqCoff)]),
                          blocked([x[k] * x[k] if chosen[i] == c else 0.0 for i, x in enumerate(SeqCoff)]))
    limPoints = int(num * 0.1 / Mdl.Cls)
    NewMdl = RModelStage()
    RealNum = 0
    Max = 0.0
    indexCmp = indexCls = -1
    kept = []
    for i in range(Mdl.Cls):
        n = chosen.count(i)
        if n < limPoints or n == 0:
            continue
        RealNum += n
        mid, dsp = [], []
        for j in range(vsize):
            mid.append(sums[i, j][0] / n)
            residue = max(sums[i, j][1] / n - mid[j] * mid[j], 0.0)
            dsp.append(math.sqrt(residue))
            if dsp[j] > Max:
                Max, indexCmp, indexCls = dsp[j], j, i
        NewMdl.Mean.append(mid)
        NewMdl.Var.append(dsp)
        NewMdl.lnVar.append([c_log(d) for d in dsp])
        NewMdl.Cls += 1
        kept.append(n)
    NewMdl.lnGaussPrb = [math.log(n / RealNum) for n in kept]
    NewMdl.indexCmp, NewMdl.indexCls, NewMdl.maxVar = indexCmp, indexCls, math.sqrt(Max)
    return NewMdl


def K_MeanGeneral(SeqCoff, InitMdl):
    iterr = 0
    while True:
        Mdl = reestimate(SeqCoff, InitMdl)
        FullDis = ClastersDistance(InitMdl, Mdl)
        InitMdl = Mdl
        iterr += 1
        if not (FullDis > KMEAN_THRESH and iterr < MAXITERRATION):
            break
    Mdl.Flag = True
    return Mdl


def LindeBuzoGray_N(SeqCoff, NCls, verbose=False):
    num = len(SeqCoff)
    Mdl = RModelStage()
    q = num // NCls
    reliability = 1 - 1 / math.sqrt(q) if q > 0 else -math.inf
    if reliability < RELIABILITY_LIMIT:
        Mdl.Flag = False
        if verbose:
            print(REFUSAL_LINES[0], flush=True)
            print(REFUSAL_LINES[1], flush=True)
        return Mdl

    fCls = FirstClaster(SeqCoff)
    Mdl.Mean.append(list(fCls.Mean))
    if NCls == 1:
        Mdl.Flag = True
        Mdl.Cls = 1
        return Mdl

    Mdl.Mean.append(list(fCls.Mean))
    Mdl.Mean[0][fCls.indexCmp] += fCls.maxVar * MULT
    Mdl.Mean[1][fCls.indexCmp] -= fCls.maxVar * MULT
    Mdl.Cls = 2
    Mdl = K_MeanGeneral(SeqCoff, Mdl)

    # A split that does not grow the codebook is rolled back and the widest
    # untried cluster is split instead; growth clears the tried set.  Once
    # every cluster with spread has failed along its widest component, the
    # other (cluster, component) pairs are tried, widest first.
    tried = set()
    while Mdl.Cls < NCls:
        table = cluster_variances(SeqCoff, Mdl)
        fCls = _widest(table, tried)
        if fCls.indexCls >= 0:
            Next = K_MeanGeneral(SeqCoff, _split(Mdl, fCls))
            if Next.Cls > Mdl.Cls:
                Mdl = Next
                tried = set()
            else:
                tried.add(fCls.indexCls)
            continue
        pairs = []
        for k, row in enumerate(table):
            best = _widest([row]).indexCmp  # tried already
            pairs += [(-var, k, i) for i, var in enumerate(row) if i != best and var > 0]
        for negvar, k, i in sorted(pairs):
            f = RArg()
            f.indexCls, f.indexCmp, f.maxVar = k, i, math.sqrt(-negvar)
            Next = K_MeanGeneral(SeqCoff, _split(Mdl, f))
            if Next.Cls > Mdl.Cls:
                Mdl = Next
                tried = set()
                break
        else:
            break
    Mdl.Flag = True
    return Mdl


def _split(Mdl, fCls):
    """Mdl plus two copies of the split centre, offset up and down."""
    Split = RModelStage(Cls=Mdl.Cls + 2, Mean=[list(c) for c in Mdl.Mean[:Mdl.Cls]])
    Split.Mean.append(list(Mdl.Mean[fCls.indexCls]))
    Split.Mean.append(list(Mdl.Mean[fCls.indexCls]))
    Split.Mean[-2][fCls.indexCmp] += fCls.maxVar * MULT
    Split.Mean[-1][fCls.indexCmp] -= fCls.maxVar * MULT
    return Split


# ----------------------------------------------------------------------------
# Gaussian mixture

def LAdd(x, y):
    if x < y:
        temp = f32(x)
        x = y
        y = temp
    diff = f32(y - x)
    if diff < MIN_LOG_EXP:
        return LZERO if x < LSMALL else x
    z = expf(diff)
    return x + c_log(1.0 + z)


def PrbState(SeqCoff, rms, LcPrb, _time):
    vsize = len(SeqCoff[0])
    if rms.Cls <= 0:
        return LSMALL
    x = SeqCoff[_time]
    s = LSMALL
    for j in range(rms.Cls):
        par = 0.0
        for k in range(vsize):
            Prb = c_div(rms.Mean[j][k] - x[k], rms.Var[j][k])
            par = par - (0.5 * Prb * Prb + rms.lnVar[j][k])
        LcPrb[j] = par + rms.lnGaussPrb[j]
        s = LAdd(s, LcPrb[j])
    return s


def PstPrbState(SeqCoff, rms, LcPrb, _time):
    s = PrbState(SeqCoff, rms, LcPrb, _time)
    for j in range(rms.Cls):
        LcPrb[j] = c_exp(LcPrb[j] - s)


def Likelihood(SeqCoff, rms):
    LcPrb = [0.0] * rms.Cls
    num = len(SeqCoff)
    s = LSMALL
    if num == 0:
        return LSMALL
    for _time in range(num):
        sum1 = PrbState(SeqCoff, rms, LcPrb, _time)
        s = LAdd(s, sum1)
    return s


def _drop_flat_components(SetVectors, rms):
    """Remove every component with a deviation <= DEV_FLOOR (or NaN) in some
    dimension: its density would turn every posterior into NaN."""
    vsize = len(SetVectors[0])
    out = RModelStage(Flag=rms.Flag, indexCmp=rms.indexCmp,
                      indexCls=rms.indexCls, maxVar=rms.maxVar)
    for j in range(rms.Cls):
        if all(rms.Var[j][i] > DEV_FLOOR for i in range(vsize)):
            out.lnGaussPrb.append(rms.lnGaussPrb[j])
            out.Mean.append(list(rms.Mean[j]))
            out.Var.append(list(rms.Var[j]))
            out.lnVar.append(list(rms.lnVar[j]))
            out.Cls += 1
    return out


def EM_Alg(SetVectors, NCls, trace=None):
    """EM training.  ``trace``, if a list, receives (rcs, Cls, lh, StopIt)
    for the starting model and after every iteration."""
    num = len(SetVectors)
    vsize = len(SetVectors[0])
    StopIt = 100.0
    lh = -1000.0
    rcs = 0

    rms = LindeBuzoGray_N(SetVectors, NCls)
    if not rms.Flag:
        return rms
    if rms.Cls == 1 and len(rms.Var) < 1:
        # The one-centre codebook carries its mean alone: one pass with that
        # centre gives the whole set's mean, deviation, log and weight ln 1.
        rms = reestimate(SetVectors, rms)
    rms = _drop_flat_components(SetVectors, rms)
    if rms.Cls == 0:
        raise ValueError("some dimension of the data has no spread")

    LockPrb = [[0.0] * rms.Cls for _ in range(num)]
    if trace is not None:
        trace.append((rcs, rms.Cls, lh, StopIt))
    while True:
        # E-step
        s = [0.0] * rms.Cls
        for n in range(num):
            PstPrbState(SetVectors, rms, LockPrb[n], n)
            for j in range(rms.Cls):
                s[j] += LockPrb[n][j]
        # M-step
        NewRms = RModelStage()
        for j in range(rms.Cls):
            current_m, current_d, current_ld = [], [], []
            dropped = False
            for i in range(vsize):
                sum1 = 0.0
                sum2 = 0.0
                for k in range(num):
                    x = SetVectors[k][i]
                    sum1 += LockPrb[k][j] * x
                    sum2 += LockPrb[k][j] * (x * x)
                par_m = c_div(sum1, s[j])
                par_d = c_sqrt(c_div(sum2, s[j]) - par_m * par_m)
                par_ld = c_log(par_d)
                if par_d > DEV_FLOOR:
                    current_m.append(par_m)
                    current_d.append(par_d)
                    current_ld.append(par_ld)
                else:
                    dropped = True
                    break
            if not dropped:
                NewRms.lnGaussPrb.append(c_log(s[j] / num))
                NewRms.Mean.append(current_m)
                NewRms.Var.append(current_d)
                NewRms.lnVar.append(current_ld)
                NewRms.Cls += 1
        # Score
        if NewRms.Cls == rms.Cls:
            Oldlh = lh
            lh = Likelihood(SetVectors, rms)
            StopIt = lh - Oldlh
        else:
            StopIt = 100.0
        rms = NewRms
        rcs += 1
        if trace is not None:
            trace.append((rcs, rms.Cls, lh, StopIt))
        if not (StopIt > EM_THRESH and rcs < MAXITERRATION):
            break
    rms.Flag = rms.Cls > 0  # an empty result is no trained model
    rms.indexCmp = 0
    rms.indexCls = 0
    rms.maxVar = 0.0
    return rms


def em_iteration_blocked(SetVectors, rms, block=2048):
    """One EM iteration from rms with blocked sums: (the re-estimated
    model, the score of rms, the sum of its per-vector log-densities).  The
    score log-adds each block's log-sum, in block order."""
    num = len(SetVectors)
    vsize = len(SetVectors[0])
    post, logs = [], []
    for n in range(num):
        LcPrb = [0.0] * rms.Cls
        logs.append(PrbState(SetVectors, rms, list(LcPrb), n))
        PstPrbState(SetVectors, rms, LcPrb, n)
        post.append(LcPrb)
    s = [blocked([post[n][j] for n in range(num)], block) for j in range(rms.Cls)]
    NewRms = RModelStage()
    for j in range(rms.Cls):
        m, d, ld = [], [], []
        for i in range(vsize):
            sum1 = blocked([post[k][j] * SetVectors[k][i] for k in range(num)], block)
            sum2 = blocked([post[k][j] * (SetVectors[k][i] * SetVectors[k][i]) for k in range(num)], block)
            par_m = c_div(sum1, s[j])
            par_d = c_sqrt(c_div(sum2, s[j]) - par_m * par_m)
            if not par_d > DEV_FLOOR:
                break
            m.append(par_m)
            d.append(par_d)
            ld.append(c_log(par_d))
        else:
            NewRms.lnGaussPrb.append(c_log(s[j] / num))
            NewRms.Mean.append(m)
            NewRms.Var.append(d)
            NewRms.lnVar.append(ld)
            NewRms.Cls += 1
    NewRms.Flag = NewRms.Cls > 0
    score = LSMALL
    for b0 in range(0, num, block):
        part = LSMALL
        for v in logs[b0:b0 + block]:
            part = LAdd(part, v)
        score = LAdd(score, part)
    return NewRms, score, blocked(logs, block)


# ----------------------------------------------------------------------------
# Comparison helpers for the tests

def record_dict(rec):
    """All fields of a model record (ours or the module's) as plain values."""
    return {f: copy.deepcopy(getattr(rec, f)) for f in RModelStage.FIELDS}


def first_difference(got, want, path="result"):
    """None when ``got`` and ``want`` are bit-identical (NaN equals NaN, the
    sign of zero counts, bool is not int), else where and how they differ."""
    if isinstance(want, dict):
        for key in want:
            d = first_difference(got[key], want[key], "%s.%s" % (path, key))
            if d:
                return d
        return None
    if isinstance(want, (list, tuple)):
        if not isinstance(got, (list, tuple)) or len(got) != len(want):
            return "%s: got %r, want %r" % (path, got, want)
        for i, (g, w) in enumerate(zip(got, want)):
            d = first_difference(g, w, "%s[%d]" % (path, i))
            if d:
                return d
        return None
    if type(got) is not type(want):
        return "%s: got %r (%s), want %r (%s)" % (
            path, got, type(got).__name__, want, type(want).__name__)
    if isinstance(want, float):
        if math.isnan(want) or math.isnan(got):
            ok = math.isnan(want) and math.isnan(got)
        else:
            ok = got == want and math.copysign(1.0, got) == math.copysign(1.0, want)
        if not ok:
            return "%s: got %r, want %r" % (path, got, want)
        return None
    if got != want:
        return "%s: got %r, want %r" % (path, got, want)
    return None
