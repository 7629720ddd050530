// The results file of a "FIT" or "FXK" run, and its summary on standard
// output.
//
// The file, out_dir joined with arq_out and rewritten from its start, holds in
// order: a header of 47 lines repeating the inputs, the preparation figures,
// the flags and the elapsed times; the best model (chi2/Nl_eff, adev, sum of
// the light fractions, flux and mass totals, kinematics and extinctions) with
// one line per base component (light and mass fractions, age, Z, (L/M)_j and
// the component's single-component fit); the chain statistics (best, mean and
// last position of every chain for the light fractions, the masses, AV, chi2
// and total mass, in repeated groups of at most 20 values per line) with the
// kinematics before the reduced-base refit; and the best model's synthetic
// spectrum on the fitting range, cushion points left out.
#ifndef KORVANDEL_OUTPUT_RESULTS_FILE_HPP
#define KORVANDEL_OUTPUT_RESULTS_FILE_HPP

#include "core/records.hpp"
#include "core/state.hpp"
#include "core/text_records.hpp"

namespace korvandel::output {

// Writes the results file of the run in `st` and, when i_verbose > 0, the
// summary on `msg` (after the component table, before the chain statistics).
//
// Reads what the fit pipeline left: the best model st.run.x, AV, YAV, v0, vd
// (after the reduced-base refit when it ran); st.run.ex0s_chains.Gpar_min as the best
// parameter vector (the pipeline copies Gpar_min into it before the refit, so
// it is Gpar_min itself when the refit did not run); st.run.chains.Gpar_ave and
// st.run.chains.chainpar of the full-base fits; the single-component results, the
// clipping outcome, the step count, the burn-in flag; and the time marks
// st.run.times, whose end mark the pipeline takes after the single-component
// fits. The S/N window and the fitting range come from the grid header `h`.
//
// Computes, in this order: the elapsed times; fbase_norm = 0 for the power
// law when i_FitPowerLaw = 1; for the best model update_av_array, kcalc_fsyn
// into st.work.f_syn, fk_chi2, f_adev, sum_of_x and convertlight2mass; then
// the same (fk_chi2 at v0, vd and convertlight2mass) for every chain and for
// Gpar_ave.
//
// Values without a meaning are written as asterisks (the fixed-column
// writer's rendering of a non-finite value): chi2/Nl_eff when Nl_eff is 0.
// Mass fractions of a zero total are 0 (convertlight2mass).
void write_results(core::State& st, const core::GridHeader& h, core::Writer& msg);

}  // namespace korvandel::output

#endif
