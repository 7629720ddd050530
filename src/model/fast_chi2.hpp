// Fast chi2 by a power series in the extinction. With rho_i = ln(10)
// red_factor(i), its mean rho_ave and beta_i = rho_i - rho_ave, the factor
// exp(AV rho_i) = exp(AV rho_ave) sum_m (AV beta_i)^(m-1)/(m-1)! turns the
// chi2 into a constant, a linear and a quadratic form in the |x_j| whose
// coefficients (C1, C2 of rapidchi2) do not depend on the extinctions.
#ifndef KORVANDEL_MODEL_FAST_CHI2_HPP
#define KORVANDEL_MODEL_FAST_CHI2_HPP

#include "run/state.hpp"
#include "run/text_records.hpp"

namespace korvandel::model {

// Precomputes chi2_0, C1, C2 and rho_ave from obs, base, red_factor and
// NRC_AV (cut back to 20 with a framed message and the crash flag).
void calc_RC_terms(run::State& st, run::Writer& msg);

// chi2 for light fractions x and per-component extinctions AV_j, rounded to
// single precision. mode 1 reuses the extinction terms of the last full
// evaluation; any other mode recomputes them.
float VeryFastF_chi2(run::State& st, const float* x, const float* AV_j, int mode,
                     run::Writer& msg);

// The fast chi2 of a parameter vector (x_1..x_N, AV, YAV, fn); fn is not used.
float fpar_vfchi2(run::State& st, int N_par, const float* par, int mode, run::Writer& msg);

}  // namespace korvandel::model

#endif
