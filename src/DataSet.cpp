/*
 * Turns nested rows into one contiguous matrix, refusing input whose squares could overflow later
 * sums. FromRows derives a magnitude limit from the set's shape, then checks and copies each value
 * in one pass, so a bad value throws before any matrix is returned.
 */
#include "DataSet.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "Checks.h"

namespace vqdata {

double MagnitudeLimit(long long N, long long D) {
    // The floor of 1 keeps the divisor below nonzero when N and D are both 0.
    const double terms = double(std::max(std::max(N, D), 1LL));
    // For N = 1000 and D = 10, terms is 1000 and the limit about 1.5e152.
    return std::sqrt(std::numeric_limits<double>::max() / (8.0 * terms));
}

std::string BadValue(const std::string& where, double value, double limit) {
    const std::string text = vqcheck::Num(value);
    if (!std::isfinite(value)) return where + " is not finite (" + text + ")";
    char lim[40];
    std::snprintf(lim, sizeof lim, "%.3g", limit);
    return where + " is " + text + ", beyond the largest magnitude this data set allows (" + lim +
           "): squares and sums of squares of such values overflow; rescale the data";
}

void RequireDimension(const TMatrix& X) {
    if (X.N > 0 && X.D == 0) throw std::invalid_argument("data set: the first vector is empty (dimension 0)");
}

void RequireVectors(const TMatrix& X) {
    // Tested first because RequireDimension lets N == 0 through.
    if (X.N == 0) throw std::invalid_argument("data set is empty");
    RequireDimension(X);
}

TMatrix FromRows(const TDataSet& rows, bool allowEmpty, bool allowZeroDim) {
    TMatrix X;
    // Must precede the read of rows[0]; an allowed empty set returns as 0 x 0.
    if (rows.empty()) {
        if (allowEmpty) return X;
        throw std::invalid_argument("data set is empty");
    }
    const std::size_t D = rows[0].size();
    if (D == 0 && !allowZeroDim) throw std::invalid_argument("data set: the first vector is empty (dimension 0)");
    X.N = int(rows.size());
    X.D = int(D);
    X.Values.resize(rows.size() * D);
    const double limit = MagnitudeLimit((long long)rows.size(), (long long)D);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::vector<double>& x = rows[i];
        // The copy below reads D components unchecked, so a shorter row has to stop here.
        if (x.size() < D)
            throw std::invalid_argument("data set: vector " + std::to_string(i) + " has " + std::to_string(x.size()) +
                                        " components, fewer than the " + std::to_string(D) + " of the first vector");
        double* out = X.Row(int(i));
        for (std::size_t k = 0; k < D; ++k) {
            // Written as a negated <= so that NaN, which fails every comparison, is refused along
            // with infinities.
            if (!(std::fabs(x[k]) <= limit))
                throw std::invalid_argument(BadValue(
                    "data set: vector " + std::to_string(i) + " component " + std::to_string(k), x[k], limit));
            out[k] = x[k];
        }
    }
    return X;
}

}  // namespace vqdata
