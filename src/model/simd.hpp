// Vector helpers of the fast chi2 and the kinematic convolution: GCC vector
// types of W lanes, aligned and unaligned loads and stores, and the target
// attributes of the three paths (SSE2: the x86-64 baseline, AVX2, AVX-512).
//
// A kernel is written once as an always-inline template over W and compiled
// into one function per path: the default target with W = 2 doubles, and
// functions with target("avx2") (W = 4) and target("avx512f,avx512vl,
// avx512dq,avx512bw") (W = 8; every AVX-512 CPU since the first Xeon ones has
// the four), chosen at run time from the CPU (core::default_simd_path). Lanes
// only ever hold independent sums, each adding its terms in the order of the
// scalar loop, so every path gives the bits of the scalar code. A helper that
// needs target-specific intrinsics (gathers, mask compares) is a target
// function of its own, inlined by `flatten` on the path's entry point. No
// target enables FMA and the project builds with -ffp-contract=off: no path
// contracts a multiply and an add (a test checks the built library for
// fused instructions).
#ifndef KORVANDEL_MODEL_SIMD_HPP
#define KORVANDEL_MODEL_SIMD_HPP

#include <cstring>

#include "core/state.hpp"

// The vector types are passed only between always-inline helpers, so the
// ABI note for wide vectors passed by value does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

#define KORVANDEL_TARGET_AVX2 __attribute__((target("avx2")))
#define KORVANDEL_TARGET_AVX512 __attribute__((target("avx512f,avx512vl,avx512dq,avx512bw")))
#define KORVANDEL_INLINE [[gnu::always_inline]] inline

namespace korvandel::model::simd {

template <class T, int W>
struct VecOf {
  typedef T type __attribute__((vector_size(sizeof(T) * W)));
};
template <int W>
using VD = typename VecOf<double, W>::type;     // W doubles
template <int W>
using VF = typename VecOf<float, W>::type;      // W floats
template <int W>
using VI = typename VecOf<int, W>::type;        // W 32-bit integers
template <int W>
using VL = typename VecOf<long long, W>::type;  // W 64-bit integers (masks of double lanes)

// Aligned (to the vector's size) and unaligned access.
template <class V, class T>
KORVANDEL_INLINE V load(const T* p) {
  return *reinterpret_cast<const V*>(p);
}
template <class V, class T>
KORVANDEL_INLINE V loadu(const T* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class V, class T>
KORVANDEL_INLINE void store(T* p, V v) {
  *reinterpret_cast<V*>(p) = v;
}
template <class V, class T>
KORVANDEL_INLINE void storeu(T* p, V v) {
  std::memcpy(p, &v, sizeof v);
}

// Every lane x (no arithmetic, so -0 stays -0).
template <class V, class T>
KORVANDEL_INLINE V splat(T x) {
  V v;
  for (int l = 0; l < static_cast<int>(sizeof(V) / sizeof(T)); ++l) v[l] = x;
  return v;
}

// Lane l holds l.
template <class V, class T>
KORVANDEL_INLINE V iota() {
  V v;
  for (int l = 0; l < static_cast<int>(sizeof(V) / sizeof(T)); ++l) v[l] = static_cast<T>(l);
  return v;
}

constexpr int lanes(core::SimdPath p) {
  return p == core::SimdPath::avx512 ? 8 : p == core::SimdPath::avx2 ? 4 : 2;
}

inline const char* path_name(core::SimdPath p) {
  return p == core::SimdPath::avx512 ? "AVX-512" : p == core::SimdPath::avx2 ? "AVX2" : "SSE2";
}

// The widest path this CPU runs (whatever the build pins).
inline core::SimdPath cpu_path() { return core::cpu_simd_path(); }

}  // namespace korvandel::model::simd

#endif
