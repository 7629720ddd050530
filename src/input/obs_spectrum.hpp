// The observed spectrum of a run: a text file of two to four columns
// (wavelength, flux, and optionally error and flag) read into the run's
// working arrays ol_obs, of_obs, oerr_obs and oflag_obs.
#ifndef KORVANDEL_INPUT_OBS_SPECTRUM_HPP
#define KORVANDEL_INPUT_OBS_SPECTRUM_HPP

#include <string_view>

#include "core/records.hpp"
#include "core/state.hpp"
#include "core/text_records.hpp"

namespace korvandel::input {

// Number of columns of a data record as the column check counts them: the
// blank-to-non-blank transitions in its first 100 characters, plus one, less
// one when the record starts with a blank. Only the blank separates columns.
int count_columns(std::string_view record);

// Reads obs_dir + arq_obs of st.run.rec into st.work (NOl_obs in st.run),
// with the column warnings, the data report (i_verbose > 0) and the
// wavelength-order check. Without an error column the error of every point is
// the flux scatter in the S/N window of `h`; when no scatter can be measured
// there, the window becomes the whole spectrum and stays so in `h`.
void read_observed_spectrum(core::State& st, core::GridHeader& h, core::Writer& msg);

}  // namespace korvandel::input

#endif
