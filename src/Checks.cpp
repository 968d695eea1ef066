#include "Checks.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "DataSet.h"
#include "Model.h"

namespace vqcheck {

std::invalid_argument Bad(const std::string& what) { return std::invalid_argument(what); }

std::string Num(double v) {
    char text[40];
    *std::to_chars(text, text + sizeof text - 1, v).ptr = 0;
    return text;
}

std::string At(const char* table, int j, size_t k) {
    return std::string("model: ") + table + " row " + std::to_string(j) + " component " + std::to_string(k);
}

namespace {

// Three significant digits, for limits and thresholds that the user reads
// rather than types back.
std::string Short(double v) {
    char text[40];
    std::snprintf(text, sizeof text, "%.3g", v);
    return text;
}

// Rows 0..Cls-1 of one table hold D entries, or at least D.
void Rows(const std::vector<std::vector<double>>& T, const char* name, int Cls, size_t D, TRows rows) {
    if (T.size() < size_t(Cls))
        throw Bad(std::string("model: ") + name + " holds " + std::to_string(T.size()) +
                  " rows, fewer than Cls = " + std::to_string(Cls));
    for (int j = 0; j < Cls; ++j) {
        const size_t n = T[j].size();
        if (n < D || (rows == TRows::Exactly && n != D))
            throw Bad("model: row " + std::to_string(j) + " of " + name + " has " + std::to_string(n) +
                      " components, but the data have dimension " + std::to_string(D));
    }
}

void LogWeightCount(const RModelStage& rms) {
    if (rms.lnGaussPrb.size() < size_t(rms.Cls))
        throw Bad("model: lnGaussPrb holds " + std::to_string(rms.lnGaussPrb.size()) +
                  " entries, fewer than Cls = " + std::to_string(rms.Cls));
}

// Rows 0..Cls-1 of every table hold D entries (as `rows` says).
void Shape(const RModelStage& rms, size_t D, TRows rows) {
    LogWeightCount(rms);
    Rows(rms.Mean, "Mean", rms.Cls, D, rows);
    Rows(rms.Var, "Var", rms.Cls, D, rows);
    Rows(rms.lnVar, "lnVar", rms.Cls, D, rows);
}

// Deviations and their logs, which every density divides by and adds.  A
// log-deviation outside the logs of the positive finite doubles belongs to
// no deviation and can make a density infinite.
void Deviations(const RModelStage& rms, size_t D) {
    const double lnLeast = std::log(DBL_TRUE_MIN), lnMost = std::log(DBL_MAX);
    for (int j = 0; j < rms.Cls; ++j)
        for (size_t k = 0; k < D; ++k) {
            const double v = rms.Var[j][k], lv = rms.lnVar[j][k];
            if (!(v > 0) || !std::isfinite(v))
                throw Bad(At("Var", j, k) + " is " + Num(v) + ": a deviation must be positive and finite");
            if (!(lv >= lnLeast && lv <= lnMost))
                throw Bad(At("lnVar", j, k) + " is " + Num(lv) +
                          ", not the log of a positive finite deviation (between " + Short(lnLeast) + " and " +
                          Short(lnMost) + ")");
        }
}

}  // namespace

void ClusterCount(int NCls) {
    if (NCls < 1) throw Bad("NCls must be at least 1, got " + std::to_string(NCls));
}

void Centres(const RModelStage& Mdl, const TMatrix& X, TRows rows) {
    if (Mdl.Cls < 1) throw Bad("model: Cls must be at least 1, got " + std::to_string(Mdl.Cls));
    // With no vector there is no dimension to hold the rows to; D is 0 then
    // unless the caller knows it.
    const size_t vsize = X.N > 0 ? size_t(X.D) : 0;
    Rows(Mdl.Mean, "Mean", Mdl.Cls, vsize, X.N > 0 ? rows : TRows::AtLeast);
    const double limit = vqdata::MagnitudeLimit(X.N, X.D);
    for (int j = 0; j < Mdl.Cls; ++j)
        for (size_t k = 0; k < vsize; ++k)
            if (!(std::fabs(Mdl.Mean[j][k]) <= limit))
                throw Bad(vqdata::BadValue(At("Mean", j, k), Mdl.Mean[j][k], limit));
}

void ScoredMixture(const RModelStage& rms, const TMatrix& X) {
    if (rms.Cls < 0) throw Bad("model: Cls must not be negative, got " + std::to_string(rms.Cls));
    const size_t D = size_t(X.D);
    Shape(rms, D, TRows::AtLeast);
    for (int j = 0; j < rms.Cls; ++j) {
        const double w = rms.lnGaussPrb[j];
        if (std::isnan(w) || w == HUGE_VAL)
            throw Bad("model: lnGaussPrb entry " + std::to_string(j) + " is " + Num(w) +
                      ": a log-weight must be finite, or -inf for a component of weight 0");
    }
    for (int j = 0; j < rms.Cls; ++j)
        for (size_t k = 0; k < D; ++k)
            if (!std::isfinite(rms.Mean[j][k])) throw Bad(vqdata::BadValue(At("Mean", j, k), rms.Mean[j][k], 0));
    Deviations(rms, D);
}

void Mixture(const RModelStage& rms, const TMatrix& X, TRows rows) {
    Centres(rms, X, rows);
    LogWeightCount(rms);
    for (int j = 0; j < rms.Cls; ++j)
        if (!std::isfinite(rms.lnGaussPrb[j]))
            throw Bad("model: lnGaussPrb entry " + std::to_string(j) + " is " + Num(rms.lnGaussPrb[j]) +
                      ": the log-weights of a mixture to train or score must be finite");
    if (X.N == 0) return;
    const size_t D = size_t(X.D);
    Shape(rms, D, rows);
    Deviations(rms, D);
}

void Spread(const TMatrix& X) {
    if (X.N == 0) return;
    // Most data differ in every dimension within a few vectors; the scan
    // stops as soon as no dimension is left that might be constant.
    std::vector<char> same(size_t(X.D), 1);
    int left = X.D;
    const double* x0 = X.Row(0);
    for (int i = 1; i < X.N && left > 0; ++i) {
        const double* x = X.Row(i);
        for (int k = 0; k < X.D; ++k)
            if (same[k] && x[k] != x0[k]) {
                same[k] = 0;
                --left;
            }
    }
    for (int k = 0; k < X.D; ++k)
        if (same[k])
            throw Bad("EM_Alg: dimension " + std::to_string(k) + " of the data set has no spread (every vector has " +
                      Num(x0[k]) +
                      " there), and no Gaussian of positive deviation fits it; leave that dimension out");
}

void EveryComponentLost(const TMatrix& X, int NCls, bool atStart, double floor, const std::vector<RCollapse>& lost) {
    // A dimension whose spread over the whole set is at or below the floor
    // collapses every component, whatever their number; otherwise each
    // component settled on vectors that agree in some dimension although
    // the set varies there (as pixels that are always blank within one digit).
    for (int k = 0; k < X.D; ++k) {
        double mean = 0, var = 0;
        for (int i = 0; i < X.N; ++i) mean += X.Row(i)[k];
        mean /= X.N;
        for (int i = 0; i < X.N; ++i) var += (X.Row(i)[k] - mean) * (X.Row(i)[k] - mean);
        const double dev = std::sqrt(var / X.N);
        if (dev <= floor)
            throw Bad("EM_Alg: dimension " + std::to_string(k) + " of the data set spreads by a deviation of only " +
                      Short(dev) + ", at or below the " + Short(floor) +
                      " at which EM drops a component, so every component collapsed there; rescale that dimension "
                      "or leave it out");
    }
    // As many collapses are named as keep the message, with a binding's
    // hint, under 300 characters.
    const std::string head = atStart ? "EM_Alg: every starting cluster is constant in some dimension"
                                     : "EM_Alg: training lost every component";
    const std::string tail = ": EM drops a component at a deviation of " + Short(floor) +
                             " or less; use fewer components than " + std::to_string(NCls);
    std::string which;
    size_t shown = 0;
    for (; shown < lost.size(); ++shown) {
        const RCollapse& c = lost[shown];
        std::string one = std::string(atStart ? "cluster " : "component ") + std::to_string(c.Component);
        if (std::isnan(c.Mean)) {  // 0 / 0: no weight at all
            one += " kept no vectors";
        } else {
            one += " has the value " + Num(c.Mean) + " in dimension " + std::to_string(c.Dim) +
                   (atStart ? " for all its vectors" : " for nearly all its weight");
        }
        if (!atStart) one += " (iteration " + std::to_string(c.Iter) + ")";
        const std::string more =
            shown + 1 < lost.size() ? "; and " + std::to_string(lost.size() - shown - 1) + " more" : "";
        if (shown > 0 &&
            head.size() + which.size() + 2 + one.size() + more.size() + tail.size() + 3 + kHintRoom > 299)
            break;
        which += (shown ? "; " : "") + one;
    }
    if (shown < lost.size()) which += "; and " + std::to_string(lost.size() - shown) + " more";
    throw TEveryComponentLost(head + " (" + which + ")" + tail);
}

}  // namespace vqcheck
