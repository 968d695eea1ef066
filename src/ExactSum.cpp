#include "ExactSum.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace vqexact {

void TExactSums::Add(std::size_t i, double x) {
    if (!std::isfinite(x)) {
        if (special_.empty()) special_.assign(parts_.size(), 0);
        special_[i] |= std::isnan(x) ? kNaN : x > 0 ? kPosInf : kNegInf;
        parts_[i].clear();
        return;
    }
    if (x == 0 || (!special_.empty() && special_[i])) return;  // +-0 changes no total; an empty sum is +0
    // Grow-expansion with zero elimination: x runs up through the parts,
    // each two-sum leaving its exact rounding error behind as a part.
    std::vector<double>& p = parts_[i];
    std::size_t kept = 0;
    for (double y : p) {
        const double hi = x + y;
        if (!std::isfinite(hi)) {
            // The total overflows (sums of data within the magnitude limit
            // never do): it is recorded as an infinity of its sign, which
            // no finite term changes any more.
            if (special_.empty()) special_.assign(parts_.size(), 0);
            special_[i] |= hi > 0 ? kPosInf : kNegInf;
            p.clear();
            return;
        }
        // Two-sum (Knuth): hi + lo == x + y exactly, round to nearest.
        const double yv = hi - x;
        const double lo = (x - (hi - yv)) + (y - yv);
        if (lo != 0) p[kept++] = lo;
        x = hi;
    }
    p.resize(kept);
    if (x != 0) p.push_back(x);
}

void TExactSums::AddAll(const double* x) {
    for (std::size_t i = 0; i < parts_.size(); ++i) Add(i, x[i]);
}

void TExactSums::Merge(const TExactSums& other) {
    if (other.Size() != Size()) throw std::invalid_argument("exact sums: merging sums of different sizes");
    for (std::size_t i = 0; i < parts_.size(); ++i)
        for (double y : other.parts_[i]) Add(i, y);
    if (!other.special_.empty()) {
        if (special_.empty()) special_.assign(parts_.size(), 0);
        for (std::size_t i = 0; i < parts_.size(); ++i) special_[i] |= other.special_[i];
    }
}

double TExactSums::Rounded(std::size_t i) const {
    if (!special_.empty() && special_[i]) {
        const std::uint8_t s = special_[i];
        if ((s & kNaN) || ((s & kPosInf) && (s & kNegInf))) return std::numeric_limits<double>::quiet_NaN();
        return s & kPosInf ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
    }
    // The parts do not overlap and grow in magnitude: summing from the top
    // down, the first inexact addition decides the rounding, and only an
    // exact half-way case needs the sign of what lies below it (CPython's
    // math.fsum, whose result this is).
    const std::vector<double>& p = parts_[i];
    std::size_t n = p.size();
    if (n == 0) return 0.0;
    double hi = p[--n], lo = 0;
    while (n > 0) {
        const double x = hi, y = p[--n];
        hi = x + y;
        const double yr = hi - x;
        lo = y - yr;
        if (lo != 0) break;
    }
    if (n > 0 && ((lo < 0 && p[n - 1] < 0) || (lo > 0 && p[n - 1] > 0))) {
        const double y = lo * 2, x = hi + y;
        if (y == x - hi) hi = x;
    }
    return hi;
}

void TExactSums::RoundedAll(double* out) const {
    for (std::size_t i = 0; i < parts_.size(); ++i) out[i] = Rounded(i);
}

void TExactSums::Export(std::vector<std::int32_t>& lengths, std::vector<double>& parts,
                        std::vector<std::uint8_t>& special) const {
    lengths.resize(parts_.size());
    parts.clear();
    for (std::size_t i = 0; i < parts_.size(); ++i) {
        lengths[i] = std::int32_t(parts_[i].size());
        parts.insert(parts.end(), parts_[i].begin(), parts_[i].end());
    }
    special = special_.empty() ? std::vector<std::uint8_t>(parts_.size(), 0) : special_;
}

TExactSums TExactSums::Import(const std::int32_t* lengths, std::size_t n, const double* parts, std::size_t nParts,
                              const std::uint8_t* special) {
    TExactSums s(n);
    std::size_t at = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (lengths[i] < 0 || std::size_t(lengths[i]) > nParts - at)
            throw std::invalid_argument("exact sums: the lengths do not match the parts");
        // Re-adding the parts rebuilds a valid expansion whatever was sent.
        for (std::int32_t k = 0; k < lengths[i]; ++k) s.Add(i, parts[at + std::size_t(k)]);
        at += std::size_t(lengths[i]);
        if (special[i] & ~(kPosInf | kNegInf | kNaN)) throw std::invalid_argument("exact sums: bad flags");
        if (special[i]) {
            if (s.special_.empty()) s.special_.assign(n, 0);
            s.special_[i] |= special[i];
        }
    }
    if (at != nParts) throw std::invalid_argument("exact sums: the lengths do not match the parts");
    return s;
}

}  // namespace vqexact
