// The chain-sample file of a "PDF" run: one line per step of every chain with
// the light- and mass-weighted mean log age and metallicity, AV, log of the
// total mass and log chi2 of the chain's current parameter vector.
#ifndef KORVANDEL_OUTPUT_CHAIN_SAMPLES_HPP
#define KORVANDEL_OUTPUT_CHAIN_SAMPLES_HPP

#include "run/state.hpp"
#include "run/text_records.hpp"

namespace korvandel::output {

// Appends the step line of chain i_chain at parameter vector par (N_par =
// N_base + 3) and energy E = chi2/2 to the open chain-sample file
// (*st.chain_samples, open while st.i_unit_steps > 0). i_step is not used.
// Messages (a stop on an inconsistent call) go to `msg`. A value that is not
// finite (the log of a zero mass or of zero-sum weights) is written as
// asterisks, like any value that does not fit its field.
void savestep(run::State& st, int i_step, int i_chain, int N_par, const float* par, float E,
              run::Writer& msg);

}  // namespace korvandel::output

#endif
