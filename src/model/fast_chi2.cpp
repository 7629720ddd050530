#include "model/fast_chi2.hpp"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include <immintrin.h>

#include "extinction/red_term.hpp"
#include "model/simd.hpp"

namespace korvandel::model {
namespace {

using core::SimdPath;
using simd::load;
using simd::store;
using simd::VD;
using simd::VF;
using simd::VL;

constexpr int kM = core::NRCAV_max;
constexpr int kNb = core::Nb_max;
constexpr int kPad = core::Nb_pad;
constexpr std::size_t kPlane = core::C2_plane_size;
constexpr int kClasses = core::kMaxExtinctionClasses;
static_assert(kClasses == 4, "fill_terms selects among four class values");

// Points per pass of calc_RC_terms: the transposed base block and the
// series factors of one pass stay in the second-level cache. Each C sum
// carries over from one pass to the next in memory, so it still adds its
// points in increasing i.
constexpr int kBlock = 256;

// Columns computed for N components: N rounded up to whole 8-double vectors.
int padded(int N) { return (N + 7) / 8 * 8; }

int series_length(const core::State& st) { return std::clamp(st.rc_av_stuff.NRC_AV, 0, kM); }

// ------------------------------------------------------------ calc_RC_terms kernel

// One pass of points t = 0..n-1 of calc_RC_terms, columns in blocks of W:
//   C1(m, j) += (u_obs(t) f_j(t)) b(t, m)        lanes over j,
//   C2(m, J, K) += ((w2(t) f_K(t)) f_J(t)) b(t, m) lanes over K, rows J <= K,
// each accumulator adding its points in increasing t. T holds the pass's base
// block transposed, T[(kb kBlock + t) W + l] = f_base(kb W + l + 1, i0 + t)
// (0 beyond N_base); b(t, m) = beta^(m-1)/(m-1)! at b[t Mp + m-1].
struct RcPass {
  double* C1;
  double* C2;
  const float* T;
  const double* w2;
  const double* u_obs;
  const double* b;
  const float* f_rows;  // f_base(1, i0); row J at f_rows + (J-1) stride
  std::size_t stride;
  int N, M, Mp, n;
};

// MC accumulators of one block, terms m0 .. m0 + MC - 1: acc(m) at
// acc_mem + m plane_stride. h(t) is (u(t) f(t)) of the entry, per lane.
template <int W, int MC, bool kC1Row>
KORVANDEL_INLINE void rc_block(double* acc_mem, std::size_t plane_stride, const RcPass& a,
                               const VD<W>* U, const float* Tb, const float* fJ, int m0) {
  using V = VD<W>;
  V acc[MC];
  #pragma GCC unroll 20
  for (int m = 0; m < MC; ++m) acc[m] = load<V>(acc_mem + static_cast<std::size_t>(m) * plane_stride);
  const double* bt = a.b + m0;
  for (int t = 0; t < a.n; ++t, bt += a.Mp) {
    V h;
    if constexpr (kC1Row) {
      h = a.u_obs[t] * __builtin_convertvector(load<VF<W>>(Tb + t * W), V);  // (u_obs f_j)
    } else {
      h = U[t] * static_cast<double>(fJ[t]);  // ((w2 f_K) f_J)
    }
#pragma GCC unroll 20
    for (int m = 0; m < MC; ++m) acc[m] = acc[m] + h * bt[m];
  }
  #pragma GCC unroll 20
  for (int m = 0; m < MC; ++m) store(acc_mem + static_cast<std::size_t>(m) * plane_stride, acc[m]);
}

// The terms of one block in chunks that fit the registers: all M at once with
// 32 vector registers (AVX-512), at most 10 per chunk with 16.
template <int W, bool kC1Row, int... I>
KORVANDEL_INLINE void rc_block_chunks(double* acc_mem, std::size_t plane_stride, const RcPass& a,
                                      const VD<W>* U, const float* Tb, const float* fJ,
                                      std::integer_sequence<int, I...>) {
  constexpr int kMaxChunk = W == 8 ? kM : 10;
  for (int m0 = 0; m0 < a.M; m0 += kMaxChunk) {
    const int MC = std::min(kMaxChunk, a.M - m0);
    double* mem = acc_mem + static_cast<std::size_t>(m0) * plane_stride;
    ((MC == I + 1 ? (rc_block<W, I + 1, kC1Row>(mem, plane_stride, a, U, Tb, fJ, m0), 0) : 0),
     ...);
  }
}

template <int W>
KORVANDEL_INLINE void rc_pass(const RcPass& a) {
  using V = VD<W>;
  constexpr auto kChunks = std::make_integer_sequence<int, W == 8 ? kM : 10>{};
  alignas(64) V U[kBlock];
  const int n_blocks = padded(a.N) / W;
  for (int kb = 0; kb < n_blocks; ++kb) {
    const float* Tb = a.T + static_cast<std::size_t>(kb) * kBlock * W;
    for (int t = 0; t < a.n; ++t)
      U[t] = a.w2[t] * __builtin_convertvector(load<VF<W>>(Tb + t * W), V);  // (w2 f_K)
    rc_block_chunks<W, true>(a.C1 + kb * W, kPad, a, U, Tb, nullptr, kChunks);
    // Rows J whose vectors start at or before this block: J - 1 < (kb + 1) W.
    const int J_last = std::min(a.N, (kb + 1) * W);
    for (int J = 1; J <= J_last; ++J) {
      double* mem = a.C2 + C2_row(J) + static_cast<std::size_t>(kb * W - C2_row_start(J));
      rc_block_chunks<W, false>(mem, kPlane, a, U, Tb,
                                a.f_rows + static_cast<std::size_t>(J - 1) * a.stride, kChunks);
    }
  }
}

void rc_pass_sse2(const RcPass& a) { rc_pass<2>(a); }
#if KORVANDEL_SIMD_BUILT >= 1
KORVANDEL_TARGET_AVX2 void rc_pass_avx2(const RcPass& a) { rc_pass<4>(a); }
#endif
#if KORVANDEL_SIMD_BUILT >= 2
KORVANDEL_TARGET_AVX512 void rc_pass_avx512(const RcPass& a) { rc_pass<8>(a); }
#endif

// ------------------------------------------------------------ extinction terms

// exp(s rho_ave) and the powers s^(m-1), m = 1..M, of one extinction s.
struct SeriesFactors {
  double e;
  double p[kM];
};

void series_factors(double s, double rho_ave, int M, SeriesFactors& f) {
  f.e = std::exp(s * rho_ave);  // s and rho_ave in double
  for (int m = 1; m <= M; ++m) f.p[m - 1] = int_power(s, m - 1);
}

// sum_m p(m) c(m stride), m increasing.
inline double series_sum(const double* p, const double* c, std::size_t stride, int M) {
  double sum = 0.0;
  for (int m = 0; m < M; ++m) sum += p[m] * c[static_cast<std::size_t>(m) * stride];
  return sum;
}

// Rows J of smat2 from the class factors of the set: for each column K from
// J - 1 rounded down to a multiple of W up to N_base rounded up to 8,
//   Q(J, K) = e(c, K) (sum_m p(c, m, K) C2(m, J, K)), m increasing,
// c the class of J, e and p the factors of the pair (c, class of K). Eight
// blocks of W columns at a time (eight independent chains of additions),
// each lane its own sum. Q(J, J) goes to the diagonal, and the row holds
// exact zeros from its first vector up to J.
struct RowJob {
  const double* C2;
  const double* pair_p;
  const double* pair_e;
  const int* cls;  // 0-based class of component J at cls[J - 1]
  double* smat2;
  double* diag;
  const int* rows;  // 1-based rows to form
  int n_rows, N, M;
  bool one_class;  // every component in class 0: the factors of each plane are one value
};

// kOne: the blocks lie left of N and every column is of class 0, so each
// factor plane holds one value there (its column 0): that value broadcast
// instead of the plane's loads, the same numbers in the same operations.
template <int W, int B, bool kOne>
KORVANDEL_INLINE void row_blocks(const RowJob& r, const double* crow, const double* P,
                                 const double* E, double* srow, int q) {
  using V = VD<W>;
  V sum[B];
  #pragma GCC unroll 8
  for (int b = 0; b < B; ++b) sum[b] = V{};
  for (int m = 0; m < r.M; ++m) {
    const double* Pm = P + static_cast<std::size_t>(m) * kPad + q;
    const double* Cm = crow + static_cast<std::size_t>(m) * kPlane + q;
    if constexpr (kOne) {
      const V p = simd::splat<V, double>(P[static_cast<std::size_t>(m) * kPad]);
      #pragma GCC unroll 8
      for (int b = 0; b < B; ++b) sum[b] = sum[b] + p * load<V>(Cm + b * W);
    } else {
      #pragma GCC unroll 8
      for (int b = 0; b < B; ++b) sum[b] = sum[b] + load<V>(Pm + b * W) * load<V>(Cm + b * W);
    }
  }
  if constexpr (kOne) {
    const V e = simd::splat<V, double>(E[0]);
    #pragma GCC unroll 8
    for (int b = 0; b < B; ++b) store(srow + q + b * W, e * sum[b]);
  } else {
    #pragma GCC unroll 8
    for (int b = 0; b < B; ++b) store(srow + q + b * W, load<V>(E + q + b * W) * sum[b]);
  }
}

template <int W>
KORVANDEL_INLINE void form_rows(const RowJob& r) {
  const int Np = padded(r.N);
  for (int i = 0; i < r.n_rows; ++i) {
    const int J = r.rows[i];
    const int c = r.cls[J - 1];
    const double* P = r.pair_p + static_cast<std::size_t>(c) * kM * kPad;
    const double* E = r.pair_e + static_cast<std::size_t>(c) * kPad;
    const double* crow = r.C2 + C2_row(J) - C2_row_start(J);  // + column (0-based)
    double* srow = r.smat2 + static_cast<std::size_t>(J - 1) * kPad;
    const int q0 = (J - 1) / W * W;
    int q = q0;
    // The blocks left of N broadcast the factors; the padding reads the
    // planes. Two lanes gain nothing from it (more instructions, measured).
    if (W >= 4 && r.one_class) {
      for (; q + 8 * W <= r.N; q += 8 * W) row_blocks<W, 8, true>(r, crow, P, E, srow, q);
      for (; q + 4 * W <= r.N; q += 4 * W) row_blocks<W, 4, true>(r, crow, P, E, srow, q);
      for (; q + W <= r.N; q += W) row_blocks<W, 1, true>(r, crow, P, E, srow, q);
    }
    for (; q + 8 * W <= Np; q += 8 * W) row_blocks<W, 8, false>(r, crow, P, E, srow, q);
    for (; q + 4 * W <= Np; q += 4 * W) row_blocks<W, 4, false>(r, crow, P, E, srow, q);
    for (; q < Np; q += W) row_blocks<W, 1, false>(r, crow, P, E, srow, q);
    // Q(J, J) to the diagonal; the row holds exact zeros left of J + 1.
    r.diag[J - 1] = srow[J - 1];
    for (int l = q0; l < J; ++l) srow[l] = 0.0;
  }
}

void form_rows_sse2(const RowJob& r) { form_rows<2>(r); }
#if KORVANDEL_SIMD_BUILT >= 1
KORVANDEL_TARGET_AVX2 void form_rows_avx2(const RowJob& r) { form_rows<4>(r); }
#endif
#if KORVANDEL_SIMD_BUILT >= 2
KORVANDEL_TARGET_AVX512 void form_rows_avx512(const RowJob& r) { form_rows<8>(r); }
#endif

void form_rows(SimdPath p, const RowJob& r) {
  switch (p) {
#if KORVANDEL_SIMD_BUILT >= 2
    case SimdPath::avx512: form_rows_avx512(r); break;
#endif
#if KORVANDEL_SIMD_BUILT >= 1
    case SimdPath::avx2: form_rows_avx2(r); break;
#endif
    default: form_rows_sse2(r); break;
  }
}

RowJob row_job(const core::State& st, core::ExtinctionTerms& t, const int* rows, int n_rows) {
  return RowJob{st.rapidchi2.C2.data(), t.pair_p.data(), t.pair_e.data(), t.cls.data(),
                t.smat2.data(), t.smat2_diag.data(), rows, n_rows, t.N_base, t.NRC_AV,
                t.n_classes == 1};
}

// The rows among `rows` that set t has not formed yet, formed now.
void form_missing_rows(const core::State& st, core::ExtinctionTerms& t, const int* rows,
                       int n_rows) {
  int missing[kNb];
  int n = 0;
  for (int i = 0; i < n_rows; ++i) {
    missing[n] = rows[i];
    n += t.row_formed[static_cast<std::size_t>(rows[i] - 1)] == 0;
  }
  if (n == 0) return;
  form_rows(st.scratch.simd, row_job(st, t, missing, n));
  for (int i = 0; i < n; ++i) t.row_formed[static_cast<std::size_t>(missing[i] - 1)] = 1;
}

// Every row of a set that forms them on demand.
void complete_rows(const core::State& st, core::ExtinctionTerms& t) {
  int all[kNb];
  for (int j = 1; j <= t.N_base; ++j) all[j - 1] = j;
  form_missing_rows(st, t, all, t.N_base);
}

// A bound on |Q| of the pair factors f, whatever the C2 entry:
// e sum_m |p(m)| max|C2(m, ., .)| (infinite when a factor is not finite).
// Every Q is finite when it is at most DBL_MAX / 16 (room for the rounding).
double pair_bound(const SeriesFactors& f, const core::RapidChi2& rc, int M) {
  if (!std::isfinite(f.e)) return INFINITY;
  double bound = 0.0;
  for (int m = 0; m < M; ++m) {
    if (!std::isfinite(f.p[m])) return INFINITY;
    bound += std::fabs(f.p[m]) * rc.C2_maxabs[static_cast<std::size_t>(m)];
  }
  return std::isfinite(bound) ? f.e * bound : INFINITY;
}

// smat1 and smat2 for the extinctions AV_j into the set t: smat1 and its
// finiteness always; then either the class factors alone (bounded terms:
// the rows follow on demand) or every row and whether all are finite.
void fill_terms(const core::State& st, const float* AV_j, core::ExtinctionTerms& t) {
  const int N = st.base.N_base;
  const int M = series_length(st);
  const int Np = padded(N);
  const core::RapidChi2& rc = st.rapidchi2;
  const double rho_ave = rc.rho_ave;
  const double* C1 = rc.C1.data();
  double* smat1 = t.smat1.data();
  t.N_base = N;
  t.NRC_AV = M;
  t.lazy = false;
  t.Q_bound = INFINITY;
  t.packed_valid = false;
  t.n_classes = 0;

  // The program's vectors hold at most a few distinct extinctions (AV, and
  // AV + YAV for the flagged components): exponentials and powers are formed
  // once per distinct value and per pair of values. They are the same
  // functions of the same s as a per-pair evaluation, so the bits agree.
  std::uint32_t value_bits[kClasses];
  int* cls = t.cls.data();
  int D = 0;
  bool few = true;
  for (int j = 0; j < N && few; ++j) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(AV_j[j]);
    int c = 0;
    while (c < D && value_bits[c] != bits) ++c;
    if (c == D) {
      if (D == kClasses) {
        few = false;
        break;
      }
      value_bits[D++] = bits;
    }
    cls[j] = c;
  }
  bool all_finite = true;
  if (few) {
    t.n_classes = D;
    SeriesFactors single[kClasses];
    SeriesFactors pair[kClasses][kClasses];
    double Q_bound = 0.0;
    for (int c = 0; c < D; ++c) {
      const double a = static_cast<double>(std::bit_cast<float>(value_bits[c]));
      series_factors(a, rho_ave, M, single[c]);
      for (int d = 0; d <= c; ++d) {
        const double b = static_cast<double>(std::bit_cast<float>(value_bits[d]));
        // s = AV_k + AV_j (commutative; 2 AV_k when both are one value).
        series_factors(c == d ? 2.0 * a : a + b, rho_ave, M, pair[c][d]);
        if (d != c) pair[d][c] = pair[c][d];
        Q_bound = std::max(Q_bound, pair_bound(pair[c][d], rc, M));
      }
    }
    for (int j = 1; j <= N; ++j) {
      const SeriesFactors& f = single[cls[j - 1]];
      smat1[j - 1] = f.e * series_sum(f.p, C1 + C1_index(1, j), kPad, M);
    }
    // Per class c of a row: the factors of (c, class of K) for every column
    // K, 0 in the padding columns (whose C2 entries are 0).
    for (int k = N; k < Np; ++k) cls[k] = kClasses;  // padding columns: factor 0
    for (int c = 0; c < D; ++c) {
      double* P = t.pair_p.data() + static_cast<std::size_t>(c) * kM * kPad;
      double* E = t.pair_e.data() + static_cast<std::size_t>(c) * kPad;
      const auto fill = [&](double* plane, const double* v) {  // v[d]: the factor of class d
        for (int k = 0; k < Np; ++k) {
          const int d = cls[k];
          plane[k] = d == 0 ? v[0] : d == 1 ? v[1] : d == 2 ? v[2] : d == 3 ? v[3] : 0.0;
        }
      };
      double v[kClasses] = {};
      for (int d = 0; d < D; ++d) v[d] = pair[c][d].e;
      fill(E, v);
      for (int m = 0; m < M; ++m) {
        for (int d = 0; d < D; ++d) v[d] = pair[c][d].p[m];
        fill(P + static_cast<std::size_t>(m) * kPad, v);
      }
    }
    std::fill(t.row_formed.begin(), t.row_formed.begin() + N, 0);
    if (rc.C2_finite && Q_bound <= DBL_MAX / 16) {
      t.lazy = true;
      t.finite = true;
      t.Q_bound = Q_bound;
    } else {
      complete_rows(st, t);
      for (int j = 1; j <= N && all_finite; ++j) {
        all_finite = std::isfinite(t.smat2_diag[static_cast<std::size_t>(j - 1)]);
        for (int k = j + 1; k <= N; ++k) all_finite = all_finite && std::isfinite(t.smat2[smat2_index(j, k)]);
      }
      t.finite = all_finite;
    }
  } else {
    // Any other vector: the factors of every component and every pair.
    const double* C2 = rc.C2.data();
    SeriesFactors f;
    for (int j = 1; j <= N; ++j) {
      series_factors(static_cast<double>(AV_j[j - 1]), rho_ave, M, f);
      smat1[j - 1] = f.e * series_sum(f.p, C1 + C1_index(1, j), kPad, M);
    }
    for (int j = 1; j <= N; ++j) {
      const double aj = static_cast<double>(AV_j[j - 1]);
      for (int k = j; k <= N; ++k) {
        const double s = j == k ? 2.0 * aj : static_cast<double>(AV_j[k - 1]) + aj;
        series_factors(s, rho_ave, M, f);
        const double q = f.e * series_sum(f.p, C2 + C2_index(1, j, k), kPlane, M);
        if (k == j) {
          t.smat2_diag[static_cast<std::size_t>(j - 1)] = q;
          t.smat2[smat2_index(j, k)] = 0.0;
        } else {
          t.smat2[smat2_index(j, k)] = q;
        }
        all_finite = all_finite && std::isfinite(q);
      }
      for (int k = N + 1; k <= padded(N); ++k) t.smat2[smat2_index(j, k)] = 0.0;
    }
    t.finite = all_finite;
  }
  bool lin_finite = true;
  for (int j = 0; j < N; ++j) lin_finite = lin_finite && std::isfinite(smat1[j]);
  t.smat1_finite = lin_finite;
}

// The terms for a full evaluation at AV_j. The two sets hold the terms of the
// last two distinct extinction vectors; a set is reused when it was formed
// for the same bits of AV_j, the same N_base and series length and the
// current series terms (no calc_RC_terms since). The terms are a function of
// exactly these inputs (fill_terms reads nothing else), so a reused set holds
// the bits a new fill would give. Otherwise the older set is formed anew.
// Either way the set becomes the current one, which mode 1 reads.
core::ExtinctionTerms& full_terms(core::State& st, const float* AV_j) {
  core::Scratch& sc = st.scratch;
  const int N = st.base.N_base;
  const int M = series_length(st);
  const std::size_t bytes = static_cast<std::size_t>(std::max(N, 0)) * sizeof(float);
  for (const int c : {sc.smat_cur, 1 - sc.smat_cur}) {
    core::ExtinctionTerms& t = sc.smat[c];
    if (t.filled && t.rc_terms_count == sc.rc_terms_count && t.N_base == N && t.NRC_AV == M &&
        std::memcmp(t.AV_j.data(), AV_j, bytes) == 0) {
      sc.smat_cur = c;
      return t;
    }
  }
  const int c = 1 - sc.smat_cur;
  core::ExtinctionTerms& t = sc.smat[c];
  fill_terms(st, AV_j, t);
  std::memcpy(t.AV_j.data(), AV_j, bytes);
  t.rc_terms_count = sc.rc_terms_count;
  t.filled = true;
  sc.smat_cur = c;
  return t;
}

// ------------------------------------------------------------ quadratic form

// The sums of the quadratic form from a_j = |x_j| and one set of terms:
//   lin = sum_j a_j L_j,
//   inner(k) = sum_{j<k} a_j Q_jk   (increasing j),
//   cross = sum_k a_k inner(k)       (increasing k),
// each over the components of the lists given (the rows j of the inner sums,
// the terms k of cross and lin). The inner sums run in panels of B blocks of
// W columns, each lane the sum of one column, kept in a register while the
// rows stream by; after a panel, cross and lin take the terms of its
// columns, so that their chains of additions overlap the next panel.
// smat2 holds exact zeros left of Q_j,j+1 and on the diagonal: a row adds
// a_j (+0) = +0 to the columns k <= j, which leaves their sums unchanged (a
// sum that starts at +0 is never -0). That holds for a finite a_j; with any
// other a_j (kMasked) a row adds to the lanes k > j only.
// The rows of the inner sums, in increasing order of their position: row i
// stands at column pos[i] (it adds to the columns right of it; its entries at
// and left of pos[i] are zeros), with the coefficient coef[i] and its entries
// from column 0 at ptr[i].
struct QuadJob {
  const int* pos;
  const double* coef;
  const double* const* ptr;
  int n_rows;
  const int* terms;  // columns k of the cross and lin sums, increasing
  int n_terms;
  const double* a;      // a_k of the terms
  const double* smat1;  // L_k of the terms
  int N;                // columns
  double* inner;
};

struct QuadSums {
  double cross, lin;
  bool inner_finite;  // every inner(k), k < N, is finite
};

template <int W, int B, bool kMasked>
KORVANDEL_INLINE void inner_panel(const QuadJob& job, int c) {
  using V = VD<W>;
  using L = VL<W>;
  V acc[B];
#pragma GCC unroll 8
  for (int b = 0; b < B; ++b) acc[b] = V{};
  int i = 0;
  for (; i < job.n_rows && job.pos[i] < c; ++i) {  // rows left of the panel: every lane
    const double ar = job.coef[i];
    const double* row = job.ptr[i] + c;
#pragma GCC unroll 8
    for (int b = 0; b < B; ++b) acc[b] = acc[b] + ar * load<V>(row + b * W);
  }
  // Rows inside it add to the blocks that hold columns right of them. Their
  // entries left of the diagonal are zeros, so a finite a_j adds its whole
  // first block (a jump to it, then every block after it); any other a_j adds
  // to the lanes right of it only.
  for (; i < job.n_rows && job.pos[i] < c + B * W - 1; ++i) {
    const int r = job.pos[i];
    const double ar = job.coef[i];
    const double* row = job.ptr[i] + c;
    if constexpr (kMasked) {
#pragma GCC unroll 8
      for (int b = 0; b < B; ++b) {
        const int s = c + b * W;  // the block's first column
        if (s + W - 1 <= r) continue;
        const V sum = acc[b] + ar * load<V>(row + b * W);
        const L lane = simd::iota<L, long long>() + static_cast<long long>(s);
        acc[b] = lane > static_cast<long long>(r) ? sum : acc[b];
      }
    } else {
#define KORVANDEL_ADD_BLOCK(b) \
  if constexpr (B > b) acc[b] = acc[b] + ar * load<V>(row + b * W)
      switch ((r - c) / W) {
        case 0: KORVANDEL_ADD_BLOCK(0); [[fallthrough]];
        case 1: KORVANDEL_ADD_BLOCK(1); [[fallthrough]];
        case 2: KORVANDEL_ADD_BLOCK(2); [[fallthrough]];
        case 3: KORVANDEL_ADD_BLOCK(3); [[fallthrough]];
        case 4: KORVANDEL_ADD_BLOCK(4); [[fallthrough]];
        case 5: KORVANDEL_ADD_BLOCK(5); [[fallthrough]];
        case 6: KORVANDEL_ADD_BLOCK(6); [[fallthrough]];
        default: KORVANDEL_ADD_BLOCK(7);
      }
#undef KORVANDEL_ADD_BLOCK
    }
  }
#pragma GCC unroll 8
  for (int b = 0; b < B; ++b) store(job.inner + c + b * W, acc[b]);
}

// The last panel takes the blocks that remain, 1 to 7.
template <int W, bool kMasked, int... I>
KORVANDEL_INLINE void last_panel(const QuadJob& job, int c, int n_blocks,
                                 std::integer_sequence<int, I...>) {
  ((n_blocks == I + 1 ? (inner_panel<W, I + 1, kMasked>(job, c), 0) : 0), ...);
}

template <int W, bool kMasked>
KORVANDEL_INLINE QuadSums quad_sums(const QuadJob& job) {
  using V = VD<W>;
  constexpr int kB = 8;
  const int NW = (job.N + W - 1) / W * W;
  double cross = 0.0, lin = 0.0;
  int it = 0;
  const auto sum_terms = [&](int c_end) {  // the terms k < c_end, in order
    for (; it < job.n_terms && job.terms[it] < c_end; ++it) {
      const int k = job.terms[it];
      cross += job.a[k] * job.inner[k];
      lin += job.a[k] * job.smat1[k];
    }
  };
  int c = 0;
  for (; c + kB * W <= NW; c += kB * W) {
    inner_panel<W, kB, kMasked>(job, c);
    sum_terms(c + kB * W);
  }
  if (c < NW) {
    last_panel<W, kMasked>(job, c, (NW - c) / W, std::make_integer_sequence<int, kB - 1>{});
    sum_terms(NW);
  }
  V chk = V{};
  for (int q = 0; q < NW; q += W) chk = chk + load<V>(job.inner + q) * 0.0;
  bool finite = true;
  for (int l = 0; l < W; ++l) finite = finite && chk[l] == 0.0;
  return {cross, lin, finite};
}

template <int W>
KORVANDEL_INLINE QuadSums quad_sums(const QuadJob& job, bool masked) {
  return masked ? quad_sums<W, true>(job) : quad_sums<W, false>(job);
}

QuadSums quad_sums_sse2(const QuadJob& j, bool m) { return quad_sums<2>(j, m); }
#if KORVANDEL_SIMD_BUILT >= 1
KORVANDEL_TARGET_AVX2 QuadSums quad_sums_avx2(const QuadJob& j, bool m) { return quad_sums<4>(j, m); }
#endif
#if KORVANDEL_SIMD_BUILT >= 2
KORVANDEL_TARGET_AVX512 QuadSums quad_sums_avx512(const QuadJob& j, bool m) {
  return quad_sums<8>(j, m);
}
#endif

// a_j = |x_j| in double, the list of the j whose a_j is not zero (NaN is not
// zero), whether every a_j is finite, whether a row of a non-zero fraction
// is not formed yet, and how many of the non-zero fractions are outside the
// support of the packed copy (member[j] == 0), with the last of them.
struct Fractions {
  int n_kept;
  bool finite, missing;
  double a_sum;  // sum of the a_j, in any order (it only bounds the inner sums)
  int n_outside = 0, outside = -1;
};

// The last set bit of a non-zero mask of lanes from j0, as a component.
inline int last_lane(int j0, unsigned mask) { return j0 + 31 - __builtin_clz(mask); }

// 16 fractions a step: compares into masks, the indices of the
// non-zero ones compressed. kept needs room for 16 entries past N.
#if KORVANDEL_SIMD_BUILT >= 2
KORVANDEL_TARGET_AVX512 Fractions fractions_avx512(const float* x, int N,
                                                   const unsigned char* formed,
                                                   const unsigned char* member, double* a,
                                                   int* kept) {
  int n_kept = 0, n_outside = 0, outside = -1;
  bool finite = true, missing = false;
  VD<8> sum = VD<8>{};
  const __m512 zero = _mm512_setzero_ps(), largest = _mm512_set1_ps(FLT_MAX);
  const __m512i lane = _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  for (int j0 = 0; j0 < N; j0 += 16) {
    const int n = std::min(16, N - j0);
    const __mmask16 in = static_cast<__mmask16>((1u << n) - 1u);
    const __m512 ax = _mm512_abs_ps(_mm512_maskz_loadu_ps(in, x + j0));
    const __mmask16 nonzero = _mm512_mask_cmp_ps_mask(in, ax, zero, _CMP_NEQ_UQ);
    finite = finite && _mm512_mask_cmp_ps_mask(in, ax, largest, _CMP_LE_OQ) == in;
    const VF<16> af = reinterpret_cast<VF<16>>(ax);
    const VD<8> lo = __builtin_convertvector(
        __builtin_shufflevector(af, af, 0, 1, 2, 3, 4, 5, 6, 7), VD<8>);
    const VD<8> hi = __builtin_convertvector(
        __builtin_shufflevector(af, af, 8, 9, 10, 11, 12, 13, 14, 15), VD<8>);
    sum = sum + lo + hi;  // (the lanes past N are 0)
    _mm512_mask_storeu_pd(a + j0, static_cast<__mmask8>(in), reinterpret_cast<__m512d>(lo));
    _mm512_mask_storeu_pd(a + j0 + 8, static_cast<__mmask8>(in >> 8), reinterpret_cast<__m512d>(hi));
    // Compressed in a register, then all 16 lanes stored (the list has room
    // for them): a compressing store to memory is slower.
    _mm512_storeu_si512(kept + n_kept,
                        _mm512_maskz_compress_epi32(nonzero, _mm512_add_epi32(lane, _mm512_set1_epi32(j0))));
    n_kept += __builtin_popcount(nonzero);
    const __mmask16 unformed =
        _mm_mask_cmpeq_epi8_mask(in, _mm_maskz_loadu_epi8(in, formed + j0), _mm_setzero_si128());
    missing = missing || (unformed & nonzero) != 0;
    const unsigned out = static_cast<unsigned>(
        _mm_mask_cmpeq_epi8_mask(in, _mm_maskz_loadu_epi8(in, member + j0), _mm_setzero_si128()) &
        nonzero);
    n_outside += __builtin_popcount(out);
    outside = out != 0 ? last_lane(j0, out) : outside;
  }
  double a_sum = 0.0;
  for (int l = 0; l < 8; ++l) a_sum += sum[l];
  return {n_kept, finite, missing, a_sum, n_outside, outside};
}
#endif

// The narrower paths: 4 fractions a step (two steps a loop on AVX2), their
// compare masks turned into the indices of the non-zero ones by a table of
// the 16 masks of 4 lanes: entry m lists the lanes set in m, in order, then
// zeros. Both list the same indices as the scalar loop; the lanes of a_sum
// add the a_j in another order (it only bounds the inner sums). kept needs
// room for 8 entries past N.
struct Compress4 {
  alignas(16) int lane[16][4];
  int count[16];
};
constexpr Compress4 make_compress4() {
  Compress4 t{};
  for (int m = 0; m < 16; ++m) {
    int n = 0;
    for (int l = 0; l < 4; ++l)
      if (m & (1 << l)) t.lane[m][n++] = l;
    t.count[m] = n;
  }
  return t;
}
constexpr Compress4 kCompress4 = make_compress4();

// The scalar loop's work for the fractions from j0 on, continuing fr.
void fractions_tail(const float* x, int j0, int N, const unsigned char* formed,
                    const unsigned char* member, double* a, int* kept, Fractions& fr) {
  for (int j = j0; j < N; ++j) {
    const double aj = static_cast<double>(std::fabs(x[j]));
    a[j] = aj;
    kept[fr.n_kept] = j;
    const bool nonzero = aj != 0.0;
    fr.n_kept += nonzero;
    fr.finite &= aj <= DBL_MAX;
    fr.missing |= nonzero & (formed[j] == 0);
    fr.a_sum += aj;
    const bool out = nonzero & (member[j] == 0);
    fr.n_outside += out;
    fr.outside = out ? j : fr.outside;
  }
}

// Lanes l < 4 whose byte b[l] is 0, as a mask.
inline unsigned zero_bytes4(const unsigned char* b) {
  std::uint32_t v;
  std::memcpy(&v, b, 4);
  return ((v & 0xFFu) == 0 ? 1u : 0u) | ((v & 0xFF00u) == 0 ? 2u : 0u) |
         ((v & 0xFF0000u) == 0 ? 4u : 0u) | ((v & 0xFF000000u) == 0 ? 8u : 0u);
}

Fractions fractions_sse2(const float* x, int N, const unsigned char* formed,
                         const unsigned char* member, double* a, int* kept) {
  Fractions fr{0, true, false, 0.0};
  const __m128 sign = _mm_set1_ps(-0.0f), zero = _mm_setzero_ps(), largest = _mm_set1_ps(FLT_MAX);
  __m128d sum = _mm_setzero_pd();
  int finite = 0xF, unformed_nonzero = 0;
  int j0 = 0;
  for (; j0 + 4 <= N; j0 += 4) {
    const __m128 ax = _mm_andnot_ps(sign, _mm_loadu_ps(x + j0));
    const int nonzero = _mm_movemask_ps(_mm_cmpneq_ps(ax, zero));  // NaN: not equal
    finite &= _mm_movemask_ps(_mm_cmple_ps(ax, largest));          // NaN: false
    const __m128d lo = _mm_cvtps_pd(ax), hi = _mm_cvtps_pd(_mm_movehl_ps(ax, ax));
    _mm_storeu_pd(a + j0, lo);
    _mm_storeu_pd(a + j0 + 2, hi);
    sum = _mm_add_pd(sum, _mm_add_pd(lo, hi));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(kept + fr.n_kept),
                     _mm_add_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(kCompress4.lane[nonzero])),
                                   _mm_set1_epi32(j0)));
    fr.n_kept += kCompress4.count[nonzero];
    unformed_nonzero |= static_cast<int>(zero_bytes4(formed + j0)) & nonzero;
    const unsigned out = zero_bytes4(member + j0) & static_cast<unsigned>(nonzero);
    fr.n_outside += kCompress4.count[out];  // (SSE2 has no popcount instruction)
    fr.outside = out != 0 ? last_lane(j0, out) : fr.outside;
  }
  fr.finite = finite == 0xF;
  fr.missing = unformed_nonzero != 0;
  alignas(16) double lanes[2];
  _mm_store_pd(lanes, sum);
  fr.a_sum = lanes[0] + lanes[1];
  fractions_tail(x, j0, N, formed, member, a, kept, fr);
  return fr;
}

