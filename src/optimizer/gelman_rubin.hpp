// Convergence test of the chains: the Gelman-Rubin ratio of the pooled
// variance estimate to the mean within-chain variance (Gelman & Rubin 1992,
// Statistical Science 7, 457), per parameter, without the square root.
#ifndef KORVANDEL_OPTIMIZER_GELMAN_RUBIN_HPP
#define KORVANDEL_OPTIMIZER_GELMAN_RUBIN_HPP

#include "core/arrays.hpp"
#include "core/text_records.hpp"

namespace korvandel::optimizer {

// R_j for j = 1..N_par_GR, their mean R_ave, the soft verdict (R_ave <=
// R_Threshold) and the hard one (every R_j <= R_Threshold).
void Calc_GR_R(int N_steps, int N_chains, int N_par_GR, const core::Array2<float>& cpar_ave,
               const core::Array2<float>& cpar_var, float R_Threshold, float* R_j, float& R_ave,
               int& IsGRTestOK_soft, int& IsGRTestOK_hard, core::Writer& msg);

}  // namespace korvandel::optimizer

#endif
