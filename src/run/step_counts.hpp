// The step counts of a run's fits and their limits. The configuration gives
// steps per parameter (fN_sim, fNmax_steps and their reduced-base twins);
// times N_par they become the steps of every chain per engine cycle (N_sim)
// and the step budget of an engine call (Nmax_steps). The engine counts the
// steps of its chains, and the fits and the run add them up, in 32-bit
// integers: a setting whose counts would leave that range (or stop the
// chains' step count from growing) is refused before the first fit.
#ifndef KORVANDEL_RUN_STEP_COUNTS_HPP
#define KORVANDEL_RUN_STEP_COUNTS_HPP

#include <string_view>

#include "core/records.hpp"
#include "core/text_records.hpp"

namespace korvandel::run {

// N_par times a per-parameter setting, the product in single precision with
// its fraction dropped (saturated at the int range, which
// check_step_counts keeps it inside).
int step_count(int N_par, float per_parameter);

// The part of the run that the counts feed, from the configuration and the
// run mode: how many engine calls use each pair of counts.
struct StepPlan {
  int N_chains = 1;
  long long full_calls = 0;  // engine calls on the full base: FF's loops, RF, BI
  bool ex0 = false;          // the reduced-base refit runs
  long long ex0_calls = 0;   // its loops
  bool ex0_scaled = false;   // its counts are rescaled (i_ScaleNsteps = 1)
  long long ex0_floor = 0;   // the floor of its rescaled N_sim: 10 x N_par at most
  bool pdf = false;          // the freeze-in and the sampling follow the burn-in
};
StepPlan step_plan(const core::Config& c, int N_par, std::string_view run_mode);

// The most steps the run's fits can count with these counts (capped just
// above the int range): per engine call at most Nmax_steps + N_sim steps of
// each chain (N_sim when Nmax_steps < N_sim); the sum over the chains and
// the calls of a fit and of the run, and in "PDF" mode the freeze-in and the
// sampling run, whose budget is at most 1000000 steps.
long long most_steps(const StepPlan& p, long long N_sim, long long Nmax_steps, long long N_sim_EX0s,
                     long long Nmax_steps_EX0s);

// Refuses, with a line naming the count, its setting, the value and the
// range accepted (the other counts as they stand), and the configuration
// file `arq_config` and record: a count beyond the int range, an N_sim below
// 1 (the chains would never reach their budget), its reduced-base twin below
// 1 unless the rescaling raises it, and counts whose steps the fits could not
// add up in an int.
void check_step_counts(const core::Config& c, int N_par, std::string_view run_mode,
                       std::string_view arq_config, core::Writer& msg);

}  // namespace korvandel::run

#endif
