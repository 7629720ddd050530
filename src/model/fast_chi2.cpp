#include "model/fast_chi2.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "extinction/red_term.hpp"

namespace korvandel::model {
namespace {

constexpr int kM = core::NRCAV_max;
constexpr int kNb = core::Nb_max;

// Points per pass of calc_RC_terms: the series factors of one pass (kBlock x
// kM doubles) stay in the first-level cache. Each C sum carries over from one
// pass to the next in memory, so it still adds its points in increasing i.
constexpr int kBlock = 256;

// Two doubles with lane-wise IEEE arithmetic: a vector of accumulators is that
// many separate scalar sums, each adding in its own order (no reassociation).
typedef double v2d __attribute__((vector_size(16)));
typedef double v2du __attribute__((vector_size(16), aligned(8)));  // unaligned access

// acc(m) += (u(t) f(t)) b(t, m), t = 0..n-1 in increasing t, m = 0..M-1; the M
// accumulators of one entry run side by side. b holds kM factors per point,
// padded with a zero after an odd M.
template <int M>
void add_terms_n(double* acc_mem, const double* u, const float* f, const double* b, int n) {
  constexpr int V = (M + 1) / 2;
  v2d acc[V];
  for (int v = 0; v < V; ++v) {
    acc[v][0] = acc_mem[2 * v];
    acc[v][1] = (2 * v + 1 < M) ? acc_mem[2 * v + 1] : 0.0;
  }
  for (int t = 0; t < n; ++t) {
    const double h = u[t] * static_cast<double>(f[t]);  // (u_i f_i), then times the factor
    const v2d hv = {h, h};
    const v2d* bt = reinterpret_cast<const v2d*>(b + static_cast<std::size_t>(t) * kM);
#pragma GCC unroll 10
    for (int v = 0; v < V; ++v) acc[v] += hv * bt[v];
  }
  for (int v = 0; v < V; ++v) {
    acc_mem[2 * v] = acc[v][0];
    if (2 * v + 1 < M) acc_mem[2 * v + 1] = acc[v][1];
  }
}

using AddTerms = void (*)(double*, const double*, const float*, const double*, int);

template <int... Ms>
constexpr auto make_add_table(std::integer_sequence<int, Ms...>) {
  return std::array<AddTerms, sizeof...(Ms)>{&add_terms_n<Ms + 1>...};
}
constexpr auto kAddTerms = make_add_table(std::make_integer_sequence<int, kM>{});

// exp(s rho_ave) and the powers s^(m-1), m = 1..M, of one extinction s.
struct SeriesFactors {
  double e;
  double p[kM];
};

void series_factors(double s, double rho_ave, int M, SeriesFactors& f) {
  f.e = std::exp(s * rho_ave);  // s and rho_ave in double
  for (int m = 1; m <= M; ++m) f.p[m - 1] = int_power(s, m - 1);
}

// sum_m p(m) c(m), m increasing.
inline double series_sum(const double* p, const double* c, int M) {
  double sum = 0.0;
  for (int m = 0; m < M; ++m) sum += p[m] * c[m];
  return sum;
}

// Q(j, k) = exp(s rho_ave) sum_m s^(m-1) C2(m, k, j) for j = 1..k of one k,
// from the factors of the class pairs (k's class against each class) and the
// terms of the pairs (k, 1..k), which lie one after the other. Returns the
// sum of the row's Q(j, k), which is finite only if every one of them is.
template <int M>
double pair_row_n(int k, const int* cls, const SeriesFactors* fk, const double* c2k,
                  double* smat2) {
  double total = 0.0;
  for (int j = 1; j <= k; ++j) {
    const SeriesFactors& f = fk[cls[j - 1]];
    const double* c = c2k + static_cast<std::size_t>(j - 1) * kM;
    double sum = 0.0;
#pragma GCC unroll 20
    for (int m = 0; m < M; ++m) sum += f.p[m] * c[m];  // increasing m
    const double q = f.e * sum;
    smat2[smat2_index(j, k)] = q;
    smat2[smat2_index(k, j)] = q;
    total += q;
  }
  return total;
}

using PairRow = double (*)(int, const int*, const SeriesFactors*, const double*, double*);

template <int... Ms>
constexpr auto make_pair_row_table(std::integer_sequence<int, Ms...>) {
  return std::array<PairRow, sizeof...(Ms)>{&pair_row_n<Ms + 1>...};
}
constexpr auto kPairRow = make_pair_row_table(std::make_integer_sequence<int, kM>{});

int series_length(const core::State& st) {
  return std::clamp(st.rc_av_stuff.NRC_AV, 0, kM);
}

// smat1 and smat2 for the extinctions AV_j, into one set of terms. Returns
// true when every entry of smat2 (j, k <= N_base) is finite, judged by their
// sum: an infinite or NaN entry makes it infinite or NaN (a sum of finite
// entries that overflows only gives a false "not finite", the safe side).
bool fill_terms(const core::State& st, const float* AV_j, core::ExtinctionTerms& terms) {
  const int N = st.base.N_base;
  const int M = series_length(st);
  const double rho_ave = st.rapidchi2.rho_ave;
  const double* C1 = st.rapidchi2.C1.data();
  const double* C2 = st.rapidchi2.C2.data();
  double* smat1 = terms.smat1.data();
  double* smat2 = terms.smat2.data();

  // The program's vectors hold at most a few distinct extinctions (AV, and
  // AV + YAV for the flagged components): exponentials and powers are formed
  // once per distinct value and per pair of values. They are the same
  // functions of the same s as a per-pair evaluation, so the bits agree.
  constexpr int kMaxClasses = 4;
  std::uint32_t value_bits[kMaxClasses];
  int cls[kNb];
  int D = 0;
  bool few = true;
  for (int j = 0; j < N && few; ++j) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(AV_j[j]);
    int c = 0;
    while (c < D && value_bits[c] != bits) ++c;
    if (c == D) {
      if (D == kMaxClasses) {
        few = false;
        break;
      }
      value_bits[D++] = bits;
    }
    cls[j] = c;
  }

