// The fit schedule of one run, once its data are on the fitting grid: the
// reddening term, the shared spectra, the fixed kinematics of "FXK" runs, the
// parameter box and starting chains, then the fit stages
//   FF  first fits: a full annealing schedule from the starting chains;
//   RF  one more loop at the final temperature when the clipping removed points;
//   BI  a final burn-in loop, unless the last fit already ended at T <= 1 with
//       the hard convergence test and a threshold no looser than the burn-in's;
// then, in "PDF" mode, the posterior sampling (which ends the run), otherwise
//   EX0 the refit on a reduced base, the single-component fits, and the
//       results file.
#ifndef KORVANDEL_RUN_FIT_SCHEDULE_HPP
#define KORVANDEL_RUN_FIT_SCHEDULE_HPP

#include "core/records.hpp"
#include "core/state.hpp"
#include "core/text_records.hpp"
#include "optimizer/random.hpp"
#include "run/progress.hpp"

namespace korvandel::run {

void fit_schedule(core::State& st, optimizer::Random& rng, const core::GridHeader& h,
                  core::Writer& msg, Progress& progress);

// The size of the reduced base's minimum: N_base * frac_N_base_min rounded to
// the nearest integer (halves away from zero), at least 3.
int reduced_base_minimum(int N_base, float frac_N_base_min);

}  // namespace korvandel::run

#endif
