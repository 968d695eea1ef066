// A data set laid out for the hot loops: N rows of D doubles in one
// contiguous block (row i at data + i * D), where the Python-facing data set
// (TDataSet) keeps one allocation per row.  D is the length of the first
// vector; components beyond it are not kept.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

typedef std::vector<std::vector<double>> TDataSet;

struct TMatrix {
    int N = 0;
    int D = 0;
    std::vector<double> Values;  // N * D, row-major

    const double* Row(int i) const { return Values.data() + std::size_t(i) * D; }
    double* Row(int i) { return Values.data() + std::size_t(i) * D; }
};

namespace vqdata {

// Largest magnitude accepted in a data set of N vectors of D components (and
// in the centres given with it): the algorithms add up N squares of values
// and D squares of differences of two values, so 4 * max(N, D) * limit^2
// must stay below the largest double, with a factor 2 to spare.
double MagnitudeLimit(long long N, long long D);

// Checks as in the Python-facing operations and copies the first vector's
// length of every row.  Throws std::invalid_argument naming the problem:
// an empty data set (unless allowEmpty), an empty first vector (unless
// allowZeroDim), a row shorter than the first, a value that is not finite or
// beyond MagnitudeLimit.
TMatrix FromRows(const TDataSet& rows, bool allowEmpty = false, bool allowZeroDim = false);

// Refuses an empty data set or one of dimension 0 (std::invalid_argument),
// for the operations that need at least one vector to work on.
void RequireVectors(const TMatrix& X);

// Refuses vectors of dimension 0 but lets an empty data set pass, for the
// operations that have nothing to do on no vectors.
void RequireDimension(const TMatrix& X);

// The message for a value that is not finite or beyond `limit`, shared by
// every conversion so that all of them refuse the same values alike.
std::string BadValue(const std::string& where, double value, double limit);

}  // namespace vqdata