#if KORVANDEL_SIMD_BUILT >= 1
KORVANDEL_TARGET_AVX2 Fractions fractions_avx2(const float* x, int N, const unsigned char* formed,
                                               const unsigned char* member, double* a, int* kept) {
  Fractions fr{0, true, false, 0.0};
  const __m256 sign = _mm256_set1_ps(-0.0f), zero = _mm256_setzero_ps(),
               largest = _mm256_set1_ps(FLT_MAX);
  __m256d sum = _mm256_setzero_pd();
  int finite = 0xFF, unformed_nonzero = 0;
  int j0 = 0;
  for (; j0 + 8 <= N; j0 += 8) {
    const __m256 ax = _mm256_andnot_ps(sign, _mm256_loadu_ps(x + j0));
    const int nonzero = _mm256_movemask_ps(_mm256_cmp_ps(ax, zero, _CMP_NEQ_UQ));
    finite &= _mm256_movemask_ps(_mm256_cmp_ps(ax, largest, _CMP_LE_OQ));
    const __m256d lo = _mm256_cvtps_pd(_mm256_castps256_ps128(ax));
    const __m256d hi = _mm256_cvtps_pd(_mm256_extractf128_ps(ax, 1));
    _mm256_storeu_pd(a + j0, lo);
    _mm256_storeu_pd(a + j0 + 4, hi);
    sum = _mm256_add_pd(sum, _mm256_add_pd(lo, hi));
    const int m0 = nonzero & 0xF, m1 = nonzero >> 4;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(kept + fr.n_kept),
                     _mm_add_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(kCompress4.lane[m0])),
                                   _mm_set1_epi32(j0)));
    fr.n_kept += kCompress4.count[m0];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(kept + fr.n_kept),
                     _mm_add_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(kCompress4.lane[m1])),
                                   _mm_set1_epi32(j0 + 4)));
    fr.n_kept += kCompress4.count[m1];
    const __m128i f8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(formed + j0));
    const int unformed = _mm_movemask_epi8(_mm_cmpeq_epi8(f8, _mm_setzero_si128())) & 0xFF;
    unformed_nonzero |= unformed & nonzero;
    const __m128i m8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(member + j0));
    const unsigned out = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(m8, _mm_setzero_si128())) & nonzero & 0xFF);
    fr.n_outside += __builtin_popcount(out);
    fr.outside = out != 0 ? last_lane(j0, out) : fr.outside;
  }
  fr.finite = finite == 0xFF;
  fr.missing = unformed_nonzero != 0;
  alignas(32) double lanes[4];
  _mm256_store_pd(lanes, sum);
  fr.a_sum = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
  fractions_tail(x, j0, N, formed, member, a, kept, fr);
  return fr;
}
#endif

