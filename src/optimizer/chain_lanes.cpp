#include "optimizer/chain_lanes.hpp"

#include "model/simd.hpp"

namespace korvandel::optimizer {

namespace {

using core::SimdPath;
using model::simd::loadu;
using model::simd::splat;
using model::simd::storeu;
using model::simd::VD;
using model::simd::VF;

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

void rescale_sse2(float* x, int n, float S, float fn) { rescale<2>(x, n, S, fn); }
void add_sums_sse2(const float* p, int n, double* s, double* s2) { add_sums<2>(p, n, s, s2); }
#if KORVANDEL_SIMD_BUILT >= 1
KORVANDEL_TARGET_AVX2 void rescale_avx2(float* x, int n, float S, float fn) {
  rescale<4>(x, n, S, fn);
}
KORVANDEL_TARGET_AVX2 void add_sums_avx2(const float* p, int n, double* s, double* s2) {
  add_sums<4>(p, n, s, s2);
}
#endif
#if KORVANDEL_SIMD_BUILT >= 2
KORVANDEL_TARGET_AVX512 void rescale_avx512(float* x, int n, float S, float fn) {
  rescale<8>(x, n, S, fn);
}
KORVANDEL_TARGET_AVX512 void add_sums_avx512(const float* p, int n, double* s, double* s2) {
  add_sums<8>(p, n, s, s2);
}
#endif

}  // namespace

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
