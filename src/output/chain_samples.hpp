// The chain-sample file of a "PDF" run: a 15-line header, then one line per
// step of every chain with the light- and mass-weighted mean log age and
// metallicity, AV, log of the total mass and log chi2 of the chain's current
// parameter vector.
#ifndef KORVANDEL_OUTPUT_CHAIN_SAMPLES_HPP
#define KORVANDEL_OUTPUT_CHAIN_SAMPLES_HPP

#include "core/records.hpp"
#include "core/state.hpp"
#include "core/text_records.hpp"

namespace korvandel::output {

// Appends the step line of chain i_chain at parameter vector par (N_par =
// N_base + 3) and energy E = chi2/2 to the chain-sample file `out`. i_step is
// not used. Messages (a stop on an inconsistent vector) go to `msg`. A value
// that is not finite (the log of a zero mass or of zero-sum weights) is
// written as asterisks, like any value that does not fit its field.
void savestep(core::State& st, int i_step, int i_chain, int N_par, const float* par, float E,
              core::Writer& out, core::Writer& msg);

// The 15 header lines: the run's input files and law, N_base, N_chains,
// N_sim, N_FreezeIn and Nmax_steps of the sampling, and the column labels.
void write_chain_sample_header(core::Writer& out, const core::RunRecord& rec, int N_base,
                               int N_chains, int N_sim, int N_FreezeIn, int Nmax_steps);

}  // namespace korvandel::output

#endif