Fractions run_fractions(SimdPath path, const float* x, int N, const unsigned char* formed,
                        const unsigned char* member, double* a, int* kept) {
  switch (path) {
#if KORVANDEL_SIMD_BUILT >= 2
    case SimdPath::avx512: return fractions_avx512(x, N, formed, member, a, kept);
#endif
#if KORVANDEL_SIMD_BUILT >= 1
    case SimdPath::avx2: return fractions_avx2(x, N, formed, member, a, kept);
#endif
    default: return fractions_sse2(x, N, formed, member, a, kept);
  }
}

QuadSums run_quad(SimdPath path, const QuadJob& job, bool masked) {
  switch (path) {
#if KORVANDEL_SIMD_BUILT >= 2
    case SimdPath::avx512: return quad_sums_avx512(job, masked);
#endif
#if KORVANDEL_SIMD_BUILT >= 1
    case SimdPath::avx2: return quad_sums_avx2(job, masked);
#endif
    default: return quad_sums_sse2(job, masked);
  }
}

// (chi2_0 + lin) + (2 cross + the diagonal terms a_k^2 Q_kk, k in order).
double chi2_of(const core::State& st, const core::ExtinctionTerms& terms, const double* a,
               const int* rows, int n_rows, double lin, double cross) {
  const double* diag = terms.smat2_diag.data();
  cross = 2.0 * cross;
  for (int i = 0; i < n_rows; ++i) cross += (a[rows[i]] * a[rows[i]]) * diag[rows[i]];
  return (st.rapidchi2.chi2_0 + lin) + cross;  // this grouping
}

