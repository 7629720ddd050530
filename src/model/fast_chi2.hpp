// Fast chi2 by a power series in the extinction. With rho_i = ln(10)
// red_factor(i), its mean rho_ave and beta_i = rho_i - rho_ave, the factor
// exp(AV rho_i) = exp(AV rho_ave) sum_m (AV beta_i)^(m-1)/(m-1)! turns the
// chi2 into a constant, a linear and a quadratic form in the |x_j| whose
// coefficients (C1, C2 of rapidchi2) do not depend on the extinctions.
//
// Arithmetic (the same in every loop that forms these numbers, so that a
// re-ordered or interleaved loop gives the same bits):
//   - every product and sum is in double; inputs (weights, fluxes, red_factor,
//     x, AV_j) are single-precision reals widened exactly to double;
//   - powers b^n with an integer n are formed by int_power (binary powering);
//     b^0 is exactly 1, also for b = 0;
//   - a term of the C sums is (u_i f_i) (beta_i^(m-1) / (m-1)!) with
//     u_i = w_i^2 f_obs(i) for C1 and u_i = w_i^2 f_base(j, i) for C2
//     (f_i = f_base(j, i) for C1, f_base(k, i) for C2, k <= j), added over
//     i = 1..Nl_obs in increasing i; C1 is -2 times its sum;
//   - the extinction of a pair is s = AV_j + AV_k in double (2 AV_k on the
//     diagonal), its terms exp(s rho_ave) sum_m s^(m-1) C2(m, j, k), the sum
//     over m in increasing m.
//
// Storage (0-based offsets into the flat arrays; rows and planes start on
// 64-byte boundaries, Nb_pad = 304 doubles a row):
//   C1(m, j)     at (m-1) Nb_pad + (j-1): one plane per series term
//   C2(m, j, k)  at (m-1) C2_plane_size + C2_row(J) + (K-1) - C2_row_start(J),
//                J = min(j, k), K = max(j, k): one plane per series term holding
//                the upper triangle row by row, so (j, k) and (k, j) read one
//                and the same entry. Row J stores the columns from
//                C2_row_start(J) (J - 1 rounded down to a multiple of 8) to
//                Nb_pad, so that the columns of every row fall on the same
//                vector boundaries; the few entries left of J are not read.
//   smat1(j)     at j-1
//   smat2(j, k)  at (J-1) Nb_pad + (K-1) for j != k, the strict upper
//                triangle, with exact zeros on and left of the diagonal (a row
//                of the inner sums may then add its whole first vector);
//                smat2(k, k) at k-1 of smat2_diag
//   rho(i), beta(i) in st.scratch.rho / st.scratch.beta.
// The kernels run lanes over the column k (the terms of one row, the inner
// sums of the quadratic form) or over the component (C1), each lane one
// entry's sum in the order above; model/simd.hpp has the paths.
// smat1 and smat2 come in two sets (st.scratch.smat[0..1]), the terms of the
// last two distinct extinction vectors; st.scratch.smat_cur is the set of the
// last full evaluation. A full evaluation whose AV_j (bit for bit), N_base and
// series length match a set formed since the last calc_RC_terms takes that
// set instead of forming it again: the chains engine's re-evaluation of the
// current position after a rejected AV or YAV move is then a swap. Only
// calc_RC_terms writes rapidchi2; its count of calls (st.scratch.rc_terms_count)
// retires both sets.
// When the terms of an extinction vector are bounded (finite C2 and factors
// whose products cannot overflow) the set forms the rows of smat2 only for
// the components whose light fraction is not zero, and any other row the
// first time a later evaluation with that set needs it. Each entry is a
// function of its own inputs only, so when it is formed cannot change a bit.
// A set whose terms are bounded also keeps, for the reuse mode, a packed
// copy of smat2 over the components of the non-zero fractions of a recent
// call (small enough to stay in the first-level cache across the calls of a
// chain); model/fast_chi2.cpp (packed_form) says when it serves.
// The terms are valid for the NRC_AV of the last calc_RC_terms: whoever
// changes NRC_AV calls calc_RC_terms before the next full evaluation.
#ifndef KORVANDEL_MODEL_FAST_CHI2_HPP
#define KORVANDEL_MODEL_FAST_CHI2_HPP

#include <cstddef>

#include "core/state.hpp"
#include "core/text_records.hpp"

namespace korvandel::model {

// b^n for n >= 0 by binary powering (square and multiply, low bits first):
// y = b for odd n, else 1; then while n >>= 1: b = b*b, and y = y*b for an odd n.
inline double int_power(double b, int n) {
  double y = (n & 1) ? b : 1.0;
  while (n >>= 1) {
    b = b * b;
    if (n & 1) y = y * b;
  }
  return y;
}

inline std::size_t C1_index(int m, int j) {
  return static_cast<std::size_t>(m - 1) * core::Nb_pad + static_cast<std::size_t>(j - 1);
}
// The first column (0-based) that row j of a C2 plane stores.
constexpr int C2_row_start(int j) { return (j - 1) / 8 * 8; }
// Offset of row j in a plane: each row r < j holds Nb_pad - C2_row_start(r)
// doubles, 8 rows to a group of equal length.
constexpr std::size_t C2_row(int j) {
  const std::size_t q = static_cast<std::size_t>(j - 1) / 8, r = static_cast<std::size_t>(j - 1) % 8;
  return 8 * core::Nb_pad * q - 32 * q * (q - (q > 0 ? 1 : 0)) + r * (core::Nb_pad - 8 * q);
}
static_assert(C2_row(core::Nb_max + 1) == core::C2_plane_size);
inline std::size_t C2_index(int m, int j, int k) {
  const int J = j < k ? j : k, K = j < k ? k : j;
  return static_cast<std::size_t>(m - 1) * core::C2_plane_size + C2_row(J) +
         static_cast<std::size_t>(K - 1 - C2_row_start(J));
}
inline std::size_t smat2_index(int j, int k) {
  const int J = j < k ? j : k, K = j < k ? k : j;
  return static_cast<std::size_t>(J - 1) * core::Nb_pad + static_cast<std::size_t>(K - 1);
}

// Precomputes chi2_0, C1, C2 and rho_ave from obs, base, red_factor and
// NRC_AV (cut back to 20 with a framed message and the crash flag). The
// held extinction terms whose rows are formed on demand are completed first,
// from the series terms they were formed with.
void calc_RC_terms(core::State& st, core::Writer& msg);

// chi2 for light fractions x and per-component extinctions AV_j, rounded to
// single precision. mode 1 reuses the extinction terms of the last full
// evaluation; any other mode forms them (or takes a held set formed for the
// same extinctions from the current series terms, the same bits). A negative value adds a term
// to the series and retries until it is not negative or the crash flag is set.
float VeryFastF_chi2(core::State& st, const float* x, const float* AV_j, int mode,
                     core::Writer& msg);

// The fast chi2 of a parameter vector (x_1..x_N, AV, YAV, fn); fn is not used.
float fpar_vfchi2(core::State& st, int N_par, const float* par, int mode, core::Writer& msg);

}  // namespace korvandel::model

#endif