  if (few) {
    SeriesFactors single[kMaxClasses];
    SeriesFactors pair[kMaxClasses][kMaxClasses];
    for (int c = 0; c < D; ++c) {
      const double a = static_cast<double>(std::bit_cast<float>(value_bits[c]));
      series_factors(a, rho_ave, M, single[c]);
      for (int d = 0; d <= c; ++d) {
        const double b = static_cast<double>(std::bit_cast<float>(value_bits[d]));
        // s = AV_k + AV_j (commutative; 2 AV_k when both are one value).
        series_factors(c == d ? 2.0 * a : a + b, rho_ave, M, pair[c][d]);
        if (d != c) pair[d][c] = pair[c][d];
      }
    }
    for (int j = 1; j <= N; ++j) {
      const SeriesFactors& f = single[cls[j - 1]];
      smat1[j - 1] = f.e * series_sum(f.p, C1 + C1_index(1, j), M);
    }
    if (M == 0) {
      for (int k = 1; k <= N; ++k)
        for (int j = 1; j <= k; ++j) smat2[smat2_index(j, k)] = smat2[smat2_index(k, j)] = 0.0;
      return true;
    }
    const PairRow pair_row = kPairRow[static_cast<std::size_t>(M - 1)];
    double total = 0.0;
    for (int k = 1; k <= N; ++k)
      total += pair_row(k, cls, pair[cls[k - 1]], C2 + C2_index(1, k, 1), smat2);
    return std::isfinite(total);
  }