// The packed copy of set t over the support S = the n given components.
void pack(core::ExtinctionTerms& t, const int* comps, int n) {
  const int n_pad = padded(n);
  for (int i = 0; i < t.n_support; ++i) t.member[static_cast<std::size_t>(t.support[static_cast<std::size_t>(i)])] = 0;
  for (int i = 0; i < n; ++i) t.member[static_cast<std::size_t>(comps[i])] = 1;
  std::copy(comps, comps + n, t.support.begin());
  t.n_support = n;
  const double* smat2 = t.smat2.data();
  double* P = t.packed.data();
  for (int i = 0; i < n; ++i) {
    double* row = P + static_cast<std::size_t>(i) * n_pad;
    t.support_row[static_cast<std::size_t>(i)] = row;
    t.support_L[static_cast<std::size_t>(i)] = t.smat1[static_cast<std::size_t>(comps[i])];
    const double* full = smat2 + static_cast<std::size_t>(comps[i]) * kPad;
    for (int q = 0; q <= i; ++q) row[q] = 0.0;
    for (int q = i + 1; q < n; ++q) row[q] = full[comps[q]];
    for (int q = n; q < n_pad; ++q) row[q] = 0.0;
  }
  t.packed_valid = true;
  t.packed_extra = -1;
}

// The quadratic form from the packed copy of the set, when the non-zero
// fractions K lie in its support S, or all but one (a trial that moves a
// zero fraction): the row of that one enters the inner sums in its place
// from a buffer gathered from smat2, its column is summed apart. Every row
// and term of S takes part, those of S outside K with a_j = 0: their terms
// are +-0 (finite terms and inner sums), which leaves the sums unchanged, so
// these are the sums of the full matrix in the same order and the bits
// agree. A reuse call packs S anew when more than one fraction is outside
// S, or the same one twice in a row (an accepted move); a full evaluation
// only takes a copy that fits. Returns false when it declines.
// The fractions outside S (fr.n_outside, the last one fr.outside) were
// counted against the support the copy had on entry.
bool packed_form(core::State& st, core::ExtinctionTerms& t, const double* a, const int* kept,
                 int n_kept, const Fractions& fr, bool reuse, double& chi2) {
  int extra = fr.outside, n_extra = fr.n_outside;
  if (!t.packed_valid) {
    if (!reuse) return false;
    pack(t, kept, n_kept);
    n_extra = 0;
  }
  if (n_extra > 1 || (n_extra == 1 && extra == t.packed_extra)) {
    if (!reuse) return false;
    pack(t, kept, n_kept);
    n_extra = 0;
  }
  t.packed_extra = n_extra == 1 ? extra : -1;

  const int n = t.n_support, n_pad = padded(n);
  const int* S = t.support.data();
  const double* L = t.support_L.data();
  alignas(64) double ac[kPad], inner[kPad];
  for (int i = 0; i < n; ++i) ac[i] = a[S[i]];  // 0 for the members outside K
  if (n_extra == 0) {
    const QuadJob job{t.support_pos.data(), ac, t.support_row.data(), n, t.support_pos.data(), n,
                      ac, L, n, inner};
    const QuadSums sums = run_quad(st.scratch.simd, job, false);
    chi2 = chi2_of(st, t, a, kept, n_kept, sums.lin, sums.cross);
    return true;
  }
  // The row of the extra fraction over the columns of S (zero left of it),
  // after the p members of S below it.
  const int p = static_cast<int>(std::lower_bound(S, S + n, extra) - S);
  alignas(64) double ext[kPad];
  const double* full = t.smat2.data() + static_cast<std::size_t>(extra) * kPad;
  for (int q = 0; q < n_pad; ++q) ext[q] = q < n && q >= p ? full[S[q]] : 0.0;
  int pos[kNb + 1];
  double coef[kNb + 1];
  const double* ptr[kNb + 1];
  for (int i = 0, r = 0; i <= n; ++i, ++r) {
    if (i == p) {
      pos[r] = p - 1;
      coef[r] = a[extra];
      ptr[r++] = ext;
    }
    if (i == n) break;
    pos[r] = i;
    coef[r] = ac[i];
    ptr[r] = t.support_row[static_cast<std::size_t>(i)];
  }
  const QuadJob job{pos, coef, ptr, n + 1, nullptr, 0, ac, L, n, inner};
  run_quad(st.scratch.simd, job, false);
  // Its column: inner(extra) = sum over the kept j < extra of a_j Q(j, extra).
  double inner_extra = 0.0;
  for (int i = 0; i < n_kept && kept[i] < extra; ++i)
    inner_extra += a[kept[i]] * t.smat2[static_cast<std::size_t>(kept[i]) * kPad + extra];
  double cross = 0.0, lin = 0.0;
  for (int i = 0; i <= n; ++i) {  // k increasing: S below it, the extra one, S above
    if (i == p) {
      cross += a[extra] * inner_extra;
      lin += a[extra] * t.smat1[static_cast<std::size_t>(extra)];
    }
    if (i == n) break;
    cross += ac[i] * inner[i];
    lin += ac[i] * L[i];
  }
  chi2 = chi2_of(st, t, a, kept, n_kept, lin, cross);
  return true;
}

