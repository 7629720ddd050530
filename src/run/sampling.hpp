// The posterior sampling of a "PDF" run: after the fit's stages, a freeze-in
// loop and a sampling run whose every step goes to the chain-sample file.
#ifndef KORVANDEL_RUN_SAMPLING_HPP
#define KORVANDEL_RUN_SAMPLING_HPP

#include "core/state.hpp"
#include "core/text_records.hpp"
#include "optimizer/random.hpp"

namespace korvandel::run {

// The sampling run of a "PDF" run, after the final burn-in:
//   1. the chains engine's adaptive moves are switched off (no mirrored
//      moves, no worst-R picks, fixed AV/YAV steps, no step re-scaling, fixed
//      alpha at the value the burn-in left, one parameter per step, soft test);
//   2. a freeze-in: one Fit_Scubidu loop at temperature 1 with the step
//      divisors both ffin_eps, thresholds both R_BurnIn, a budget of 1000000
//      steps, no restart rule and the kinematics held, nothing saved;
//   3. the sampling: the same fit with thresholds 0.1 (never reached, so it
//      runs its whole budget, twice the freeze-in's steps per chain, at most
//      1000000), every step of every chain written by savestep into the
//      chain-sample file arq_out, under the name as read from the run record
//      (not joined to out_dir), put in place whole when the sampling ends.
// The chains, the best and the mean vectors carry on from the burn-in
// (st.run.chains); v0 and vd stay. The banners go to `msg` when i_verbose > 0.
// N_sim is the run's steps per chain and engine cycle. On return (or a stop)
// the chain-sample file is closed.
void pdf_sampling(core::State& st, optimizer::Random& rng, int N_sim, core::Writer& msg);

// Step budget of the sampling: N_FreezeIn = the freeze-in's steps over all
// chains / N_chains (truncated), and the returned Nmax_steps = 2 N_FreezeIn,
// or 1000000 when that is larger.
int sampling_budget(int Nglobal_steps, int N_chains, int& N_FreezeIn);

}  // namespace korvandel::run

#endif
