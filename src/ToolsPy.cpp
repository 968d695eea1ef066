// Python module vqgauss_tools._native: the native half of the companion
// package, over the same core library as vqgauss (no kernel of its own).
// Results come back as NumPy arrays that the native code fills in place.
// The Python half (python/vqgauss_tools) checks the argument kinds and
// shapes that it documents; models are checked here, by the core's checks
// (Checks.h), beside the loops that rely on them, so that nothing reaches a
// loop unchecked.
//
// A model argument is the caller's live record, which another Python thread
// may change or free as soon as the interpreter lock is released.  So every
// entry point checks it and takes what the work needs (a packed mixture, a
// copy of the centres or of the start) while it holds the lock, and the
// work without the lock reads only that.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "BlockedSums.h"
#include "Checks.h"
#include "ExactSum.h"
#include "GaussianMixture.h"
#include "LindeBuzoGray.h"
#include "Parallel.h"
#include "PassCounts.h"
#include "PyDataSet.h"
#include "PyRun.h"

namespace py = pybind11;

namespace vqpy {
void BindScoring(py::module_& m);      // ScoringPy.cpp
void BindModelArrays(py::module_& m);  // ModelArraysPy.cpp
}  // namespace vqpy

namespace {

using vqcheck::Bad;

// The companion's rule for models, the core's checks with one difference:
// rows of exactly the data's dimension, so that a model of data of another
// dimension is refused rather than read in part.  A data set of vectors of
// no component is refused too: every operation here scores components.
void CheckCodebook(const RModelStage& M, const TMatrix& X) {
    vqdata::RequireDimension(X);
    vqcheck::Centres(M, X, vqcheck::TRows::Exactly);
}

void CheckMixture(const RModelStage& M, const TMatrix& X) {
    vqdata::RequireDimension(X);
    vqcheck::Mixture(M, X, vqcheck::TRows::Exactly);
}

// (D/2) ln 2 pi, the normal density's constant that the core's log-densities
// leave out; the same expression as in ScoreSamples.
double HalfLn2Pi(int D) { return 0.5 * D * std::log(2.0 * M_PI); }

// A vector whose distance to every component overflows has no representable
// log-density (the log-sum-exp gives NaN); it is named rather than returned.
void RequireScored(const double* logDensity, int N, long long first = 0) {
    for (int n = 0; n < N; ++n)
        if (std::isnan(logDensity[n]))
            throw Bad("vector " + std::to_string(first + n) +
                      " lies too far from every component for its density to be represented "
                      "(its log-density overflows)");
}

// The data of a piece starting at vector `first` of a data set of `total`
// vectors, checked as part of it; the whole
// data set when total is negative.
TMatrix ReadPiece(const py::handle& X, long long first, long long total) {
    if (total < 0) return vqpy::ReadMatrix(X.ptr());
    vqpy::TPieceScope scope(first, total);
    return vqpy::ReadMatrix(X.ptr());
}

// Scoring and assignment take a piece of a larger data set too (a chunk of
// a Dask array): messages then name vectors by their place in the whole.
py::tuple ScoreSamples(const RModelStage& model, const py::handle& Xobj, bool withPosteriors, long long first,
                       long long total) {
    const TMatrix X = ReadPiece(Xobj, first, total);
    CheckMixture(model, X);
    const RPackedMixture P = PackMixture(model, X.D);  // under the lock: the record may change after
    const int N = X.N, J = P.Cls;
    py::array_t<double> logDensity(N);
    py::object posterior = py::none();
    double* lp = logDensity.mutable_data();
    double* pp = nullptr;
    if (withPosteriors) {
        py::array_t<double> post({N, J});
        pp = post.mutable_data();
        posterior = std::move(post);
    }
    if (N > 0) {
        vqpy::Run([&] { TGaussianMixture().ScoreSamples(X, P, lp, pp); });
        RequireScored(lp, N, total < 0 ? 0 : first);
    }
    return py::make_tuple(std::move(logDensity), std::move(posterior));
}

py::array_t<double> LogLikelihoodRatio(const RModelStage& liveModel, const RModelStage& liveUbm, const TMatrix& X,
                                       int top) {
    CheckMixture(liveModel, X);
    CheckMixture(liveUbm, X);
    const RModelStage model = liveModel, ubm = liveUbm;
    if (top > 0 && model.Cls != ubm.Cls)
        throw Bad("top needs models of as many components: the model has " + std::to_string(model.Cls) +
                  ", the UBM " + std::to_string(ubm.Cls));
    py::array_t<double> out(X.N);
    double* r = out.mutable_data();
    if (X.N > 0) {
        vqpy::Run([&] { TGaussianMixture().LogLikelihoodRatio(X, model, ubm, top, r); });
        RequireScored(r, X.N);
    }
    return out;
}

// The centres alone, copied: all that the assignment reads.
RModelStage Centres(const RModelStage& codebook) {
    RModelStage C{};  // every field defined, copies read them all
    C.Cls = codebook.Cls;
    C.Mean.assign(codebook.Mean.begin(), codebook.Mean.begin() + codebook.Cls);
    return C;
}

py::tuple Assign(const RModelStage& codebook, const py::handle& Xobj, long long first, long long total) {
    const TMatrix X = ReadPiece(Xobj, first, total);
    CheckCodebook(codebook, X);
    const int N = X.N;
    const RModelStage C = N > 0 ? Centres(codebook) : RModelStage();  // rows checked only with data
    py::array_t<int> labels(N);
    py::array_t<double> distances(N);
    int* lab = labels.mutable_data();
    double* dist = distances.mutable_data();
    if (N > 0) vqpy::Run([&] { TLindeBuzoGray().Assign(X, C, lab, dist); });
    return py::make_tuple(std::move(labels), std::move(distances));
}

using TDoubles = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Per-vector weights: None, or N finite, non-negative numbers (the Python
// half checks their values; this checks the length beside the loop that
// reads them).  Copied under the lock, like every argument: the caller's
// array may change while the work runs without it.
struct TWeights {
    std::vector<double> Values;
    bool Given = false;
    TWeights(const py::object& w, const TMatrix& X) : Given(!w.is_none()) {
        if (!Given) return;
        const TDoubles Array = py::cast<TDoubles>(w);
        if (Array.ndim() != 1 || Array.shape(0) != X.N)
            throw Bad("sample_weight must hold one weight per vector (" + std::to_string(X.N) + ")");
        Values.assign(Array.data(), Array.data() + Array.size());
    }
    const double* Data() const { return Given ? Values.data() : nullptr; }
};

// The stop of every iterating entry point, k-means and EM alike.
void CheckStop(int maxIter, double tol) {
    if (maxIter < 1) throw Bad("max_iter must be at least 1, got " + std::to_string(maxIter));
    if (!(tol >= 0) || !std::isfinite(tol)) throw Bad("tol must be finite and not negative");
}

RKMeansStop KMeansStop(int maxIter, double tol) {
    CheckStop(maxIter, tol);
    RKMeansStop stop;
    stop.MaxIter = maxIter;
    stop.Tol = tol;
    return stop;
}

void CheckRegCovar(double regCovar) {
    if (!(regCovar >= 0) || !std::isfinite(regCovar)) throw Bad("reg_covar must be finite and not negative");
}

// A dropped component as the Python half reports it:
// (component in the start, dimension, iteration, deviation, mean).
py::list Drops(const std::vector<RCollapse>& drops) {
    py::list out;
    for (const RCollapse& c : drops) out.append(py::make_tuple(c.Component, c.Dim, c.Iter, c.Dev, c.Mean));
    return out;
}

// EM from `start`.  The callback, when not None, is called after every
// iteration as callback(iteration, n_components, scored, data_score,
// mean_log_likelihood); returning False ends the run there.  The mean is the
// true per-vector log-likelihood ((D/2) ln 2 pi included), and so are the
// entries of the history under the mean-gain rule; under EM_Alg's rule the
// history holds its data scores as Likelihood gives them.  The sums of each
// E-step come from makeEStep(gm).  `start` is the caller's copy, made under
// the lock.
template <class MakeEStep>
py::tuple RunTrain(RModelStage start, int D, int maxIter, double tol, bool meanGain, const py::object& callback,
                   double regCovar, MakeEStep makeEStep) {
    CheckStop(maxIter, tol);
    CheckRegCovar(regCovar);
    const double halfLn2Pi = HalfLn2Pi(D);
    REMOptions options;
    options.MaxIter = maxIter;
    options.Tol = tol;
    options.Stop = meanGain ? REMOptions::MeanGain : REMOptions::EmAlg;
    options.RegCovar = regCovar;
    if (!callback.is_none())
        // Called in this thread without the lock: it takes the lock for the
        // callback, which may raise (the exception ends the run and reaches
        // the caller), and runs the pending signal handlers, so that a run
        // can be interrupted between iterations however its loops poll.
        options.Observe = [&](int iter, int cls, bool scored, double score, double meanLogDensity) {
            py::gil_scoped_acquire gil;
            py::object r = callback(iter, cls, scored, score, meanLogDensity - halfLn2Pi);
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
            return r.ptr() != Py_False;
        };
    REMResult run = vqpy::Run([&] {
        TGaussianMixture gm;
        return gm.Train(std::move(start), D, options, makeEStep(gm));
    });
    // Marked as EM_Alg marks a trained model.
    run.Model.Flag = run.Model.Cls > 0;
    py::array_t<double> history(py::ssize_t(run.History.size()));
    double* h = history.mutable_data();
    for (size_t i = 0; i < run.History.size(); ++i) h[i] = meanGain ? run.History[i] - halfLn2Pi : run.History[i];
    py::array_t<py::ssize_t> kept(py::ssize_t(run.Kept.size()));
    std::copy(run.Kept.begin(), run.Kept.end(), kept.mutable_data());
    return py::make_tuple(std::move(run.Model), run.NIter, run.Converged, std::move(history), std::move(kept),
                          Drops(run.Drops), run.Floored);
}

// sums: "ordered" (every sum over all vectors in data order) or "blocked"
// (in blocks of kSumBlock vectors combined exactly, in parallel by block).
py::tuple Train(const TMatrix& X, const RModelStage& start, int maxIter, double tol, bool meanGain,
                const py::object& callback, bool blocked, double regCovar, const py::object& weights) {
    vqdata::RequireVectors(X);
    CheckMixture(start, X);
    const TWeights w(weights, X);
    if (blocked && w.Given) throw Bad("sample_weight is not supported with sums='blocked'");
    return RunTrain(start, X.D, maxIter, tol, meanGain, callback, regCovar, [&](TGaussianMixture& gm) -> TEStep {
        if (!blocked) return gm.OrderedEStep(X, w.Data());
        return [&X, meanGain](const RModelStage& rms, REMSums& out) {
            const vqblocked::RMixturePart part = vqblocked::MixtureSums(X, 0, rms, !meanGain);
            vqblocked::Finish(part, meanGain ? nullptr : &part.BlockLogSums, out);
        };
    });
}

// The tuple that stats returns, from the sums of one E-step of a
// J-component mixture of D-dimensional data: (n, first, second, count,
// loglik, data_score, floored), loglik the sum of the true log-densities ((D/2) ln 2 pi included,
// each times its weight; exact for vectors at the E-step's floor too),
// data_score the log of the summed densities as Likelihood gives it
// (without that term), floored the vectors (their weight) whose
// log-density lies below the floor, which get no posterior mass.
py::tuple StatsTuple(const REMSums& S, py::ssize_t J, py::ssize_t D) {
    py::array_t<double> n(J), first({J, D}), second({J, D});
    std::copy(S.Sum.begin(), S.Sum.end(), n.mutable_data());
    std::copy(S.S1.begin(), S.S1.end(), first.mutable_data());
    std::copy(S.S2.begin(), S.S2.end(), second.mutable_data());
    return py::make_tuple(std::move(n), std::move(first), std::move(second), S.Num,
                          S.ExactLogDensity - S.Num * HalfLn2Pi(int(D)), S.Score, S.Floored);
}

py::tuple Statistics(const RModelStage& live, const TMatrix& X, const py::object& weights, bool second) {
    vqdata::RequireVectors(X);
    CheckMixture(live, X);
    const RModelStage model = live;
    const TWeights w(weights, X);
    const REMSums S = vqpy::Run([&] { return TGaussianMixture().Statistics(X, model, w.Data(), second); });
    return StatsTuple(S, model.Cls, X.D);
}

// EM's M-step from sums: (model, kept, drops).
py::tuple MStepFrom(const TDoubles& n, const TDoubles& first, const TDoubles& second, double count, double regCovar) {
    CheckRegCovar(regCovar);
    if (n.ndim() != 1 || first.ndim() != 2 || second.ndim() != 2 || first.shape(0) != n.shape(0) ||
        second.shape(0) != n.shape(0) || first.shape(1) != second.shape(1))
        throw Bad("statistics: n must be (K,), first and second (K, D)");
    if (!(count > 0) || !std::isfinite(count)) throw Bad("statistics: count must be positive and finite");
    REMSums S;
    S.Num = count;
    S.Sum.assign(n.data(), n.data() + n.size());
    S.S1.assign(first.data(), first.data() + first.size());
    S.S2.assign(second.data(), second.data() + second.size());
    std::vector<int> keptIdx;
    std::vector<RCollapse> drops;
    RModelStage model = MStep(S, int(first.shape(1)), regCovar, &keptIdx, &drops);
    model.Flag = model.Cls > 0;
    py::array_t<py::ssize_t> kept(py::ssize_t(keptIdx.size()));
    std::copy(keptIdx.begin(), keptIdx.end(), kept.mutable_data());
    return py::make_tuple(std::move(model), std::move(kept), Drops(drops));
}

// ------------------------------------------------ sums over pieces of a data set
//
// A data set that lives in pieces (the chunks of a Dask array, on other
// processes) is summed piece by piece; the parts travel as plain arrays and
// merge in any order.  Exact sums travel as (lengths, parts, flags).

py::tuple ExportSums(const vqexact::TExactSums& s) {
    std::vector<std::int32_t> lengths;
    std::vector<double> parts;
    std::vector<std::uint8_t> special;
    s.Export(lengths, parts, special);
    return py::make_tuple(py::array_t<std::int32_t>(py::ssize_t(lengths.size()), lengths.data()),
                          py::array_t<double>(py::ssize_t(parts.size()), parts.data()),
                          py::array_t<std::uint8_t>(py::ssize_t(special.size()), special.data()));
}

using TLengths = py::array_t<std::int32_t, py::array::c_style | py::array::forcecast>;
using TParts = py::array_t<double, py::array::c_style | py::array::forcecast>;
using TFlags = py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>;

vqexact::TExactSums ImportSums(const TLengths& lengths, const TParts& parts, const TFlags& special) {
    if (lengths.ndim() != 1 || parts.ndim() != 1 || special.ndim() != 1 || special.size() != lengths.size())
        throw Bad("exact sums: lengths, parts and flags must be 1-D, flags as many as lengths");
    return vqexact::TExactSums::Import(lengths.data(), size_t(lengths.size()), parts.data(), size_t(parts.size()),
                                       special.data());
}

// (num, lengths, parts, flags, block_log_sums or None) of a mixture over a
// piece of the data set starting at vector `first` (a block boundary).
py::tuple MixtureSums(const RModelStage& live, const py::handle& Xobj, long long first, long long total,
                      bool blockLogSums) {
    const TMatrix X = ReadPiece(Xobj, first, total);
    vqdata::RequireVectors(X);
    CheckMixture(live, X);
    const RModelStage model = live;
    vqblocked::RMixturePart part = vqpy::Run([&] { return vqblocked::MixtureSums(X, first, model, blockLogSums); });
    py::tuple sums = ExportSums(part.Sums);
    py::object logs = py::none();
    if (blockLogSums) logs = py::array_t<double>(py::ssize_t(part.BlockLogSums.size()), part.BlockLogSums.data());
    return py::make_tuple(part.Num, sums[0], sums[1], sums[2], logs);
}

// Statistics' tuple (its last entry, the data score, LSMALL) from the merged
// blocked sums of a K-component mixture over a whole data set.
py::tuple MixtureTotals(int K, int D, long long num, const TLengths& l, const TParts& p, const TFlags& f) {
    vqblocked::RMixturePart whole;
    whole.Num = num;
    whole.K = K;
    whole.D = D;
    whole.Sums = ImportSums(l, p, f);
    if (K < 0 || D < 1 || whole.Sums.Size() != vqblocked::MixtureSumsSize(K, D))
        throw Bad("blocked sums: not the sums of a mixture of that shape");
    REMSums S;
    vqblocked::Finish(whole, nullptr, S);
    return StatsTuple(S, K, D);
}

// (num, counts, lengths, parts, flags) of a codebook's k-means pass over a
// piece starting at vector `first`.
py::tuple CodebookSums(const RModelStage& live, const py::handle& Xobj, long long first, long long total) {
    const TMatrix X = ReadPiece(Xobj, first, total);
    vqdata::RequireVectors(X);
    CheckCodebook(live, X);
    const RModelStage codebook = Centres(live);
    if (first % vqblocked::kSumBlock != 0) throw Bad("blocked sums: a piece must start at a block boundary");
    vqblocked::RCodebookPart part = vqpy::Run([&] { return vqblocked::CodebookSums(X, codebook); });
    py::tuple sums = ExportSums(part.Sums);
    return py::make_tuple(part.Num, py::array_t<long long>(py::ssize_t(part.Count.size()), part.Count.data()),
                          sums[0], sums[1], sums[2]);
}

py::tuple MergeSums(const TLengths& l1, const TParts& p1, const TFlags& f1, const TLengths& l2, const TParts& p2,
                    const TFlags& f2) {
    vqexact::TExactSums a = ImportSums(l1, p1, f1);
    a.Merge(ImportSums(l2, p2, f2));
    return ExportSums(a);
}

py::array_t<double> RoundSums(const TLengths& l, const TParts& p, const TFlags& f) {
    const vqexact::TExactSums s = ImportSums(l, p, f);
    py::array_t<double> out(py::ssize_t(s.Size()));
    s.RoundedAll(out.mutable_data());
    return out;
}

// A data set of `total` vectors of dimension D, shape without values, for
// checking a model against data held elsewhere (in pieces): the model checks
// read only N and D.
TMatrix ShapeOnly(long long total, int D) {
    TMatrix X;
    X.N = int(total);
    X.D = D;
    return X;
}

void RequirePieceShape(long long total, int D) {
    if (total < 1 || total > 2147483647LL)
        throw Bad("data set: " + std::to_string(total) + " vectors; between 1 and 2^31 - 1 are supported");
    if (D < 1) throw Bad("data set: the first vector is empty (dimension 0)");
}

// EM over a data set of `total` vectors of dimension D held in pieces:
// estep(model) returns the merged sums of all pieces, as (num, lengths,
// parts, flags, block_log_sums or None); block log-sums in block order are
// needed by EM_Alg's rule only.
py::tuple TrainParts(const RModelStage& start, long long total, int D, int maxIter, double tol, bool meanGain,
                     const py::object& callback, const py::object& estep, double regCovar) {
    RequirePieceShape(total, D);
    CheckMixture(start, ShapeOnly(total, D));
    return RunTrain(start, D, maxIter, tol, meanGain, callback, regCovar, [&](TGaussianMixture&) -> TEStep {
        return [&, total, D, meanGain](const RModelStage& rms, REMSums& out) {
            py::gil_scoped_acquire gil;
            py::tuple r = estep(rms);
            vqblocked::RMixturePart whole;
            whole.Num = r[0].cast<long long>();
            if (whole.Num != total)
                throw Bad("distributed E-step: summed " + std::to_string(whole.Num) + " vectors of " +
                          std::to_string(total));
            whole.K = rms.Cls;
            whole.D = D;
            whole.Sums = ImportSums(r[1].cast<TLengths>(), r[2].cast<TParts>(), r[3].cast<TFlags>());
            if (whole.Sums.Size() != vqblocked::MixtureSumsSize(whole.K, D))
                throw Bad("distributed E-step: sums of the wrong size");
            std::vector<double> logs;
            if (!meanGain) {
                const TParts l = r[4].cast<TParts>();
                logs.assign(l.data(), l.data() + l.size());
            }
            vqblocked::Finish(whole, meanGain ? nullptr : &logs, out);
        };
    });
}

// K-means from `codebook` over a data set of `total` vectors of dimension D:
// in-process in blocks (X given), or held in pieces (sums(codebook) returns
// the merged (num, counts, lengths, parts, flags) of all pieces).
py::tuple KMeansBlocked(const RModelStage& live, long long total, int D, const py::object& Xobj,
                        const py::object& sums, int maxIter, double tol) {
    RKMeansStop stop = KMeansStop(maxIter, tol);
    TMatrix X;
    if (!Xobj.is_none()) {
        X = vqpy::ReadMatrix(Xobj.ptr());
        vqdata::RequireVectors(X);
        total = X.N;
        D = X.D;
    }
    RequirePieceShape(total, D);
    CheckCodebook(live, Xobj.is_none() ? ShapeOnly(total, D) : X);
    const RModelStage codebook = Centres(live);
    RModelStage model = vqpy::Run([&] {
        TLindeBuzoGray lbg;
        return lbg.KMeansWith(
            codebook, int(total), D,
            [&](const RModelStage& cb) {
                if (!Xobj.is_none()) return vqblocked::Finish(vqblocked::CodebookSums(X, cb));
                py::gil_scoped_acquire gil;
                py::tuple r = sums(cb);
                vqblocked::RCodebookPart whole;
                whole.Num = r[0].cast<long long>();
                whole.C = cb.Cls;
                whole.D = D;
                const py::array_t<long long, py::array::forcecast> counts =
                    r[1].cast<py::array_t<long long, py::array::forcecast>>();
                if (whole.Num != total || counts.size() != cb.Cls)
                    throw Bad("distributed k-means pass: sums of the wrong shape");
                whole.Count.assign(counts.data(), counts.data() + counts.size());
                whole.Sums = ImportSums(r[2].cast<TLengths>(), r[3].cast<TParts>(), r[4].cast<TFlags>());
                if (whole.Sums.Size() != size_t(2 * cb.Cls * D))
                    throw Bad("distributed k-means pass: sums of the wrong size");
                return vqblocked::Finish(whole);
            },
            &stop);
    });
    return py::make_tuple(std::move(model), stop.NIter);
}

double LogSumOf(const TParts& logs) { return LogSum(logs.data(), size_t(logs.size())); }

// The movement k-means' stop rule compares with tol (ClastersDistance), from
// the centres before a pass to those after it (rows of one dimension; fewer
// after, when the pass dropped clusters), for the weighted k-means of the
// Python half: it stops exactly where the core's k-means would.
double CentreMovement(const TDoubles& before, const TDoubles& after) {
    if (before.ndim() != 2 || after.ndim() != 2 || before.shape(1) != after.shape(1))
        throw Bad("centre movement: the centres before and after must be 2-D, of one dimension");
    const auto codebook = [](const TDoubles& a) {
        RModelStage C{};
        C.Cls = int(a.shape(0));
        for (py::ssize_t i = 0; i < a.shape(0); ++i) {
            const double* row = a.data() + i * a.shape(1);  // C order: forcecast copies any other
            C.Mean.emplace_back(row, row + a.shape(1));
        }
        return C;
    };
    const RModelStage Old = codebook(before), New = codebook(after);  // copies, under the lock
    return vqpy::Run([&] { return TLindeBuzoGray().ClastersDistance(Old, New); });
}

}  // namespace

PYBIND11_MODULE(_native, m) {
    m.doc() = "Native half of vqgauss_tools; use the functions of the package itself.";
    // The model records are vqgauss's own classes.
    py::module_::import("vqgauss");

    m.def("score_samples", &ScoreSamples, py::arg("model"), py::arg("X"), py::arg("posteriors"), py::arg("first") = 0,
          py::arg("total") = -1,
          "(log_density, posteriors or None) of every vector under the mixture; X is the piece from vector "
          "first of a data set of total vectors when total >= 0.");
    m.def("llr", &LogLikelihoodRatio, py::arg("model"), py::arg("ubm"), py::arg("X"), py::arg("top"),
          "Per-vector ln p_model(x) - ln p_ubm(x), on the UBM's top best components when top > 0.");
    m.def("assign", &Assign, py::arg("codebook"), py::arg("X"), py::arg("first") = 0, py::arg("total") = -1,
          "(labels, distances): each vector's nearest centre and its distance; X a piece as for score_samples.");
    m.def("train", &Train, py::arg("X"), py::arg("start"), py::arg("max_iter"), py::arg("tol"), py::arg("mean_gain"),
          py::arg("callback"), py::arg("blocked") = false, py::arg("reg_covar") = 0.0,
          py::arg("weights") = py::none(),
          "(model, n_iter, converged, history, kept, drops, floored) of EM from start.");
    m.def("stats", &Statistics, py::arg("model"), py::arg("X"), py::arg("weights") = py::none(),
          py::arg("second") = true,
          "(n, first, second, count, loglik, data_score) of one E-step from model; second all 0 unless asked.");
    m.def("m_step", &MStepFrom, py::arg("n"), py::arg("first"), py::arg("second"), py::arg("count"),
          py::arg("reg_covar"), "(model, kept, drops): EM's M-step from sums.");
    m.def("train_parts", &TrainParts, py::arg("start"), py::arg("total"), py::arg("D"), py::arg("max_iter"),
          py::arg("tol"), py::arg("mean_gain"), py::arg("callback"), py::arg("estep"), py::arg("reg_covar") = 0.0,
          "(model, n_iter, converged, history, kept, drops, floored) of EM over a data set in pieces; estep(model) "
          "sums them.");
    m.def("mixture_sums", &MixtureSums, py::arg("model"), py::arg("X"), py::arg("first"), py::arg("total"),
          py::arg("block_log_sums"),
          "(num, lengths, parts, flags, block_log_sums) of the E-step over a piece from vector first.");
    m.def("codebook_sums", &CodebookSums, py::arg("codebook"), py::arg("X"), py::arg("first"), py::arg("total"),
          "(num, counts, lengths, parts, flags) of a k-means pass over a piece from vector first.");
    m.def("mixture_totals", &MixtureTotals, py::arg("K"), py::arg("D"), py::arg("num"), py::arg("lengths"),
          py::arg("parts"), py::arg("flags"), "The stats tuple from the merged blocked sums of a mixture.");
    m.def("merge_sums", &MergeSums, "(lengths, parts, flags) of two sets of exact sums added.");
    m.def("round_sums", &RoundSums, "The exact sums rounded to nearest.");
    m.def("kmeans_blocked", &KMeansBlocked, py::arg("codebook"), py::arg("total"), py::arg("D"), py::arg("X"),
          py::arg("sums"), py::arg("max_iter") = MAXITERRATION, py::arg("tol") = KMEAN_THRESH,
          "(codebook, n_iter): k-means from codebook with blocked sums, in-process (X) or over pieces (sums).");
    m.def("log_sum", &LogSumOf, py::arg("logs"), "LSMALL log-added with each of logs in order.");
    m.def("centre_movement", &CentreMovement, py::arg("before"), py::arg("after"),
          "How far k-means' centres moved in a pass, as its stop rule measures it (ClastersDistance).");
    m.def("drop_threshold", &DropThreshold, py::arg("total"), py::arg("clusters"),
          "k-means' drop rule: a cluster with fewer members (or less weight) than this is dropped after a pass.");
    m.def("lbg_reliable", &ReliableSplitting, py::arg("n"), py::arg("k"),
          "Whether the splitting codebook grows k clusters from n vectors (at least 12 per cluster).");
    vqpy::BindScoring(m);
    vqpy::BindModelArrays(m);
    // The core's constants, so that the Python half never types them again.
    m.attr("SUM_BLOCK") = vqblocked::kSumBlock;
    m.attr("DEV_FLOOR") = kDevFloor;
    m.attr("EM_THRESH") = EM_THRESH;
    m.attr("KMEAN_THRESH") = KMEAN_THRESH;
    m.attr("MAXITERRATION") = MAXITERRATION;
    m.attr("MAX_THREADS_PER_CORE") = vqpar::kMaxThreadsPerCore;
    m.def(
        "lbg",
        [](const TMatrix& X, int n) {
            vqpy::FlushPythonStdout();
            return vqpy::Run([&] { return TLindeBuzoGray().LindeBuzoGray_N(X, n); });
        },
        py::arg("X"), py::arg("n"), "The splitting codebook of n clusters (LindeBuzoGray_N).");
    // The driver with progress and a k-means stop of the caller's: grown(n)
    // is called, with the lock, whenever the codebook has grown to n.
    m.def(
        "lbg_run",
        [](const TMatrix& X, int n, const py::object& grown, int maxIter, double tol) {
            RKMeansStop stop = KMeansStop(maxIter, tol);
            std::function<void(int)> report;
            if (!grown.is_none())
                report = [&](int cls) {
                    py::gil_scoped_acquire gil;
                    grown(cls);
                };
            vqpy::FlushPythonStdout();
            RModelStage cb = vqpy::Run([&] { return TLindeBuzoGray().LindeBuzoGray_N(X, n, report, &stop); });
            return py::make_tuple(std::move(cb), stop.NIter);
        },
        py::arg("X"), py::arg("n"), py::arg("grown"), py::arg("max_iter"), py::arg("tol"),
        "(codebook, n_iter of its last k-means) of the splitting driver, reporting growth to grown.");
    m.def(
        "kmeans_run",
        [](const TMatrix& X, RModelStage codebook, int maxIter, double tol) {
            CheckCodebook(codebook, X);
            RKMeansStop stop = KMeansStop(maxIter, tol);
            RModelStage cb = vqpy::Run([&] { return TLindeBuzoGray().K_MeanGeneral(X, std::move(codebook), stop); });
            return py::make_tuple(std::move(cb), stop.NIter);
        },
        py::arg("X"), py::arg("codebook"), py::arg("max_iter"), py::arg("tol"),
        "(codebook, n_iter): k-means from the codebook's centres, stopped by max_iter and tol.");
    m.def(
        "kmeans",
        [](const TMatrix& X, RModelStage codebook) {
            CheckCodebook(codebook, X);
            return vqpy::Run([&] { return TLindeBuzoGray().K_MeanGeneral(X, std::move(codebook)); });
        },
        py::arg("X"), py::arg("codebook"), "K-means from the codebook's centres (K_MeanGeneral).");
    // Seeding and drawing in one call, under the lock, so that no other
    // thread's draws fall between them.
    m.def(
        "random_codebook",
        [](const TMatrix& X, int n, unsigned seed) {
            std::srand(seed);
            return TLindeBuzoGray().RandomInitPoint(X, n);
        },
        py::arg("X"), py::arg("n"), py::arg("seed"), "srand(seed), then RandomInitPoint(X, n).");
    m.def("seed", [](unsigned n) { std::srand(n); }, py::arg("n"), "Seeds the C library's generator (srand).");
    m.def("set_num_threads", &vqpar::SetNumThreads, py::arg("n"), "Threads per loop; n <= 0 restores the default.");
    m.def("get_num_threads", &vqpar::NumThreads, "Threads per loop.");
    m.def("max_threads", &vqpar::MaxThreads, "The most threads per loop: kMaxThreadsPerCore per core.");
    m.def(
        "_distance_counts",
        [] { return py::make_tuple(vqcount::Read(vqcount::kScored), vqcount::Read(vqcount::kSkipped)); },
        "(scored, skipped) distances of the assignment passes since the last reset.");
    m.def("_reset_distance_counts", &vqcount::ResetDistances, "Zeroes the distance counters.");
    m.def(
        "_pass_counts",
        [] {
            py::dict d;
            d["passes"] = vqcount::Read(vqcount::kPasses);
            d["holed_passes"] = vqcount::Read(vqcount::kHoledPasses);
            d["visited"] = vqcount::Read(vqcount::kVisited);
            d["second_tests"] = vqcount::Read(vqcount::kSecondTests);
            d["rescored"] = vqcount::Read(vqcount::kRescored);
            d["exact_rescored"] = vqcount::Read(vqcount::kExactRescored);
            d["fresh_bounds"] = vqcount::Read(vqcount::kFreshBounds);
            d["moved"] = vqcount::Read(vqcount::kMoved);
            d["rows_resummed"] = vqcount::Read(vqcount::kRowsResummed);
            d["close_calls"] = vqcount::Read(vqcount::kCloseCalls);
            d["exact_stops"] = vqcount::Read(vqcount::kExactStops);
            d["skipped_splits"] = vqcount::Read(vqcount::kSkippedSplits);
            return d;
        },
        "What the k-means passes did since the last reset: passes (and of them those with holes left by dropped "
        "centres), vectors visited, left by the first bound test "
        "to the second, rescored (of them by the exact kernel) and moved, group bounds worked out afresh for a "
        "split's copies, rows re-added into exact sums, close calls labelled from the exact centres, stop tests "
        "decided on exact centres, splits proved to be rolled back and not made.");
    m.def("_reset_pass_counts", &vqcount::ResetPasses, "Zeroes the pass counters.");

    vqpy::InstallInterruptHook();
}