// chi2 = (chi2_0 + lin) + cross from smat1, smat2 and a_j = |x_j|, with
// lin = sum_j a_j L_j, cross = 2 sum_k a_k (sum_{j<k} a_j Q_jk), then
// cross + a_k^2 Q_kk added k by k. The rows of smat2 that the fractions need
// are formed first when the set forms them on demand. reuse: a call of mode 1
// (which may pack the set's terms).
double quadratic_form(core::State& st, const float* x, core::ExtinctionTerms& terms, bool reuse) {
  const int N = st.base.N_base;
  const double* smat1 = terms.smat1.data();

  alignas(64) double a[kPad];
  alignas(64) int kept[kNb + 16];  // 0-based components whose a_j is not zero (a NaN is kept)
  const Fractions fr =
      run_fractions(st.scratch.simd, x, N, terms.row_formed.data(), terms.member.data(), a, kept);
  const int n_kept = fr.n_kept;
  const bool a_finite = fr.finite;
  if (terms.lazy && fr.missing) {
    int need[kNb];
    for (int i = 0; i < n_kept; ++i) need[i] = kept[i] + 1;
    form_missing_rows(st, terms, need, n_kept);
  }

  // A component whose a_j is exactly zero is left out of every sum when its
  // terms are finite, which changes no bit:
  //   - a_j = |x_j| is +0 for x_j = +-0, and (+0) v = +-0 for a finite v;
  //   - every sum starts at +0, and a rounded sum is -0 only when both addends
  //     are -0, so no sum is ever -0; then sum + (+-0) is the sum itself,
  //     whether it is non-zero, +0, infinite or NaN;
  //   - the terms kept are added in the same increasing order, and each lane
  //     of a vector is the scalar sum of one column, so the lanes agree too.
  // The terms are finite when the set says so for smat2 (known before the
  // rows were formed, or checked after), when every L_j is, and when every
  // inner sum is (an infinite a_j can make one overflow): otherwise every
  // term is kept, as the formulas read. A NaN a_j is not zero and is kept.
  // With terms bounded in advance, finite fractions and a bound on every inner
  // sum (sum_j a_j times the bound of Q) the packed copy may serve the call.
  if (terms.lazy && a_finite && terms.smat1_finite && (reuse || terms.packed_valid)) {
    double chi2 = 0.0;
    if (fr.a_sum * terms.Q_bound <= DBL_MAX / 16 &&
        packed_form(st, terms, a, kept, n_kept, fr, reuse, chi2))
      return chi2;
  }

  const bool skip = terms.finite;
  int all[kNb];
  if (!skip)
    for (int j = 0; j < N; ++j) all[j] = j;
  const int* rows = skip ? kept : all;
  const int n_rows = skip ? n_kept : N;
  double coef[kNb];
  const double* ptr[kNb];
  for (int i = 0; i < n_rows; ++i) {
    coef[i] = a[rows[i]];
    ptr[i] = terms.smat2.data() + static_cast<std::size_t>(rows[i]) * kPad;
  }

  alignas(64) double inner[kPad];
  const QuadJob job{rows, coef, ptr, n_rows, rows, n_rows, a, smat1, N, inner};
  const QuadSums sums = run_quad(st.scratch.simd, job, !a_finite);
  // The cross sum leaves out a zero a_k only when inner(k) is finite too; the
  // diagonal terms of zero fractions are zero whenever smat2 is finite.
  double cross = sums.cross;
  if (skip && !sums.inner_finite) {
    cross = 0.0;
    for (int k = 0; k < N; ++k) cross += a[k] * inner[k];
  }
  // lin leaves out the zero a_j with the same rule as the rows; with a
  // smat1 that is not finite every term is kept.
  double lin = sums.lin;
  if (skip && !terms.smat1_finite) {
    lin = 0.0;
    for (int j = 0; j < N; ++j) lin += a[j] * smat1[j];
  }
  return chi2_of(st, terms, a, rows, n_rows, lin, cross);
}

}  // namespace

