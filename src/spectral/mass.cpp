#include "spectral/mass.hpp"

#include <cmath>

namespace korvandel::spectral {

void convertlight2mass(int N_base, const float* x, const float* AV_j, float q_norm,
                       float fobs_norm, const float* fbase_norm, int i_FitPowerLaw,
                       const float* Mstars, float& Flux_tot, float& Mini_tot, float& Mcor_tot,
                       float* Mini_j, float* Mcor_j) {
  Flux_tot = 0.0f;
  Mini_tot = 0.0f;
  Mcor_tot = 0.0f;
  for (int j = 1; j <= N_base; ++j) {
    const int k = j - 1;
    // De-reddened flux at l_norm.
    const float L = dereddening_at_l_norm(AV_j[k], q_norm) * (x[k] * fobs_norm);  // x_j signed
    float Mi = L / fbase_norm[k];
    float Mc = Mi * Mstars[k];
    if (j == N_base && i_FitPowerLaw == 1) {  // the power law adds flux but no mass
      Mi = 0.0f;
      Mc = 0.0f;
    }
    Flux_tot += L;  // single-precision sums, j = 1 .. N_base
    Mini_tot += Mi;
    Mcor_tot += Mc;
    Mini_j[k] = Mi;
    Mcor_j[k] = Mc;
  }
  // Fractions of the totals. A zero total (no light, or no mass-bearing
  // light) leaves every fraction 0 rather than 0/0.
  for (int k = 0; k < N_base; ++k) {
    Mini_j[k] = Mini_tot != 0.0f ? Mini_j[k] / Mini_tot : 0.0f;
    Mcor_j[k] = Mcor_tot != 0.0f ? Mcor_j[k] / Mcor_tot : 0.0f;
  }
}

void calc_mean_age_and_z(const core::AgeAndMet& am, int N_base, const float* x, float& mean_logt,
                         float& sig_logt, float& mean_Z, float& sig_Z) {
  float S = 0.0f, A1 = 0.0f, A2 = 0.0f, Z1 = 0.0f, Z2 = 0.0f;  // single-precision sums
  for (int j = 1; j <= N_base; ++j) {
    const float xj = x[j - 1];
    // log10(1 + age): finite for a component of age 0 (the power law).
    const float t = static_cast<float>(std::log10(1.0 + static_cast<double>(am.age_j(j))));
    const float Z = am.Z_j(j);
    S += xj;
    A1 += xj * t;
    A2 += xj * (t * t);
    Z1 += xj * Z;
    Z2 += xj * (Z * Z);
  }
  if (S == 0.0f) {  // no light: the means and dispersions are defined as 0
    mean_logt = sig_logt = mean_Z = sig_Z = 0.0f;
    return;
  }
  mean_logt = A1 / S;
  // |.| guards against a slightly negative difference from rounding.
  sig_logt = std::sqrt(std::fabs(A2 / S - mean_logt * mean_logt));
  mean_Z = Z1 / S;
  sig_Z = std::sqrt(std::fabs(Z2 / S - mean_Z * mean_Z));
}

}  // namespace korvandel::spectral
