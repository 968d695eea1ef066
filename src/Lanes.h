// The SIMD vocabulary of the hot loops: the lane type that carries eight
// centres or components side by side, and the macro that compiles a loop
// once per instruction-set level.  Below every kernel; no Python in here.
#pragma once

// Hot loops are compiled once per instruction-set level and picked at load
// time by the CPU (GCC function multi-versioning); see VQGAUSS_SIMD_LEVELS.
#ifdef VQ_CLONES
#define VQ_HOT __attribute__((target_clones(VQ_CLONES)))
#else
#define VQ_HOT
#endif

// The kernels a hot loop calls: always inlined, so that each clone of the
// loop gets them compiled for its own instruction set (a call from one
// clone into another function dispatches through the loader, and a call to
// a plain function runs baseline code).
#define VQ_KERNEL inline __attribute__((always_inline))

// Doubles per 64-byte cache line: the step of the hot loops' fetches ahead.
constexpr int kLineDoubles = 8;

// Fetches the cache lines of n consecutive values from p into the cache:
// one value per line, and the last value, whose line a row that does not
// start on a line's boundary spills into.
template <class T>
VQ_KERNEL void FetchLines(const T* p, int n) {
    constexpr int kPerLine = kLineDoubles * int(sizeof(double) / sizeof(T));
    for (int k = 0; k < n; k += kPerLine) __builtin_prefetch(p + k);
    __builtin_prefetch(p + n - 1);
}

// Eight doubles side by side, one per centre or component, each lane
// rounding exactly as a scalar would.
//
// They are two halves of four, not one 64-byte vector: GCC lowers a vector
// wider than the registers of a clone (AVX2's are 32 bytes) through the
// stack and general registers, element by element, which made every kernel
// several times slower than the arithmetic.  Two 32-byte halves stay in
// registers on AVX2 and AVX-512 alike.  LanesU is the same eight doubles at
// any double-aligned address, for loads and stores.
constexpr int kLanes = 8;
// Four doubles side by side: one AVX2 register, two SSE2 ones, half an
// AVX-512 one; kernels with four accumulators per vector use them directly.
typedef double Quad __attribute__((vector_size(4 * sizeof(double))));
typedef double QuadU __attribute__((vector_size(4 * sizeof(double)), aligned(sizeof(double))));

struct Lanes {
    Quad lo, hi;
    double operator[](int i) const { return i < 4 ? lo[i] : hi[i - 4]; }
    Lanes& operator+=(const Lanes& b) {
        lo += b.lo;
        hi += b.hi;
        return *this;
    }
};

struct __attribute__((aligned(sizeof(double)))) LanesU {
    QuadU lo, hi;
    operator Lanes() const { return Lanes{lo, hi}; }
    LanesU& operator=(const Lanes& v) {
        lo = v.lo;
        hi = v.hi;
        return *this;
    }
};

inline Lanes operator+(const Lanes& a, const Lanes& b) { return {a.lo + b.lo, a.hi + b.hi}; }
inline Lanes operator-(const Lanes& a, const Lanes& b) { return {a.lo - b.lo, a.hi - b.hi}; }
inline Lanes operator*(const Lanes& a, const Lanes& b) { return {a.lo * b.lo, a.hi * b.hi}; }
inline Lanes operator/(const Lanes& a, const Lanes& b) { return {a.lo / b.lo, a.hi / b.hi}; }
inline Lanes operator+(const Lanes& a, double b) { return {a.lo + b, a.hi + b}; }
inline Lanes operator-(const Lanes& a, double b) { return {a.lo - b, a.hi - b}; }
inline Lanes operator*(double a, const Lanes& b) { return {a * b.lo, a * b.hi}; }

// Lane by lane, b where b < a, else a (so a NaN in b never replaces a).
inline Lanes TakeSmaller(const Lanes& a, const Lanes& b) {
    return {b.lo < a.lo ? b.lo : a.lo, b.hi < a.hi ? b.hi : a.hi};
}

// Eight floats side by side: one AVX2 register, two SSE2 ones.  Only the
// screen of the nearest-centre search computes in floats, and its sums are
// bounds, not results (ScreenRows.h).  FloatsU: at any float-aligned address.
typedef float Floats __attribute__((vector_size(8 * sizeof(float))));
typedef float FloatsU __attribute__((vector_size(8 * sizeof(float)), aligned(sizeof(float))));
// Eight ints side by side, beside Floats: a comparison of Floats gives a
// mask of this type, and lane numbers kept in it are picked by that mask.
typedef int Ints __attribute__((vector_size(8 * sizeof(int))));