void calc_RC_terms(core::State& st, core::Writer& msg) {
  // Held terms formed on demand are completed from the series terms they
  // belong to before these change, as if they had been formed whole.
  for (core::ExtinctionTerms& t : st.scratch.smat)
    if (t.filled && t.lazy) complete_rows(st, t);
  ++st.scratch.rc_terms_count;  // the held extinction terms are those of older terms
  core::RcAvStuff& rc = st.rc_av_stuff;
  if (rc.NRC_AV > core::NRCAV_max) {
    const std::string at(55, '@');
    msg.write({core::Lit(at)});
    msg.free("[calc_RC_terms] SERIOUS BUG! NRC_AV > NRCAV_max ", rc.NRC_AV, core::NRCAV_max);
    msg.write({core::Lit(at)});
    rc.NRC_AV = core::NRCAV_max;
    rc.i_RC_CRASH_FLAG = 1;
  }
  const int M = series_length(st);
  const int N = st.base.N_base;
  const int Nl = st.obs.Nl_obs;
  const int Np = padded(N);

  // fact(m) = (m-1)!, in double.
  double fact[kM + 1];
  fact[1] = fact[2] = 1.0;
  for (int m = 3; m <= M; ++m) fact[m] = static_cast<double>(m - 1) * fact[m - 1];

  const float ln10 = static_cast<float>(std::log(10.0));  // rounded to single
  core::Array1<double>& rho = st.scratch.rho;
  core::Array1<double>& beta = st.scratch.beta;
  double rho_sum = 0.0;
  for (int i = 1; i <= Nl; ++i) {
    rho(i) = static_cast<double>(ln10) * static_cast<double>(st.red_factor(i));
    rho_sum += rho(i);
  }
  const double rho_ave = rho_sum / static_cast<double>(Nl);
  st.rapidchi2.rho_ave = rho_ave;
  for (int i = 1; i <= Nl; ++i) beta(i) = rho(i) - rho_ave;

  const float* f_obs = st.obs.f_obs.data();
  const float* wei = st.obs.wei_obs.data();
  double chi2_0 = 0.0;
  for (int i = 0; i < Nl; ++i) {
    const double fw = static_cast<double>(f_obs[i]) * static_cast<double>(wei[i]);
    chi2_0 += fw * fw;
  }
  st.rapidchi2.chi2_0 = chi2_0;

  double* C1 = st.rapidchi2.C1.data();
  double* C2 = st.rapidchi2.C2.data();
  for (int m = 1; m <= M; ++m) {
    std::fill(C1 + C1_index(m, 1), C1 + C1_index(m, 1) + Np, 0.0);
    for (int j = 1; j <= N; ++j) {
      double* row = C2 + (static_cast<std::size_t>(m) - 1) * kPlane + C2_row(j);
      std::fill(row, row + (Np - C2_row_start(j)), 0.0);
    }
  }
  std::fill(st.rapidchi2.C2_maxabs.begin(), st.rapidchi2.C2_maxabs.end(), 0.0);
  st.rapidchi2.C2_finite = true;
  if (M == 0) return;

  const SimdPath path = st.scratch.simd;
  const int W = simd::lanes(path);
  const int Mp = M + (M & 1);
  alignas(64) double b[kBlock * (kM + 1)];  // beta_i^(m-1) / (m-1)! of the pass, Mp per point
  double w2[kBlock], u_obs[kBlock];
  float* T = st.scratch.rc_block.data();
  for (int i0 = 1; i0 <= Nl; i0 += kBlock) {
    const int n = std::min(kBlock, Nl - i0 + 1);
    for (int t = 0; t < n; ++t) {
      const int i = i0 + t;
      const double w = static_cast<double>(wei[i - 1]);
      w2[t] = w * w;
      u_obs[t] = w2[t] * static_cast<double>(f_obs[i - 1]);
      double* bt = b + static_cast<std::size_t>(t) * Mp;
      for (int m = 1; m <= M; ++m) bt[m - 1] = int_power(beta(i), m - 1) / fact[m];
      if (Mp > M) bt[M] = 0.0;
    }
    // The base block transposed: W components side by side at each point.
    for (int kb = 0; kb < Np / W; ++kb) {
      float* Tb = T + static_cast<std::size_t>(kb) * kBlock * W;
      for (int l = 0; l < W; ++l) {
        const int k = kb * W + l + 1;
        if (k <= N) {
          const float* fk = st.base.f_base.row(k) + (i0 - 1);
          for (int t = 0; t < n; ++t) Tb[t * W + l] = fk[t];
        } else {
          for (int t = 0; t < n; ++t) Tb[t * W + l] = 0.0f;
        }
      }
    }
    const RcPass pass{C1, C2, T, w2, u_obs, b, st.base.f_base.row(1) + (i0 - 1),
                      static_cast<std::size_t>(st.base.f_base.n_points()), N, M, Mp, n};
    switch (path) {
#if KORVANDEL_SIMD_BUILT >= 2
      case SimdPath::avx512: rc_pass_avx512(pass); break;
#endif
#if KORVANDEL_SIMD_BUILT >= 1
      case SimdPath::avx2: rc_pass_avx2(pass); break;
#endif
      default: rc_pass_sse2(pass); break;
    }
  }
  for (int m = 1; m <= M; ++m) {
    for (int j = 1; j <= N; ++j) C1[C1_index(m, j)] = -2.0 * C1[C1_index(m, j)];
    // The largest |C2| of the term, over the entries that are read.
    double mx = 0.0;
    bool finite = true;
    for (int j = 1; j <= N; ++j) {
      const double* e = C2 + C2_index(m, j, j);
      for (int k = 0; k <= N - j; ++k) {
        const double v = std::fabs(e[k]);
        finite = finite && std::isfinite(v);
        mx = v > mx ? v : mx;
      }
    }
    st.rapidchi2.C2_maxabs[static_cast<std::size_t>(m - 1)] = mx;
    st.rapidchi2.C2_finite = st.rapidchi2.C2_finite && finite;
  }
}

