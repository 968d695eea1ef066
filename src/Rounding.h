// The arithmetic of bounds: a value just computed by one double operation
// (which rounds by at most 2^-53 of its result) moved outward by a relative
// 2^-50, so that it stays an upper (RoundUp) or lower (RoundDown) bound.
// Shared by the assignment's bounds and the screen's brackets.
#pragma once

#include <algorithm>
#include <cmath>

#include "Lanes.h"

inline double RoundUp(double v) { return v + std::fabs(v) * 0x1p-50; }
// The same, four lanes at a time.
VQ_KERNEL Quad RoundUp(Quad v) { return v + (v < 0 ? -v : v) * 0x1p-50; }
// A group bound of +inf (the group holds no centre but the vector's own)
// must stay +inf: inf - inf would be NaN, which every min() over the bounds
// then skips, so that a centre later split into the group would never be
// scored against the vector.
inline double RoundDown(double v) { return v < __builtin_inf() ? v - std::fabs(v) * 0x1p-50 : v; }
// The same, four lanes at a time.
VQ_KERNEL Quad RoundDown(Quad v) {
    const Quad size = v < 0 ? -v : v;
    return v < __builtin_inf() ? v - size * 0x1p-50 : v;
}

// A lower bound on a distance from a difference v just computed by one
// double operation, for the widened group bounds (a row of them on every
// refresh, the least of them on every first test): v shrunk by a relative
// 2^-50 in one multiplication where v > 0, and 0, a bound on every
// distance, where it is not; two operations to RoundDown's five.  For
// v > 0 the product lies below the exact difference (docs/design.md, "Why
// the widened bounds stay below"); +inf stays +inf.  The scalar form
// clamps with std::max, one instruction, where a comparison compiled to a
// branch.
inline double RoundDownDistance(double v) { return std::max(v, 0.0) * (1 - 0x1p-50); }
// The same, four lanes at a time.
VQ_KERNEL Quad RoundDownDistance(Quad v) { return (v > 0 ? v : Quad{}) * (1 - 0x1p-50); }
