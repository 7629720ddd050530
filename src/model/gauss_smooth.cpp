#include "model/gauss_smooth.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "model/simd.hpp"
#include "core/stop.hpp"

namespace korvandel::model {

namespace {

using core::SimdPath;
using simd::load;
using simd::splat;
using simd::storeu;
using simd::VD;
using simd::VF;
using simd::VI;

constexpr double kClight = 299792.5;    // speed of light, km/s, with this last digit
constexpr float kSqrt2Pi = 2.5066283f;  // sqrt(2 pi) in single precision
constexpr int kPoints = 64;             // output points per block of brackets

// One call: the grid, the kernel and the components to smooth. The brackets
// of a block of kPoints output points are stored node by node: for node k and
// point p of the block, entry k kPoints + p.
struct SmoothJob {
  int N_in;
  const float* l_in;
  double l_first, l_last, dl, rdl;  // rdl = 1/dl, exact when reciprocal
  int n_gauss;
  const float* w;
  const double* den;  // Doppler divisor 1 + (v0 + y_k |vd|)/c of node k
  float dy;
  const float* steps;  // l_in(m + 1) - l_in(m), or its reciprocal (reciprocal)
  bool reciprocal;
  int N_out;
  const float* l_out;
  int n_comp;
  const float* f_in;  // component c at f_in + c in_stride
  std::size_t in_stride;
  float* f_out;  // component c at f_out + c out_stride
  std::size_t out_stride;
  int* bm;  // 0-based left point of the interval; -1 below the grid, -2 above it
  float* bt;  // offset from the left point, as a single-precision real
  float* bs;  // the interval's step (or its reciprocal)
};

// W lanes of a float array at 32-bit indices.
// (The masked forms with every lane on: the plain ones leave their
// pass-through operand undefined, which GCC's headers warn about.)
// A build of the SSE2 path only uses none of these, hence maybe_unused.
[[maybe_unused]] KORVANDEL_TARGET_AVX512 inline VF<16> gather(const float* base, VI<16> i) {
  return reinterpret_cast<VF<16>>(_mm512_mask_i32gather_ps(
      _mm512_setzero_ps(), static_cast<__mmask16>(0xffff), reinterpret_cast<__m512i>(i), base, 4));
}
[[maybe_unused]] KORVANDEL_TARGET_AVX2 inline VF<8> gather(const float* base, VI<8> i) {
  const __m256 all = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
  return reinterpret_cast<VF<8>>(
      _mm256_mask_i32gather_ps(_mm256_setzero_ps(), base, reinterpret_cast<__m256i>(i), all, 4));
}
[[maybe_unused]] KORVANDEL_TARGET_AVX2 inline VF<4> gather(const float* base, VI<4> i) {
  const __m128 all = _mm_castsi128_ps(_mm_set1_epi32(-1));
  return reinterpret_cast<VF<4>>(
      _mm_mask_i32gather_ps(_mm_setzero_ps(), base, reinterpret_cast<__m128i>(i), all, 4));
}
// kGather: the path has gather instructions (AVX2 and AVX-512); else the
// lanes are loaded one by one.
template <int W, bool kGather>
KORVANDEL_INLINE VF<W> gather_lanes(const float* base, VI<W> i) {
  if constexpr (kGather && W >= 4) {
    return gather(base, i);
  } else {
    VF<W> v;
    for (int l = 0; l < W; ++l) v[l] = base[i[l]];
    return v;
  }
}

// Lanes of x where a < b (a > b, a >= b: the predicate P), else y. Eight
// doubles take the AVX-512 compare into a mask register and a masked blend:
// GCC would take such a comparison lane by lane to build an integer mask.
[[maybe_unused]] KORVANDEL_TARGET_AVX512 inline VD<8> where8(__mmask8 m, VD<8> x, VD<8> y) {
  return reinterpret_cast<VD<8>>(_mm512_mask_blend_pd(m, reinterpret_cast<__m512d>(y),
                                                      reinterpret_cast<__m512d>(x)));
}
template <int P>
KORVANDEL_TARGET_AVX512 inline VD<8> where8(VD<8> a, VD<8> b, VD<8> x, VD<8> y) {
  return where8(_mm512_cmp_pd_mask(reinterpret_cast<__m512d>(a), reinterpret_cast<__m512d>(b), P),
                x, y);
}
template <int W, int P>
KORVANDEL_INLINE VD<W> where(VD<W> a, VD<W> b, VD<W> x, VD<W> y) {
  if constexpr (W == 8) {
    return where8<P>(a, b, x, y);
  } else if constexpr (P == _CMP_LT_OS) {
    return a < b ? x : y;
  } else if constexpr (P == _CMP_GT_OS) {
    return a > b ? x : y;
  } else {
    static_assert(P == _CMP_GE_OS);
    return a >= b ? x : y;
  }
}

// The brackets of the output points i0 .. i0 + n - 1 (n <= kPoints) at every
// node, W points per vector (doubles), as the scalar quadrature finds them
// (the scalar code converts m only inside the grid; here every code is an
// exact integer before its conversion):
//   l' = l_out(i) / den(k), in double;
//   below the grid (l' < l_in(1)): -1; above it (l' > l_in(N_in)): -2;
//   else m = trunc((l' - l_in(1))/dl + 1), and -2 when rounding puts m at
//   N_in (l' at or just below the last point: the value there is f_in(N_in));
//   else the left point m - 1 (0-based), the offset (l' - l_in(m)) rounded to
//   single, and the step l_in(m + 1) - l_in(m) of the interval.
// Points past n take the first point's wavelength; their outputs are not kept.
template <int W, bool kGather>
KORVANDEL_INLINE void brackets(const SmoothJob& j, int i0, int n) {
  using V = VD<W>;
  using I = VI<W>;
  const V l_first = splat<V>(j.l_first), l_last = splat<V>(j.l_last);
  const V N_in = splat<V>(static_cast<double>(j.N_in)), one = splat<V>(1.0);
  const V minus1 = splat<V>(-1.0), minus2 = splat<V>(-2.0);
  for (int p = 0; p < kPoints; p += W) {
    V lo;
    for (int l = 0; l < W; ++l)
      lo[l] = static_cast<double>(j.l_out[i0 + (p + l < n ? p + l : 0)]);
    for (int k = 0; k < j.n_gauss; ++k) {
      const V lp = lo / j.den[k];
      // (l' - l_in(1))/dl + 1, the division by a power-of-two dl as the
      // multiplication by its exact reciprocal.
      const V y = (j.reciprocal ? (lp - l_first) * j.rdl : (lp - l_first) / j.dl) + one;
      // The code in double lanes: -1 below, -2 above or at the last point
      // (trunc(y) >= N_in exactly when y >= N_in, y >= 1 inside), else
      // trunc(y) - 1 = trunc(y - 1), y - 1 being exact for 1 <= y < 2^52.
      V code = where<W, _CMP_GE_OS>(y, N_in, minus2, y - one);
      code = where<W, _CMP_GT_OS>(lp, l_last, minus2, code);
      code = where<W, _CMP_LT_OS>(lp, l_first, minus1, code);
      const I m = __builtin_convertvector(code, I);  // truncation toward zero
      const I left = m < 0 ? I{} : m;
      const V lk = __builtin_convertvector(gather_lanes<W, kGather>(j.l_in, left), V);
      const std::size_t e = static_cast<std::size_t>(k) * kPoints + static_cast<std::size_t>(p);
      storeu(j.bt + e, __builtin_convertvector(lp - lk, VF<W>));  // offset, rounded to single
      storeu(j.bs + e, gather_lanes<W, kGather>(j.steps, left));
      storeu(j.bm + e, m);
    }
  }
}

// Component values of the block's points, W points per vector (floats):
//   f = f_in(m) + (t (f_in(m + 1) - f_in(m))) / step   (single precision),
//   f_in(1) below the grid, f_in(N_in) above it;
//   sum = sum + w_k f over the nodes in order; f_out = (sum dy) / sqrt(2 pi).
template <int W, bool kGather, bool kReciprocal>
KORVANDEL_INLINE void component(const SmoothJob& j, const float* f, float* out, int n) {
  using F = VF<W>;
  using I = VI<W>;
  const F f_first = splat<F>(f[0]), f_last = splat<F>(f[j.N_in - 1]);
  for (int p = 0; p < n; p += W) {
    F sum = F{};
    for (int k = 0; k < j.n_gauss; ++k) {
      const std::size_t e = static_cast<std::size_t>(k) * kPoints + static_cast<std::size_t>(p);
      const I m = load<I>(j.bm + e);
      const I left = m < 0 ? I{} : m;
      const F fk = gather_lanes<W, kGather>(f, left);
      const F f1 = gather_lanes<W, kGather>(f + 1, left);
      const F d = load<F>(j.bt + e) * (f1 - fk);
      // A power-of-two step: d / step is d times its exact reciprocal.
      const F q = kReciprocal ? d * load<F>(j.bs + e) : d / load<F>(j.bs + e);
      F v = fk + q;
      v = m == -1 ? f_first : v;
      v = m == -2 ? f_last : v;
      sum = sum + j.w[k] * v;  // single-precision product and sum, nodes in order
    }
    const F r = sum * j.dy / kSqrt2Pi;  // (sum dy) / sqrt(2 pi), single precision
    if (p + W <= n) {
      storeu(out + p, r);
    } else {
      for (int l = 0; p + l < n; ++l) out[p + l] = r[l];
    }
  }
}

// Every component over the output grid, block by block: the brackets of a
// block once, then each component.
template <int WD, int WF, bool kGather>
KORVANDEL_INLINE void smooth(const SmoothJob& j) {
  for (int i0 = 0; i0 < j.N_out; i0 += kPoints) {
    const int n = std::min(kPoints, j.N_out - i0);
    brackets<WD, kGather>(j, i0, n);
    for (int c = 0; c < j.n_comp; ++c) {
      const float* f = j.f_in + static_cast<std::size_t>(c) * j.in_stride;
      float* out = j.f_out + static_cast<std::size_t>(c) * j.out_stride + i0;
      if (j.reciprocal) {
        component<WF, kGather, true>(j, f, out, n);
      } else {
        component<WF, kGather, false>(j, f, out, n);
      }
    }
  }
}

__attribute__((flatten)) void smooth_sse2(const SmoothJob& j) { smooth<2, 4, false>(j); }
#if KORVANDEL_SIMD_BUILT >= 1
KORVANDEL_TARGET_AVX2 __attribute__((flatten)) void smooth_avx2(const SmoothJob& j) {
  smooth<4, 8, true>(j);
}
#endif
#if KORVANDEL_SIMD_BUILT >= 2
KORVANDEL_TARGET_AVX512 __attribute__((flatten)) void smooth_avx512(const SmoothJob& j) {
  smooth<8, 16, true>(j);
}
#endif

// A positive normal power of two whose reciprocal is one too.
bool exact_reciprocal(float s) {
  const std::uint32_t b = std::bit_cast<std::uint32_t>(s);
  const std::uint32_t exponent = b >> 23;
  return (b & 0x7fffffu) == 0 && exponent >= 2 && exponent <= 252;
}

void run_smooth(int N_in, const float* l_in, const float* f_in, std::size_t in_stride, int n_comp,
                float v0, float vd, int n_gauss, int N_out, const float* l_out, float* f_out,
                std::size_t out_stride, core::GaussKernel& kernel, core::Writer& msg) {
  if (n_gauss <= 4) {
    msg.free(" [GaussSmooth] nu too small! ", n_gauss);
    throw core::Stop("GaussSmooth: n_gauss = " + std::to_string(n_gauss));
  }
  const float dy = 12.0f / static_cast<float>(n_gauss - 1);
  const double dl = l_in[1] - l_in[0];  // the step, a single-precision difference
  const double avd = std::fabs(vd);  // a negative dispersion acts as a positive one
  const double dv0 = v0;

  // The kernel depends only on the node: its abscissa y_k (a running
  // single-precision sum from -6, dy added after each node), its weight
  // exp(-y_k^2/2) evaluated in double and rounded to single, and the Doppler
  // divisor 1 + (v0 + y_k |vd|)/c in double. Computed once per call, these
  // are the values an inline evaluation would give at every output point.
  // Within the capacity reserved at start-up the resizes allocate nothing.
  const std::size_t ng = static_cast<std::size_t>(n_gauss);
  kernel.y.resize(ng);
  kernel.w.resize(ng);
  kernel.den.resize(ng);
  float y = -6.0f;
  for (std::size_t k = 0; k < ng; ++k) {
    kernel.y[k] = y;
    const double yd = y;
    kernel.w[k] = static_cast<float>(std::exp(-yd * yd / 2.0));  // rounded to single
    kernel.den[k] = 1.0 + (dv0 + yd * avd) / kClight;
    y = y + dy;  // running single-precision sum, as the nodes are stepped
  }
  // The steps of the input grid, single-precision differences as the
  // interpolation forms them; their reciprocals when every one is a power of
  // two (1 A, 0.5 A grids), so that the division is an exact multiplication.
  kernel.steps.resize(static_cast<std::size_t>(N_in));
  bool reciprocal = true;
  for (int m = 0; m + 1 < N_in; ++m) {
    const float s = l_in[m + 1] - l_in[m];
    kernel.steps[static_cast<std::size_t>(m)] = s;
    reciprocal = reciprocal && exact_reciprocal(s);
  }
  if (reciprocal)
    for (int m = 0; m + 1 < N_in; ++m) kernel.steps[static_cast<std::size_t>(m)] = 1.0f / kernel.steps[static_cast<std::size_t>(m)];
  kernel.steps[static_cast<std::size_t>(N_in - 1)] = 0.0f;  // never an interval of its own
  kernel.bracket_m.resize(ng * kPoints);
  kernel.bracket_t.resize(ng * kPoints);
  kernel.bracket_s.resize(ng * kPoints);

  const SmoothJob job{N_in,
                      l_in,
                      static_cast<double>(l_in[0]),
                      static_cast<double>(l_in[N_in - 1]),
                      dl,
                      1.0 / dl,
                      n_gauss,
                      kernel.w.data(),
                      kernel.den.data(),
                      dy,
                      kernel.steps.data(),
                      reciprocal,
                      N_out,
                      l_out,
                      n_comp,
                      f_in,
                      in_stride,
                      f_out,
                      out_stride,
                      kernel.bracket_m.data(),
                      kernel.bracket_t.data(),
                      kernel.bracket_s.data()};
  switch (kernel.simd) {
#if KORVANDEL_SIMD_BUILT >= 2
    case SimdPath::avx512: smooth_avx512(job); break;
#endif
#if KORVANDEL_SIMD_BUILT >= 1
    case SimdPath::avx2: smooth_avx2(job); break;
#endif
    default: smooth_sse2(job); break;
  }
}

}  // namespace

void GaussSmooth(int N_in, const float* l_in, const float* f_in, float v0, float vd, int n_gauss,
                 int N_out, const float* l_out, float* f_out, core::GaussKernel& kernel,
                 core::Writer& msg) {
  run_smooth(N_in, l_in, f_in, 0, 1, v0, vd, n_gauss, N_out, l_out, f_out, 0, kernel, msg);
}

void GaussSmoothBase(int N_in, const float* l_in, const core::Spectra& f_in, int N_comp, float v0,
                     float vd, int n_gauss, int N_out, const float* l_out, core::Spectra& f_out,
                     core::GaussKernel& kernel, core::Writer& msg) {
  if (N_comp <= 0) return;
  run_smooth(N_in, l_in, f_in.row(1), static_cast<std::size_t>(f_in.n_points()), N_comp, v0, vd,
             n_gauss, N_out, l_out, f_out.row(1), static_cast<std::size_t>(f_out.n_points()),
             kernel, msg);
}

}  // namespace korvandel::model