  // Any other vector: the factors of every component and every pair.
  SeriesFactors f;
  double total = 0.0;
  for (int j = 1; j <= N; ++j) {
    series_factors(static_cast<double>(AV_j[j - 1]), rho_ave, M, f);
    smat1[j - 1] = f.e * series_sum(f.p, C1 + C1_index(1, j), M);
  }
  for (int k = 1; k <= N; ++k) {
    const double ak = static_cast<double>(AV_j[k - 1]);
    const double* c2k = C2 + C2_index(1, k, 1);
    for (int j = 1; j <= k; ++j) {
      const double s = j == k ? 2.0 * ak : ak + static_cast<double>(AV_j[j - 1]);
      series_factors(s, rho_ave, M, f);
      const double q = f.e * series_sum(f.p, c2k + static_cast<std::size_t>(j - 1) * kM, M);
      smat2[smat2_index(j, k)] = q;
      smat2[smat2_index(k, j)] = q;
      total += q;
    }
  }
  return std::isfinite(total);
}

// The terms for a full evaluation at AV_j. The two sets hold the terms of the
// last two distinct extinction vectors; a set is reused when it was formed
// for the same bits of AV_j, the same N_base and series length and the
// current series terms (no calc_RC_terms since). The terms are a function of
// exactly these inputs (fill_terms reads nothing else), so a reused set holds
// the bits a new fill would give. Otherwise the older set is formed anew.
// Either way the set becomes the current one, which mode 1 reads.
const core::ExtinctionTerms& full_terms(core::State& st, const float* AV_j) {
  core::Scratch& sc = st.scratch;
  const int N = st.base.N_base;
  const int M = series_length(st);
  const std::size_t bytes = static_cast<std::size_t>(std::max(N, 0)) * sizeof(float);
  for (const int c : {sc.smat_cur, 1 - sc.smat_cur}) {
    const core::ExtinctionTerms& t = sc.smat[c];
    if (t.filled && t.rc_terms_count == sc.rc_terms_count && t.N_base == N && t.NRC_AV == M &&
        std::memcmp(t.AV_j.data(), AV_j, bytes) == 0) {
      sc.smat_cur = c;
      return t;
    }
  }
  const int c = 1 - sc.smat_cur;
  core::ExtinctionTerms& t = sc.smat[c];
  t.finite = fill_terms(st, AV_j, t);
  std::memcpy(t.AV_j.data(), AV_j, bytes);
  t.N_base = N;
  t.NRC_AV = M;
  t.rc_terms_count = sc.rc_terms_count;
  t.filled = true;
  sc.smat_cur = c;
  return t;
}

// inner(k) += a0 Q(j0, k), then += a1 Q(j1, k), for the 0-based k - 1 = i0 ..
// N - 1, from the rows r0 = Q(j0, .) and r1 = Q(j1, .): two k per vector, each
// lane the scalar sums of its k.
[[gnu::always_inline]] inline void add_row_pair(double* inner, int i0, int N, double a0,
                                                const double* r0, double a1, const double* r1) {
  const v2d a0v = {a0, a0}, a1v = {a1, a1};
  int i = i0;
  for (; i + 1 < N; i += 2) {
    v2d s = *reinterpret_cast<const v2du*>(inner + i);
    s = s + a0v * *reinterpret_cast<const v2du*>(r0 + i);  // row j0 first,
    s = s + a1v * *reinterpret_cast<const v2du*>(r1 + i);  // then row j1
    *reinterpret_cast<v2du*>(inner + i) = s;
  }
  if (i < N) {
    double s = inner[i] + a0 * r0[i];
    inner[i] = s + a1 * r1[i];
  }
}

// inner(k) += a Q(j, k) for the 0-based k - 1 = j .. N - 1 (k > j), row r = Q(j, .).
[[gnu::always_inline]] inline void add_row(double* inner, int j, int N, double a,
                                           const double* r) {
  for (int i = j; i < N; ++i) inner[i] += a * r[i];
}

// The inner sums from the rows j < N whose a_j is not zero, two at a time.
void add_kept_rows(double* inner, int N, const double* a, const double* smat2) {
  int rows[kNb];
  int n_kept = 0;
  for (int j = 1; j <= N - 1; ++j) {
    rows[n_kept] = j;
    n_kept += a[j - 1] != 0.0;
  }
  int r = 0;
  for (; r + 1 < n_kept; r += 2) {  // rows j0 < j1
    const int j0 = rows[r], j1 = rows[r + 1];
    const double* r0 = smat2 + smat2_index(j0, 1);
    for (int i = j0; i < j1; ++i) inner[i] += a[j0 - 1] * r0[i];  // k = j0+1..j1: row j0 only
    add_row_pair(inner, j1, N, a[j0 - 1], r0, a[j1 - 1], smat2 + smat2_index(j1, 1));
  }
  if (r < n_kept) add_row(inner, rows[r], N, a[rows[r] - 1], smat2 + smat2_index(rows[r], 1));
}

// chi2 = (chi2_0 + lin) + cross from smat1, smat2 and a_j = |x_j|, with
// lin = sum_j a_j L_j, cross = 2 sum_k a_k (sum_{j<k} a_j Q_jk), then
// cross + a_k^2 Q_kk added k by k.
double quadratic_form(const core::State& st, const float* x, const core::ExtinctionTerms& terms) {
  const int N = st.base.N_base;
  const double* smat1 = terms.smat1.data();
  const double* smat2 = terms.smat2.data();

  double a[kNb];
  for (int j = 0; j < N; ++j) a[j] = static_cast<double>(std::fabs(x[j]));

  double lin = 0.0;
  for (int j = 0; j < N; ++j) lin += a[j] * smat1[j];

  // inner(k) = sum_{j<k} a_j Q_jk in increasing j. The sums of all k run side
  // by side: row j of Q is added to every inner(k), k > j, before the next row.
  double inner[kNb];
  std::fill(inner, inner + N, 0.0);

  // A row j whose a_j is exactly zero is left out when every Q_jk is finite,
  // which changes no bit:
  //   - a_j = |x_j| is +0 for x_j = +-0, and (+0) Q_jk = +-0 for a finite Q_jk;
  //   - every inner(k) starts at +0, and a rounded sum is -0 only when both
  //     addends are -0, so inner(k) is never -0; then inner(k) + (+-0) is
  //     inner(k) itself, whether it is non-zero, +0, infinite or NaN;
  //   - the rows kept are added in the same increasing j, and each lane of a
  //     vector is the scalar sum of one k, so the lanes agree too.
  // With an infinite or NaN Q_jk, 0 Q_jk is NaN and must reach the sum: then
  // every row is kept. A NaN a_j is not zero and is always kept. The sums of
  // length N (lin, the cross and diagonal sums over k) keep every term.
  int n_zero = 0;  // rows j < N that can be left out
  if (terms.finite)
    for (int j = 0; j < N - 1; ++j) n_zero += a[j] == 0.0;
  if (n_zero == 0) {  // every row: rows j and j + 1 together
    int j = 1;
    for (; j + 1 <= N - 1; j += 2) {
      const double* r0 = smat2 + smat2_index(j, 1);
      inner[j] += a[j - 1] * r0[j];  // k = j + 1 has row j only
      add_row_pair(inner, j + 1, N, a[j - 1], r0, a[j], r0 + kNb);
    }
    if (j <= N - 1) add_row(inner, j, N, a[j - 1], smat2 + smat2_index(j, 1));
  } else {
    add_kept_rows(inner, N, a, smat2);
  }

  double cross = 0.0;
  for (int k = 0; k < N; ++k) cross += a[k] * inner[k];
  cross = 2.0 * cross;
  for (int k = 1; k <= N; ++k) {
    const double ak = a[k - 1];
    cross += (ak * ak) * smat2[smat2_index(k, k)];
  }
  return (st.rapidchi2.chi2_0 + lin) + cross;  // this grouping
}

}  // namespace

