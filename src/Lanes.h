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

// Eight doubles side by side, one per centre or component.  GCC maps the
// element-wise operations onto whatever registers a clone's instruction set
// has (four SSE2 pairs, two AVX2 halves, one AVX-512 register), each lane
// rounding exactly as a scalar would.  LanesU loads and stores unaligned.
constexpr int kLanes = 8;
typedef double Lanes __attribute__((vector_size(kLanes * sizeof(double))));
typedef double LanesU __attribute__((vector_size(kLanes * sizeof(double)), aligned(sizeof(double))));
