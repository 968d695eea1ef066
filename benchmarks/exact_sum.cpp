// The two ways of adding block sums exactly, side by side on the work of an
// EM iteration with blocked sums: 2 K D + K + 1 sums (K = 64, D = 39), one
// value per sum per block of 2048 vectors, 977 blocks (2,000,000 vectors).
//
//   expansion: vqexact::TExactSums (Shewchuk expansions), what the library uses;
//   superacc : a fixed-point accumulator of the whole double range (67 digits
//              of 32 bits in 64-bit words, carries deferred), Neal's "small
//              superaccumulator" without its final rounding.
//
// Prints the time per value added, the time to merge two sets of sums, and
// the bytes a set of sums takes (which is what a worker ships per chunk).
//   g++ -O3 -ffp-contract=off -Isrc benchmarks/exact_sum.cpp src/ExactSum.cpp -o /tmp/exact_sum && /tmp/exact_sum
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "ExactSum.h"

namespace {

constexpr int kDigits = 67;  // 2^-1074 .. 2^1024 in 32-bit digits, one spare

struct TSuperAcc {
    std::int64_t d[kDigits] = {};
    void Add(double x) {
        std::uint64_t bits;
        std::memcpy(&bits, &x, 8);
        const int e = int((bits >> 52) & 0x7ff);
        std::uint64_t m = bits & ((1ull << 52) - 1);
        if (e) m |= 1ull << 52;
        const int at = (e ? e : 1) - 1;  // position of the mantissa's lowest bit above 2^-1074
        const int i = at / 32, s = at % 32;
        const unsigned __int128 w = (unsigned __int128)m << s;
        const std::int64_t sign = (bits >> 63) ? -1 : 1;
        d[i] += sign * std::int64_t(std::uint64_t(w) & 0xffffffffu);
        d[i + 1] += sign * std::int64_t(std::uint64_t(w >> 32) & 0xffffffffu);
        d[i + 2] += sign * std::int64_t(std::uint64_t(w >> 64));
    }
    void Merge(const TSuperAcc& o) {
        for (int i = 0; i < kDigits; ++i) d[i] += o.d[i];
    }
};

double Seconds(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
    const int K = 64, D = 39, nBlocks = 977;
    const std::size_t nSums = 2 * std::size_t(K) * D + K + 1;
    // Block sums as EM makes them: each sum's blocks alike in sign and
    // magnitude (posterior mass ~ 2048 / K, moments of unit-scale data,
    // log-densities ~ -50 per vector), with random low bits.
    std::mt19937_64 rng(1);
    std::uniform_real_distribution<double> u(0.5, 1.5);
    std::vector<double> scale(nSums);
    for (std::size_t i = 0; i < nSums; ++i)
        scale[i] = (i < std::size_t(K) ? 32.0 : i + 1 == nSums ? -1e5 : 30.0) * u(rng);
    std::vector<double> values(nSums * nBlocks);
    for (std::size_t k = 0; k < values.size(); ++k) values[k] = scale[k % nSums] * u(rng);

    double best[2][2] = {{1e9, 1e9}, {1e9, 1e9}};
    std::size_t bytesExp = 0;
    double check = 0;
    for (int rep = 0; rep < 5; ++rep) {
        auto t0 = std::chrono::steady_clock::now();
        vqexact::TExactSums a(nSums), b(nSums);
        for (int blk = 0; blk < nBlocks; ++blk) (blk % 2 ? b : a).AddAll(&values[std::size_t(blk) * nSums]);
        best[0][0] = std::min(best[0][0], Seconds(t0));
        t0 = std::chrono::steady_clock::now();
        a.Merge(b);
        best[0][1] = std::min(best[0][1], Seconds(t0));
        std::vector<std::int32_t> l;
        std::vector<double> p;
        std::vector<std::uint8_t> f;
        a.Export(l, p, f);
        bytesExp = l.size() * 4 + p.size() * 8 + f.size();
        check += a.Rounded(0);

        t0 = std::chrono::steady_clock::now();
        std::vector<TSuperAcc> sa(nSums), sb(nSums);
        for (int blk = 0; blk < nBlocks; ++blk)
            for (std::size_t i = 0; i < nSums; ++i) (blk % 2 ? sb : sa)[i].Add(values[std::size_t(blk) * nSums + i]);
        best[1][0] = std::min(best[1][0], Seconds(t0));
        t0 = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < nSums; ++i) sa[i].Merge(sb[i]);
        best[1][1] = std::min(best[1][1], Seconds(t0));
        check += double(sa[0].d[40]);
    }
    const double adds = double(nSums) * nBlocks;
    std::printf("%zu sums, %d blocks (best of 5)\n", nSums, nBlocks);
    std::printf("%-10s %12s %14s %14s\n", "method", "ns per add", "merge (ms)", "bytes per set");
    std::printf("%-10s %12.2f %14.3f %14zu\n", "expansion", best[0][0] / adds * 1e9, best[0][1] * 1e3, bytesExp);
    std::printf("%-10s %12.2f %14.3f %14zu\n", "superacc", best[1][0] / adds * 1e9, best[1][1] * 1e3,
                nSums * sizeof(TSuperAcc));
    std::fprintf(stderr, "(%g)\n", check);
}
