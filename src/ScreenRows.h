// Single-precision copies of the data rows and of the centres, each with a
// bound on how far it lies from its double-precision original, for the
// screen of the nearest-centre search: a distance computed in floats, eight
// centres to a register and half the bytes per row, brackets the true
// distance closely enough to decide almost every vector, and a vector it
// cannot decide is scored by the exact kernel.  No labels are made here.
#pragma once

#include <cmath>
#include <memory>
#include <vector>

#include "DataSet.h"
#include "Lanes.h"
#include "Rounding.h"

// The rows, shifted by a reference point (the data's mean) before rounding
// so that the rounding is relative to the spread of the data, not to its
// offset: row i's floats f satisfy |(x_i - Ref) - f| <= Err[i]
// (Euclidean norm).  Dp is D rounded up to whole lanes of eight floats; the
// padding is 0 in rows and centres alike, so it adds nothing.
struct TScreenRows {
    int N = 0, D = 0, Dp = 0;
    const double* Source = nullptr;  // the data it was made from
    bool Usable = false;             // false: values too large for floats' range, or too many components
    double Limit = 0;                // largest |component - Ref| the float sums stay finite for
    std::vector<double> Ref;
    std::vector<float> Rows;  // N x Dp
    std::vector<double> Err;
    const float* Row(int i) const { return Rows.data() + std::size_t(i) * Dp; }
    bool Of(const TMatrix& X) const { return Source == X.Values.data() && N == X.N && D == X.D; }
};

std::shared_ptr<const TScreenRows> MakeScreenRows(const TMatrix& X);

// The C centres for one pass, in the slots of the assignment (slot s holds
// centre CentreAt[s], -1 a hole): transposed (CT[k * Cp + s], NaN in holes
// and padding) for scoring eight slots at once, and as rows by centre
// number for a vector's own centre.  Err[c] bounds centre c's rounding, plus
// (with centreErr) its distance from the exact centre it stands for;
// GroupErr[g] is the largest Err of group g's centres.
struct TScreenCentres {
    bool Usable = false;
    int Cp = 0, Dp = 0;
    std::vector<float> CT, Rows;
    std::vector<double> Err, GroupErr;
    const float* Row(int c) const { return Rows.data() + std::size_t(c) * Dp; }
};

TScreenCentres MakeScreenCentres(const TScreenRows& S, const std::vector<std::vector<double>>& Mean, int C,
                                 const std::vector<int>& centreAt, int Cp, const double* centreErr);

// Bounds on the true distance between a row and a centre from the sum of
// squares s of their floats' differences, over Dp terms added in any order,
// and err = the row's Err plus the centre's: Hi(s, err) >= true distance
// >= Lo(s, err), each as computed here, rounding included.
//
// With n = Dp terms: each difference of floats rounds by a factor within
// 1 +- u (u = 2^-24; a subnormal difference is exact), each square by
// another and by at most 2^-150 more where it underflows, and each term
// passes through at most n - 1 additions of non-negative terms.  So the
// computed s and the true squared norm F of the difference satisfy
//   (F (1 - u)^3 - n 2^-150) (1 - u)^(n-1) <= s <= (F (1 + u)^3 + n 2^-150) (1 + u)^(n-1),
// whence, with gamma = (n + 2) u <= 1/2 and Tiny = n 2^-149 (>= n 2^-150
// times either power),
//   (s - Tiny)(1 - gamma) <= F <= (s + Tiny)(1 + 2 gamma).
// The true distance lies within err of sqrt(F) (the triangle inequality
// through the rounded points).  Each double operation rounds by at most
// 2^-53 of its result, which RoundUp and RoundDown cover (Rounding.h).
struct TScreenBounds {
    double Tiny = 0, GrowUp = 0, GrowDown = 0;
    explicit TScreenBounds(int Dp)
        : Tiny(Dp * 0x1p-149),
          GrowUp(RoundUp(1 + 2 * (Dp + 2) * 0x1p-24)),
          GrowDown(RoundDown(1 - (Dp + 2) * 0x1p-24)) {}
    double Hi(double s, double err) const {
        return RoundUp(RoundUp(std::sqrt(RoundUp(RoundUp(s + Tiny) * GrowUp))) + err);
    }
    double Lo(double s, double err) const {
        const double F = RoundDown(RoundDown(s - Tiny) * GrowDown);
        return RoundDown(RoundDown(std::sqrt(F > 0 ? F : 0.0)) - err);
    }
    // Lo for four sums side by side, each lane rounding as the scalar does.
    Quad Lo(Quad s, Quad err) const {
        Quad F = RoundDown(RoundDown(s - Tiny) * GrowDown);
        F = F > 0 ? F : Quad{};
        Quad root;
        for (int l = 0; l < 4; ++l) root[l] = std::sqrt(F[l]);
        return RoundDown(RoundDown(root) - err);
    }
    // Hi the same way.
    Quad Hi(Quad s, Quad err) const {
        const Quad F = RoundUp(RoundUp(s + Tiny) * GrowUp);
        Quad root;
        for (int l = 0; l < 4; ++l) root[l] = std::sqrt(F[l]);
        return RoundUp(RoundUp(root) + err);
    }
};
