// The model spectrum and its chi2. The model is the sum over components of
// |x_j| f_base(j, i) 10^(AV_j red_factor(i)), convolved with the kinematics
// unless the base already carries them (fxk_fits = 1); chi2 is the plain sum
// of squared weighted residuals, neither normalised nor scaled.
#ifndef KORVANDEL_MODEL_SYNTH_HPP
#define KORVANDEL_MODEL_SYNTH_HPP

#include "core/state.hpp"
#include "core/text_records.hpp"

namespace korvandel::model {

// f_syn(i), i = 1..Nl_obs, from the components of st.base.
void calc_fsyn(const core::State& st, const float* x, const float* AV_j, float* f_syn);

// calc_fsyn smoothed with GaussSmooth at (v0, vd) onto l_obs; calc_fsyn itself
// when fxk_fits = 1. N is Nl_obs.
void kcalc_fsyn(core::State& st, int N, const float* x, const float* AV_j, float v0, float vd,
                float* f_syn, core::Writer& msg);

// Sum over the grid of (w_i (f_syn(i) - f_obs(i)))^2: the residual and its
// square in double from the single-precision values, summed in double over
// the points in order; a point of weight 0 contributes nothing, whatever its
// fluxes. Every chi2 of a model spectrum (slow chi2, kinematic searches) is
// this sum.
double weighted_chi2(const core::Obs& obs, const float* f_syn);

// chi2 of calc_fsyn against obs, accumulated in double. Callers that keep it
// in a real round it to single precision when they store it.
double slowf_chi2(core::State& st, const float* x, const float* AV_j);

// chi2 of kcalc_fsyn against obs, accumulated in double.
double fk_chi2(core::State& st, const float* x, const float* AV_j, float v0, float vd,
               core::Writer& msg);

// chi2 of a parameter vector (x_1..x_N, AV, YAV, fn), rounded to single
// precision; fn is not used.
float fpar_slowchi2(core::State& st, int N_par, const float* par);

}  // namespace korvandel::model

#endif
