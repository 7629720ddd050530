// Light-to-mass conversion and light-weighted mean age and metallicity.
#ifndef KORVANDEL_SPECTRAL_MASS_HPP
#define KORVANDEL_SPECTRAL_MASS_HPP

#include <cmath>

#include "core/state.hpp"

namespace korvandel::spectral {

// The factor that undoes the extinction AV_j of a component at l_norm,
// 10^(0.4 AV_j q_norm) with q_norm = A(l_norm)/A(V): the exponent in single
// precision, (0.4 AV_j) q_norm, the power in double, rounded to single. Every
// mass formed from a light fraction (the results, the chain samples, the
// loop report) starts from it; the products that follow keep each their own
// order.
inline float dereddening_at_l_norm(float AV_j, float q_norm) {
  const float e = 0.4f * AV_j * q_norm;
  return static_cast<float>(std::pow(10.0, static_cast<double>(e)));
}

// Masses of the components and of the population from the light fractions:
// L_j = 10^(0.4 AV_j q_norm) x_j fobs_norm, Mini_j = L_j / fbase_norm(j),
// Mcor_j = Mini_j Mstars(j); the last component carries no mass when
// i_FitPowerLaw = 1. Mini_j and Mcor_j are returned as fractions of the totals
// (all 0 when their total is 0).
void convertlight2mass(int N_base, const float* x, const float* AV_j, float q_norm,
                       float fobs_norm, const float* fbase_norm, int i_FitPowerLaw,
                       const float* Mstars, float& Flux_tot, float& Mini_tot, float& Mcor_tot,
                       float* Mini_j, float* Mcor_j);

// Light-weighted mean of log10(1 + age) and of Z, and their dispersions; all
// 0 when the light fractions sum to 0.
void calc_mean_age_and_z(const core::AgeAndMet& am, int N_base, const float* x, float& mean_logt,
                         float& sig_logt, float& mean_Z, float& sig_Z);

}  // namespace korvandel::spectral

#endif
