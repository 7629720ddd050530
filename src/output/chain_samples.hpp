// The posterior sampling of a "PDF" run and its chain-sample file: one line
// per step of every chain with the light- and mass-weighted mean log age and
// metallicity, AV, log of the total mass and log chi2 of the chain's current
// parameter vector.
#ifndef KORVANDEL_OUTPUT_CHAIN_SAMPLES_HPP
#define KORVANDEL_OUTPUT_CHAIN_SAMPLES_HPP

#include "optimizer/random.hpp"
#include "core/state.hpp"
#include "core/text_records.hpp"

namespace korvandel::output {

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
//      chain-sample file arq_out, opened under the name as read from the run
//      record (not joined to out_dir) and rewritten from its start.
// The chains, the best and the mean vectors carry on from the burn-in
// (st.run.chains); v0 and vd stay. The banners go to `msg` when i_verbose > 0.
// N_sim is the run's steps per chain and engine cycle. On return (or a stop)
// the chain-sample file is closed.
void pdf_sampling(core::State& st, optimizer::Random& rng, int N_sim, core::Writer& msg);

// Step budget of the sampling: N_FreezeIn = the freeze-in's steps over all
// chains / N_chains (truncated), and the returned Nmax_steps = 2 N_FreezeIn,
// or 1000000 when that is larger.
int sampling_budget(int Nglobal_steps, int N_chains, int& N_FreezeIn);

// Appends the step line of chain i_chain at parameter vector par (N_par =
// N_base + 3) and energy E = chi2/2 to the chain-sample file `out`. i_step is
// not used. Messages (a stop on an inconsistent vector) go to `msg`. A value
// that is not finite (the log of a zero mass or of zero-sum weights) is
// written as asterisks, like any value that does not fit its field.
void savestep(core::State& st, int i_step, int i_chain, int N_par, const float* par, float E,
              core::Writer& out, core::Writer& msg);

}  // namespace korvandel::output

#endif
