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

// The figures of the results file besides those the fits left in the state.
struct Results {
  core::TimeMark all;  // elapsed time of the whole run
  // The best model: chi2 / Nl_eff, adev (per cent), 100 sum |x_j|, and the
  // flux and mass totals of convertlight2mass.
  float chi2_Nl = 0, adev = 0, sum_x = 0;
  float Flux_tot = 0, Mini_tot = 0, Mcor_tot = 0;
};

// Computes the figures of the results file of the run in `st` from what the
// fit schedule left: the best model st.run.x, AV, YAV, v0, vd (after the
// reduced-base refit when it ran); st.run.chains (the full-base chains and
// their mean vector); the time marks st.run.times, whose end mark is taken
// after the single-component fits.
//
// In this order: the elapsed time; fbase_norm = 0 for the power law when
// i_FitPowerLaw = 1; for the best model update_av_array, kcalc_fsyn into
// st.work.f_syn, fk_chi2, f_adev, sum_of_x and convertlight2mass (its mass
// fractions into st.scratch.res_Mini_j and column 1 of res_Mcor_j); then the
// same (fk_chi2 at v0, vd and convertlight2mass) for every chain's last
// position (solution 2 + ic) and for Gpar_ave (solution 2), their Mcor_j,
// AV, chi2/Nl_eff and Mcor_tot into res_Mcor_j, res_AV, res_chi2, res_Mass.
//
// Values without a meaning become NaN, which the writer renders as
// asterisks: chi2/Nl_eff when Nl_eff is 0. Mass fractions of a zero total
// are 0 (convertlight2mass).
Results compute_results(core::State& st, core::Writer& msg);

// Writes the results file of the run in `st`, with the figures `res` that
// compute_results returned and left in st.scratch, to `out`: the header, the
// best model and its component table, the chain statistics (best vector
// st.run.ex0s_chains.Gpar_min, which is Gpar_min itself when the refit did not
// run), and the synthetic spectrum. The S/N window and the fitting range come
// from the grid header `h`.
void write_results(core::State& st, const Results& res, const core::GridHeader& h,
                   core::Writer& out);

// The summary of the run on standard output (written when i_verbose > 0):
// its fit figures and light fractions, then the time of every fit stage.
void write_results_summary(core::State& st, const Results& res, core::Writer& msg);

}  // namespace korvandel::output

#endif
