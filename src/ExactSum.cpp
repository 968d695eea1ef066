#include "ExactSum.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace vqexact {

void TExactSums::Grow() {
    std::vector<double> wider(n_ * cap_ * 2);
    for (std::size_t i = 0; i < n_; ++i)
        for (std::size_t k = 0; k < len_[i]; ++k) wider[i * cap_ * 2 + k] = parts_[i * cap_ + k];
    parts_.swap(wider);
    cap_ *= 2;
}

// A term that is not finite, or a total that overflows, is no longer a sum
// of parts: sum i becomes the flag alone, which no finite term changes.
void TExactSums::Flag(std::size_t i, std::uint8_t what) {
    if (special_.empty()) special_.assign(n_, 0);
    special_[i] |= what;
    len_[i] = 0;
}

void TExactSums::Add(std::size_t i, double x) {
    if (!std::isfinite(x)) return Flag(i, std::isnan(x) ? kNaN : x > 0 ? kPosInf : kNegInf);
    if (x == 0 || (!special_.empty() && special_[i])) return;  // +-0 changes no total; an empty sum is +0
    // Grow-expansion with zero elimination: x runs up through the parts,
    // each two-sum leaving its exact rounding error behind as a part.
    double* p = &parts_[i * cap_];
    const std::size_t n = len_[i];
    std::size_t kept = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const double y = p[k], hi = x + y;
        // Sums of data within the magnitude limit never overflow.
        if (!std::isfinite(hi)) return Flag(i, hi > 0 ? kPosInf : kNegInf);
        // Two-sum (Knuth): hi + lo == x + y exactly, round to nearest.
        const double yv = hi - x;
        const double lo = (x - (hi - yv)) + (y - yv);
        if (lo != 0) p[kept++] = lo;
        x = hi;
    }
    if (x != 0) {
        if (kept == cap_) {
            Grow();
            p = &parts_[i * cap_];
        }
        p[kept++] = x;
    }
    len_[i] = std::uint8_t(kept);
}

void TExactSums::AddAll(const double* x) {
    for (std::size_t i = 0; i < n_; ++i) Add(i, x[i]);
}

void TExactSums::Merge(const TExactSums& other) {
    if (other.Size() != Size()) throw std::invalid_argument("exact sums: merging sums of different sizes");
    for (std::size_t i = 0; i < n_; ++i) {
        if (!other.special_.empty() && other.special_[i]) {
            Flag(i, other.special_[i]);
            continue;
        }
        for (std::size_t k = 0; k < other.len_[i]; ++k) Add(i, other.parts_[i * other.cap_ + k]);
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
    const double* p = &parts_[i * cap_];
    std::size_t n = len_[i];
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
    for (std::size_t i = 0; i < n_; ++i) out[i] = Rounded(i);
}

void TExactSums::Export(std::vector<std::int32_t>& lengths, std::vector<double>& parts,
                        std::vector<std::uint8_t>& special) const {
    lengths.resize(n_);
    parts.clear();
    for (std::size_t i = 0; i < n_; ++i) {
        lengths[i] = std::int32_t(len_[i]);
        parts.insert(parts.end(), parts_.begin() + i * cap_, parts_.begin() + i * cap_ + len_[i]);
    }
    special = special_.empty() ? std::vector<std::uint8_t>(n_, 0) : special_;
}

TExactSums TExactSums::Import(const std::int32_t* lengths, std::size_t n, const double* parts, std::size_t nParts,
                              const std::uint8_t* special) {
    TExactSums s(n);
    std::size_t at = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (lengths[i] < 0 || std::size_t(lengths[i]) > nParts - at)
            throw std::invalid_argument("exact sums: the lengths do not match the parts");
        if (special[i] & ~(kPosInf | kNegInf | kNaN)) throw std::invalid_argument("exact sums: bad flags");
        // Re-adding the parts rebuilds a valid expansion whatever was sent.
        for (std::int32_t k = 0; k < lengths[i]; ++k) s.Add(i, parts[at + std::size_t(k)]);
        at += std::size_t(lengths[i]);
        if (special[i]) s.Flag(i, special[i]);
    }
    if (at != nParts) throw std::invalid_argument("exact sums: the lengths do not match the parts");
    return s;
}

}  // namespace vqexact