void calc_RC_terms(core::State& st, core::Writer& msg) {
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
  for (int j = 1; j <= N; ++j)
    for (int m = 1; m <= M; ++m) C1[C1_index(m, j)] = 0.0;
  for (int j = 1; j <= N; ++j)
    for (int k = 1; k <= j; ++k)
      for (int m = 1; m <= M; ++m) C2[C2_index(m, j, k)] = 0.0;
  if (M == 0) return;
  const AddTerms add_terms = kAddTerms[static_cast<std::size_t>(M - 1)];

  alignas(16) double b[kBlock * kM];  // beta_i^(m-1) / (m-1)! of the pass
  double w2[kBlock], u_obs[kBlock], u_j[kBlock];
  for (int i0 = 1; i0 <= Nl; i0 += kBlock) {
    const int n = std::min(kBlock, Nl - i0 + 1);
    for (int t = 0; t < n; ++t) {
      const int i = i0 + t;
      const double w = static_cast<double>(wei[i - 1]);
      w2[t] = w * w;
      u_obs[t] = w2[t] * static_cast<double>(f_obs[i - 1]);
      double* bt = b + static_cast<std::size_t>(t) * kM;
      for (int m = 1; m <= M; ++m) bt[m - 1] = int_power(beta(i), m - 1) / fact[m];
      if (M < kM) bt[M] = 0.0;  // padding lane of an odd M
    }
    for (int j = 1; j <= N; ++j) {
      const float* fj = st.base.f_base.row(j) + (i0 - 1);
      add_terms(C1 + C1_index(1, j), u_obs, fj, b, n);
      for (int t = 0; t < n; ++t) u_j[t] = w2[t] * static_cast<double>(fj[t]);
      for (int k = 1; k <= j; ++k)
        add_terms(C2 + C2_index(1, j, k), u_j, st.base.f_base.row(k) + (i0 - 1), b, n);
    }
  }
  for (int j = 1; j <= N; ++j)
    for (int m = 1; m <= M; ++m) C1[C1_index(m, j)] = -2.0 * C1[C1_index(m, j)];
}

float VeryFastF_chi2(core::State& st, const float* x, const float* AV_j, int mode,
                     core::Writer& msg) {
  static const core::Layout resized = {core::Lit("[VeryFastF_chi2] ATT!! Resized NRC_AV to"),
                                      core::I(3), core::Lit("  because chi2 = "),
                                      core::F(12, 3), core::Lit("!")};
  for (;;) {
    const core::ExtinctionTerms& terms =
        mode != 1 ? full_terms(st, AV_j) : st.scratch.smat[st.scratch.smat_cur];
    const float chi2 = static_cast<float>(quadratic_form(st, x, terms));  // rounded to single
    if (!(chi2 < 0.0f)) return chi2;
    // A series too short for these extinctions: one more term, and again.
    ++st.rc_av_stuff.NRC_AV;
    msg.write(resized, {st.rc_av_stuff.NRC_AV, chi2});
    calc_RC_terms(st, msg);
    if (st.rc_av_stuff.i_RC_CRASH_FLAG != 0) return chi2;
    mode = 0;
  }
}

float fpar_vfchi2(core::State& st, int N_par, const float* par, int mode, core::Writer& msg) {
  const int N_x = N_par - 3;
  float* AV_j = st.scratch.AV_j_fast.data();
  extinction::update_av_array(st.yav_stuff, N_x, par[N_x], par[N_x + 1], AV_j);
  return VeryFastF_chi2(st, par, AV_j, mode, msg);
}

}  // namespace korvandel::model
