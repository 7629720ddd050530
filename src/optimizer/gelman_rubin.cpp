#include "optimizer/gelman_rubin.hpp"

namespace korvandel::optimizer {

// For parameter j, with m chains of n steps, chain means a_jc and variances
// v_jc (Gelman & Rubin 1992, eqs. 3-4, without the square root):
//   mean_j = sum_c a_jc / m,  B'_j = sum_c (a_jc - mean_j)^2,  W_j = sum_c v_jc / m,
//   R_j = [ (n-1)/n W_j + (B'_j n/(m-1)) / n ] / W_j.
// Each R_j is formed in extended precision and rounded to single when stored.
// A parameter frozen in every chain (W_j <= 0) gets N_par_GR*10*R_Threshold +
// 9999, far above any threshold. With a single chain there is no
// between-chain spread to measure: its term is taken as 0, so R_j = (n-1)/n.
void Calc_GR_R(int N_steps, int N_chains, int N_par_GR, const core::Array2<float>& cpar_ave,
               const core::Array2<float>& cpar_var, float R_Threshold, float* R_j, float& R_ave,
               int& IsGRTestOK_soft, int& IsGRTestOK_hard, core::Writer& msg) {
  using ext = long double;
  const ext n = N_steps;
  const ext m = N_chains;
  float sum = 0.0f;
  IsGRTestOK_hard = 1;
  for (int j = 1; j <= N_par_GR; ++j) {
    ext s = 0;
    for (int c = 1; c <= N_chains; ++c) s += cpar_ave(j, c);
    const ext mean = s / m;
    ext B = 0;
    for (int c = 1; c <= N_chains; ++c) {
      const ext d = cpar_ave(j, c) - mean;
      B += d * d;
    }
    ext sv = 0;
    for (int c = 1; c <= N_chains; ++c) sv += cpar_var(j, c);
    const ext W = sv / m;

    float R;
    if (W > 0) {
      const ext between = N_chains > 1 ? (B * n / (m - 1)) / n : ext(0);
      R = static_cast<float>((((n - 1) / n) * W + between) / W);  // rounded once, when stored
    } else {
      R = static_cast<float>(static_cast<ext>(N_par_GR) * 10 * R_Threshold + 9999);
    }
    R_j[j - 1] = R;
    sum = sum + R;  // single-precision running sum of the stored ratios

    if (R <= 0.0f) {
      msg.write({core::Lit("[Calc_GR_R] R_j <= 0! This should NOT happen!"), core::I(3), core::X(1),
                 core::E(12, 3)},
                {j, R});
    }
    if (R > R_Threshold) IsGRTestOK_hard = 0;
  }
  R_ave = sum / static_cast<float>(N_par_GR);
  IsGRTestOK_soft = R_ave > R_Threshold ? 0 : 1;
}

}  // namespace korvandel::optimizer
