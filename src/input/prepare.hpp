// Run preparation: the fitting grid with its cushion, the observed spectrum,
// errors, flags and base resampled onto it, the mask values, the optional
// power-law component, the normalisations, the errors and weights with their
// optional censoring, and the signal-to-noise figures.
#ifndef KORVANDEL_INPUT_PREPARE_HPP
#define KORVANDEL_INPUT_PREPARE_HPP

#include <string>

#include "core/records.hpp"
#include "core/state.hpp"
#include "core/text_records.hpp"

namespace korvandel::input {

// Prepares the run read into `st` (run record, configuration, observed
// spectrum, base and masks). Returns false when the observed flux in the
// normalisation window is not positive: the run then ends after its message
// lines (write_aborted_run), and the caller writes the placeholder file named
// arq_out. May widen the S/N window of `h` for the rest of the grid file.
bool prepare_run(core::State& st, core::GridHeader& h, core::Writer& msg);

// The three lines of a run ended for a non-positive normalisation flux: the
// flux, the name of the observed spectrum, and the end line, which differs
// between standard output and the placeholder file (`in_file`).
void write_aborted_run(core::Writer& out, float fobs_norm, const std::string& arq_obs,
                       bool in_file);

// The hand-over to the fit: the observed spectrum on the fitting grid into
// st.obs (Nl_obs, l_obs, f_obs; the weights are there already) and the
// normalised of_base into f_base of st.base.
void fill_obs_and_base(core::State& st);

}  // namespace korvandel::input

#endif
