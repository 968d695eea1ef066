// Exact sums of doubles, rounded once at the end.
//
// Each sum is kept as a Shewchuk expansion: a few doubles of increasing
// magnitude whose bits do not overlap and whose exact (unrounded) total is
// the exact total of everything added so far.  Adding a double is a chain of
// error-free two-sums over the expansion, so nothing is ever lost; two sets
// of sums merge by adding the parts of one into the other.  The total is
// exact, so the result does not depend on the order in which values arrive
// or partial sums are merged, and Rounded gives the exact total rounded to
// nearest (ties to even), as Python's math.fsum does.
//
// Expansions of sums whose terms have similar magnitudes (the block sums of
// a data set) stay one to three doubles long, which makes them cheaper to
// keep and to ship than a fixed-point superaccumulator of the whole double
// range (about 2,100 bits per sum).  No Python in here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vqexact {

class TExactSums {
public:
    explicit TExactSums(std::size_t n = 0) : n_(n), parts_(n * cap_), len_(n, 0) {}
    std::size_t Size() const { return n_; }

    // Adds x to sum i.  A term that is not finite is remembered apart: the
    // total becomes NaN, or +-inf when only infinities of one sign came.
    void Add(std::size_t i, double x);
    // Adds x[k] to sum k for every k < Size().
    void AddAll(const double* x);
    // Adds every sum of other (of the same size) into this one.
    void Merge(const TExactSums& other);

    // Sum i (every sum when out holds Size() entries) rounded to nearest.
    double Rounded(std::size_t i) const;
    void RoundedAll(double* out) const;

    // Flat form, for shipping between processes: Size() lengths, the parts
    // of all sums one after another, and the non-finite flags.
    void Export(std::vector<std::int32_t>& lengths, std::vector<double>& parts,
                std::vector<std::uint8_t>& special) const;
    // Throws std::invalid_argument when the arrays are not such a form.
    static TExactSums Import(const std::int32_t* lengths, std::size_t n, const double* parts, std::size_t nParts,
                             const std::uint8_t* special);

private:
    enum : std::uint8_t { kPosInf = 1, kNegInf = 2, kNaN = 4 };
    void Grow();
    void Flag(std::size_t i, std::uint8_t what);

    // The parts of sum i are parts_[i * cap_ + k] for k < len_[i], in one
    // table for all sums (no allocation per sum); cap_ doubles when some
    // expansion outgrows it.  An expansion of doubles never needs more than
    // about 40 parts.
    std::size_t n_;
    std::size_t cap_ = 4;
    std::vector<double> parts_;
    std::vector<std::uint8_t> len_;
    std::vector<std::uint8_t> special_;  // per sum, or empty when none is set
};

}  // namespace vqexact
