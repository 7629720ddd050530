// The fast chi2 by its plain loops: every series term and the full
// evaluation summed one entry at a time, as the formulas read, with the same
// arithmetic as the interleaved and vectorised loops of model/fast_chi2.
// Tests and the benchmark compare the two bit for bit.
#ifndef KORVANDEL_TESTS_MODEL_FAST_CHI2_PLAIN_HPP
#define KORVANDEL_TESTS_MODEL_FAST_CHI2_PLAIN_HPP

#include <cmath>
#include <vector>

#include "model/fast_chi2.hpp"
#include "core/state.hpp"

namespace korvandel::model {

// The series terms by the formulas, one entry and one sum at a time.
struct PlainTerms {
  double chi2_0 = 0, rho_ave = 0;
  std::vector<double> C1, C2;  // C1[(j-1) M + m-1], C2[((j-1) N + k-1) M + m-1]
};

inline PlainTerms plain_calc_RC_terms(const core::State& st) {
  const int M = st.rc_av_stuff.NRC_AV, N = st.base.N_base, Nl = st.obs.Nl_obs;
  PlainTerms t;
  std::vector<double> fact(M + 2, 1.0);
  for (int m = 3; m <= M; ++m) fact[m] = (m - 1) * fact[m - 1];
  const float ln10 = static_cast<float>(std::log(10.0));
  std::vector<double> beta(Nl + 1);
  double sum = 0;
  for (int i = 1; i <= Nl; ++i) sum += double(ln10) * double(st.red_factor(i));
  t.rho_ave = sum / Nl;
  for (int i = 1; i <= Nl; ++i) beta[i] = double(ln10) * double(st.red_factor(i)) - t.rho_ave;
  for (int i = 1; i <= Nl; ++i) {
    const double fw = double(st.obs.f_obs(i)) * double(st.obs.wei_obs(i));
    t.chi2_0 += fw * fw;
  }
  auto w2 = [&](int i) { return double(st.obs.wei_obs(i)) * double(st.obs.wei_obs(i)); };
  t.C1.assign(static_cast<std::size_t>(N) * M, 0.0);
  t.C2.assign(static_cast<std::size_t>(N) * N * M, 0.0);
  for (int j = 1; j <= N; ++j)
    for (int m = 1; m <= M; ++m) {
      double s = 0;
      for (int i = 1; i <= Nl; ++i)
        s += ((w2(i) * double(st.obs.f_obs(i))) * double(st.base.f_base(j, i))) *
             (int_power(beta[i], m - 1) / fact[m]);
      t.C1[(j - 1) * M + m - 1] = -2.0 * s;
    }
  for (int j = 1; j <= N; ++j)
    for (int k = 1; k <= j; ++k)
      for (int m = 1; m <= M; ++m) {
        double s = 0;
        for (int i = 1; i <= Nl; ++i)
          s += ((w2(i) * double(st.base.f_base(j, i))) * double(st.base.f_base(k, i))) *
               (int_power(beta[i], m - 1) / fact[m]);
        t.C2[((j - 1) * N + k - 1) * M + m - 1] = s;
        t.C2[((k - 1) * N + j - 1) * M + m - 1] = s;
      }
  return t;
}

// VeryFastF_chi2's full evaluation as the formulas read, from the terms in st.
inline float plain_vfchi2(const core::State& st, const float* x, const float* AV_j) {
  const int M = st.rc_av_stuff.NRC_AV, N = st.base.N_base;
  const double rho_ave = st.rapidchi2.rho_ave;
  const auto& C1 = st.rapidchi2.C1;
  const auto& C2 = st.rapidchi2.C2;
  auto a = [&](int j) { return double(std::fabs(x[j - 1])); };
  auto Q = [&](int j, int k, double s) {
    double sum = 0;
    for (int m = 1; m <= M; ++m) sum += int_power(s, m - 1) * C2[C2_index(m, k, j)];
    return std::exp(s * rho_ave) * sum;
  };
  double lin = 0;
  for (int j = 1; j <= N; ++j) {
    const double s = AV_j[j - 1];
    double sum = 0;
    for (int m = 1; m <= M; ++m) sum += int_power(s, m - 1) * C1[C1_index(m, j)];
    lin += a(j) * (std::exp(s * rho_ave) * sum);
  }
  double cross = 0;
  for (int k = 1; k <= N; ++k) {
    double inner = 0;
    for (int j = 1; j < k; ++j) inner += a(j) * Q(j, k, double(AV_j[k - 1]) + double(AV_j[j - 1]));
    cross += a(k) * inner;
  }
  cross = 2 * cross;
  for (int k = 1; k <= N; ++k) cross += (a(k) * a(k)) * Q(k, k, 2.0 * double(AV_j[k - 1]));
  return static_cast<float>((st.rapidchi2.chi2_0 + lin) + cross);
}

}  // namespace korvandel::model

#endif
