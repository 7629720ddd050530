// Whether the fit of a run that went to its end can be used. Some settings
// that the configuration and the run record may hold are not refused (start
// values of v0 and vd outside their box only warn, and a box given in the
// wrong order or of zero width is a box): the run goes on, and its outcome
// says whether it found anything. A fit is not usable when its chi2 has no
// finite value, when its kinematics (fitted), its extinctions or a light
// fraction lie outside their box (the fit never found a value inside it, and
// what is left is the start value), when the kinematic kernel v0 +/- 6 vd reaches the speed of
// light, or when no light is fitted at all.
#ifndef KORVANDEL_RUN_FIT_VERDICT_HPP
#define KORVANDEL_RUN_FIT_VERDICT_HPP

#include <string>

#include "core/records.hpp"
#include "core/state.hpp"
#include "output/results_file.hpp"

namespace korvandel::run {

// The burn-in flag of a results file whose fit is not usable: neither 0
// (not converged) nor 1 (converged), so that no reader takes its numbers for
// a fit.
constexpr int kUnusableFitFlag = -1;

// Why the outcome of the run in `st` (its kinematics, extinctions and light
// fractions, and its start kinematics) cannot be used; empty when it can.
// This is all a "PDF" run, which writes no results file, is judged by.
std::string why_outcome_unusable(const core::State& st, const core::GridHeader& h);

// Why the fit of the run in `st`, with the figures `res` of its best model,
// cannot be used (the outcome above, a chi2 with no finite value, no light
// fitted); empty when it can.
std::string why_fit_unusable(const core::State& st, const core::GridHeader& h,
                             const output::Results& res);

}  // namespace korvandel::run

#endif
