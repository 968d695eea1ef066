#include "ScreenRows.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

#include "Parallel.h"

namespace {

constexpr int kFloatLanes = 8;
constexpr int kMaxScreenDp = 1 << 16;  // the relative rounding of a float sum, (Dp + 2) 2^-24, stays small
constexpr int kRowChunk = 4096;
const double kInf = std::numeric_limits<double>::infinity();

// Rounds x - ref (D components) to floats in f (Dp, padded with 0) and
// returns a bound on the Euclidean norm of the rounding error, or +inf when
// a component lies beyond `limit`.  Per component, the double difference t
// is within 2^-53 |x - ref| of the true one and its float within
// 2^-24 |t| + 2^-150 of t (2^-150: half the least subnormal float), so the
// error is at most 2^-23 |t| + 2^-150 per component: in norm, at most
// 2^-23 ||t|| + sqrt(D) 2^-150.  ||t|| comes from a double sum of squares,
// whose relative rounding (under D 2^-53) the factor 1 + 2^-20 covers.
double RoundRow(const double* x, const double* ref, int D, int Dp, double limit, float* f) {
    double sumSq = 0;
    bool inRange = true;
    for (int k = 0; k < D; ++k) {
        const double t = x[k] - ref[k];
        inRange = inRange && std::fabs(t) <= limit;
        f[k] = float(t);
        sumSq += t * t;
    }
    for (int k = D; k < Dp; ++k) f[k] = 0.0f;
    if (!inRange) return kInf;
    return RoundUp(RoundUp(std::sqrt(sumSq) * (0x1p-23 * (1 + 0x1p-20))) + D * 0x1p-149);
}

}  // namespace

std::shared_ptr<const TScreenRows> MakeScreenRows(const TMatrix& X) {
    auto S = std::make_shared<TScreenRows>();
    S->N = X.N;
    S->D = X.D;
    S->Dp = (X.D + kFloatLanes - 1) / kFloatLanes * kFloatLanes;
    S->Source = X.Values.data();
    if (X.N == 0 || X.D == 0 || S->Dp > kMaxScreenDp) return S;
    // Every float difference of a row and a centre is then under
    // 2 limit (1 + 2^-24), and a sum of Dp squares of them under half the
    // largest float, with room for the sum's rounding.
    S->Limit = std::sqrt(double(FLT_MAX) / (8.0 * S->Dp));
    S->Ref.assign(X.D, 0.0);
    for (int i = 0; i < X.N; ++i)
        for (int k = 0; k < X.D; ++k) S->Ref[k] += X.Row(i)[k];
    for (double& r : S->Ref) r /= X.N;
    S->Rows.resize(size_t(X.N) * S->Dp);
    S->Err.resize(X.N);
    const int nChunks = (X.N + kRowChunk - 1) / kRowChunk;
    std::vector<char> inRange(nChunks, 1);
    vqpar::ForChunks(nChunks, [&](int chunk) {
        for (int i = chunk * kRowChunk; i < std::min(X.N, (chunk + 1) * kRowChunk); ++i) {
            S->Err[i] = RoundRow(X.Row(i), S->Ref.data(), X.D, S->Dp, S->Limit, S->Rows.data() + size_t(i) * S->Dp);
            if (!(S->Err[i] < kInf)) inRange[chunk] = 0;
        }
    });
    S->Usable = std::all_of(inRange.begin(), inRange.end(), [](char c) { return c != 0; });
    return S;
}

TScreenCentres MakeScreenCentres(const TScreenRows& S, const std::vector<std::vector<double>>& Mean, int C,
                                 const std::vector<int>& centreAt, int Cp, const double* centreErr) {
    TScreenCentres P;
    if (!S.Usable) return P;
    P.Cp = Cp;
    P.Dp = S.Dp;
    P.Rows.resize(size_t(C) * S.Dp);
    P.Err.resize(C);
    for (int c = 0; c < C; ++c) {
        const double err = RoundRow(Mean[c].data(), S.Ref.data(), S.D, S.Dp, S.Limit, &P.Rows[size_t(c) * S.Dp]);
        if (!(err < kInf)) return TScreenCentres{};  // a centre beyond the floats' range: no screen this pass
        P.Err[c] = centreErr ? RoundUp(err + centreErr[c]) : err;
    }
    P.CT.assign(size_t(S.Dp) * Cp, std::numeric_limits<float>::quiet_NaN());
    P.GroupErr.assign(Cp / kFloatLanes, 0.0);
    const int slots = centreAt.empty() ? C : int(centreAt.size());
    for (int slot = 0; slot < slots; ++slot) {
        const int c = centreAt.empty() ? slot : centreAt[slot];
        if (c < 0) continue;
        for (int k = 0; k < S.Dp; ++k) P.CT[size_t(k) * Cp + slot] = P.Row(c)[k];
        P.GroupErr[slot / kFloatLanes] = std::max(P.GroupErr[slot / kFloatLanes], P.Err[c]);
    }
    P.Usable = true;
    return P;
}
