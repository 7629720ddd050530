// One-dimensional minimisation: bracketing by golden-ratio expansion with
// parabolic extrapolation and golden-section search (Press et al., Numerical
// Recipes, 2nd ed., sec. 10.1), and the objective functions of the kinematic
// re-fit and of the single-component fits.
#ifndef KORVANDEL_MODEL_LINE_SEARCH_HPP
#define KORVANDEL_MODEL_LINE_SEARCH_HPP

#include <functional>

#include "core/state.hpp"
#include "core/text_records.hpp"

namespace korvandel::model {

using Objective = std::function<float(float)>;

// On return (ax, bx, cx) bracket a minimum of f, fb <= fa and fb < fc.
void mnbrak(float& ax, float& bx, float& cx, float& fa, float& fb, float& fc, const Objective& f);

// Golden-section search on a bracketing triple; returns the minimum value
// found and sets xmin to its abscissa. tol is relative.
float golden(float ax, float bx, float cx, const Objective& f, float tol, float& xmin);

// chi2 of the model in goldensearch_aux smoothed at (v0_gs, vd) / (v0, vd_gs),
// accumulated in double.
double fun_vd_chi2(core::State& st, float vd, core::Writer& msg);
double fun_v0_chi2(core::State& st, float v0, core::Writer& msg);

// chi2 of the component in ssp_chi2_stuff reddened by AV and scaled by its
// least-squares factor, which goes to x_ssp.
float f_ssp_chi2_av(core::State& st, float AV);

}  // namespace korvandel::model

#endif
