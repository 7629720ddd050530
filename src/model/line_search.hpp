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

// Searches downhill from (ax, bx) for a triple (ax, bx, cx) that brackets a
// minimum of f, fb <= fa and fb < fc. Returns true when it found one; false
// when it stopped at its cap of expansions (a function that keeps falling or
// stays flat outward), leaving the last triple, which then brackets nothing.
bool mnbrak(float& ax, float& bx, float& cx, float& fa, float& fb, float& fc, const Objective& f);

// Golden-section search on a bracketing triple: sets xmin to the abscissa of
// the minimum found and fmin to its value. tol is relative. Returns true when
// the bracket met the tolerance; false when the search stopped at its cap of
// steps (a bracket closing in on 0, where a relative tolerance is never met),
// with the best point found.
bool golden(float ax, float bx, float cx, const Objective& f, float tol, float& xmin, float& fmin);

// chi2 of the model in goldensearch_aux smoothed at (v0_gs, vd) / (v0, vd_gs),
// accumulated in double.
double fun_vd_chi2(core::State& st, float vd, core::Writer& msg);
double fun_v0_chi2(core::State& st, float v0, core::Writer& msg);

// chi2 of the component in ssp_chi2_stuff reddened by AV and scaled by its
// least-squares factor, which goes to x_ssp.
float f_ssp_chi2_av(core::State& st, float AV);

}  // namespace korvandel::model

#endif
