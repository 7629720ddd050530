#include "optimizer/chain_lanes.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cstdint>

#include "model/simd.hpp"

namespace korvandel::optimizer {

namespace {

using core::SimdPath;
using model::simd::loadu;
using model::simd::splat;
using model::simd::storeu;
using model::simd::VD;
using model::simd::VF;

// Bit k set when x[k] is not 0 (NaN included: the compares are unordered).
std::uint32_t nonzero_bits_sse2(const float* x) {
  return static_cast<std::uint32_t>(_mm_movemask_ps(_mm_cmpneq_ps(_mm_loadu_ps(x), _mm_setzero_ps())));
}
#if KORVANDEL_SIMD_BUILT >= 1
KORVANDEL_TARGET_AVX2 std::uint32_t nonzero_bits_avx2(const float* x) {
  return static_cast<std::uint32_t>(
      _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(x), _mm256_setzero_ps(), _CMP_NEQ_UQ)));
}
#endif
#if KORVANDEL_SIMD_BUILT >= 2
KORVANDEL_TARGET_AVX512 std::uint32_t nonzero_bits_avx512(const float* x) {
  return _mm512_cmp_ps_mask(_mm512_loadu_ps(x), _mm512_setzero_ps(), _CMP_NEQ_UQ);
}
#endif

// The serial sum over the nonzero terms: the terms of a block of 64 are
// marked in a mask (L at a time by Bits), then added in order. The additions
// form one dependent chain; leaving out the zeros (most of the fractions
// once a fit has settled at the box's lower limit) shortens it.
template <int L, std::uint32_t (*Bits)(const float*)>
KORVANDEL_INLINE float nonzero_sum(const float* x, int n) {
  float S = 0;
  for (int j0 = 0; j0 < n; j0 += 64) {
    const float* b = x + j0;
    const int len = std::min(64, n - j0);
    std::uint64_t m = 0;
    int k = 0;
    for (; k + L <= len; k += L) m |= static_cast<std::uint64_t>(Bits(b + k)) << k;
    for (; k < len; ++k) m |= static_cast<std::uint64_t>(b[k] != 0.0f) << k;
    for (; m != 0; m &= m - 1) S += b[std::countr_zero(m)];
  }
  return S;
}

// W is the number of double lanes of the path; a register holds 2 W floats.
template <int W>
KORVANDEL_INLINE void rescale(float* x, int n, float S, float fn) {
  using V = VF<2 * W>;
  const V s = splat<V>(S), f = splat<V>(fn);
  int j = 0;
  for (; j + 2 * W <= n; j += 2 * W) storeu(x + j, loadu<V>(x + j) / s * f);  // divide, then multiply
  for (; j < n; ++j) x[j] = x[j] / S * fn;
}

template <int W>
KORVANDEL_INLINE void add_sums(const float* p, int n, double* sum, double* sum2) {
  using D = VD<W>;
  int j = 0;
  for (; j + W <= n; j += W) {
    const D v = __builtin_convertvector(loadu<VF<W>>(p + j), D);  // exact widening
    storeu(sum + j, loadu<D>(sum + j) + v);
    storeu(sum2 + j, loadu<D>(sum2 + j) + v * v);  // the product rounded to double, then the sum
  }
  for (; j < n; ++j) {
    const double v = p[j];
    sum[j] += v;
    sum2[j] += v * v;
  }
}

__attribute__((flatten)) float sum_sse2(const float* x, int n) {
  return nonzero_sum<4, nonzero_bits_sse2>(x, n);
}
void rescale_sse2(float* x, int n, float S, float fn) { rescale<2>(x, n, S, fn); }
void add_sums_sse2(const float* p, int n, double* s, double* s2) { add_sums<2>(p, n, s, s2); }
#if KORVANDEL_SIMD_BUILT >= 1
KORVANDEL_TARGET_AVX2 __attribute__((flatten)) float sum_avx2(const float* x, int n) {
  return nonzero_sum<8, nonzero_bits_avx2>(x, n);
}
KORVANDEL_TARGET_AVX2 void rescale_avx2(float* x, int n, float S, float fn) {
  rescale<4>(x, n, S, fn);
}
KORVANDEL_TARGET_AVX2 void add_sums_avx2(const float* p, int n, double* s, double* s2) {
  add_sums<4>(p, n, s, s2);
}
#endif
#if KORVANDEL_SIMD_BUILT >= 2
KORVANDEL_TARGET_AVX512 __attribute__((flatten)) float sum_avx512(const float* x, int n) {
  return nonzero_sum<16, nonzero_bits_avx512>(x, n);
}
KORVANDEL_TARGET_AVX512 void rescale_avx512(float* x, int n, float S, float fn) {
  rescale<8>(x, n, S, fn);
}
KORVANDEL_TARGET_AVX512 void add_sums_avx512(const float* p, int n, double* s, double* s2) {
  add_sums<8>(p, n, s, s2);
}
#endif

}  // namespace

float fraction_sum(SimdPath path, const float* x, int n) {
  switch (path) {
#if KORVANDEL_SIMD_BUILT >= 2
    case SimdPath::avx512: return sum_avx512(x, n);
#endif
#if KORVANDEL_SIMD_BUILT >= 1
    case SimdPath::avx2: return sum_avx2(x, n);
#endif
    default: return sum_sse2(x, n);
  }
}

void rescale_fractions(SimdPath path, float* x, int n, float S, float fn) {
  switch (path) {
#if KORVANDEL_SIMD_BUILT >= 2
    case SimdPath::avx512: rescale_avx512(x, n, S, fn); break;
#endif
#if KORVANDEL_SIMD_BUILT >= 1
    case SimdPath::avx2: rescale_avx2(x, n, S, fn); break;
#endif
    default: rescale_sse2(x, n, S, fn); break;
  }
}

void add_position(SimdPath path, const float* p, int n, double* sum, double* sum2) {
  switch (path) {
#if KORVANDEL_SIMD_BUILT >= 2
    case SimdPath::avx512: add_sums_avx512(p, n, sum, sum2); break;
#endif
#if KORVANDEL_SIMD_BUILT >= 1
    case SimdPath::avx2: add_sums_avx2(p, n, sum, sum2); break;
#endif
    default: add_sums_sse2(p, n, sum, sum2); break;
  }
}

}  // namespace korvandel::optimizer