namespace {

// After a negative value chi2: one more term of the series and a full
// evaluation, until the value is not negative or the crash flag is set.
float longer_series(core::State& st, const float* x, const float* AV_j, float chi2,
                    core::Writer& msg) {
  static const core::Layout resized = {core::Lit("[VeryFastF_chi2] ATT!! Resized NRC_AV to"),
                                      core::I(3), core::Lit("  because chi2 = "),
                                      core::F(12, 3), core::Lit("!")};
  for (;;) {
    ++st.rc_av_stuff.NRC_AV;
    msg.write(resized, {st.rc_av_stuff.NRC_AV, chi2});
    calc_RC_terms(st, msg);
    if (st.rc_av_stuff.i_RC_CRASH_FLAG != 0) return chi2;
    chi2 = static_cast<float>(quadratic_form(st, x, full_terms(st, AV_j), false));  // rounded to single
    if (!(chi2 < 0.0f)) return chi2;
  }
}

}  // namespace

float VeryFastF_chi2(core::State& st, const float* x, const float* AV_j, int mode,
                     core::Writer& msg) {
  core::ExtinctionTerms& terms =
      mode != 1 ? full_terms(st, AV_j) : st.scratch.smat[st.scratch.smat_cur];
  const float chi2 = static_cast<float>(quadratic_form(st, x, terms, mode == 1));  // rounded to single
  // A series too short for these extinctions: one more term, and again.
  return chi2 < 0.0f ? longer_series(st, x, AV_j, chi2, msg) : chi2;
}

float fpar_vfchi2(core::State& st, int N_par, const float* par, int mode, core::Writer& msg) {
  const int N_x = N_par - 3;
  float* AV_j = st.scratch.AV_j_fast.data();
  if (mode == 1) {
    // The reuse mode reads no extinction; AV_j is formed only when the
    // series must grow (and then as update_av_array forms it).
    const float chi2 = static_cast<float>(
        quadratic_form(st, par, st.scratch.smat[st.scratch.smat_cur], true));  // rounded to single
    if (!(chi2 < 0.0f)) return chi2;
    extinction::update_av_array(st.yav_stuff, N_x, par[N_x], par[N_x + 1], AV_j);
    return longer_series(st, par, AV_j, chi2, msg);
  }
  extinction::update_av_array(st.yav_stuff, N_x, par[N_x], par[N_x + 1], AV_j);
  return VeryFastF_chi2(st, par, AV_j, mode, msg);
}

}  // namespace korvandel::model
