// The base of a run: the base list file (the number of components, then per
// component its spectrum file, age, metallicity, name, Mstars, YAV flag and
// alpha/Fe) and the component spectra, all on one wavelength grid.
#ifndef KORVANDEL_INPUT_BASE_HPP
#define KORVANDEL_INPUT_BASE_HPP

#include "core/records.hpp"
#include "core/state.hpp"
#include "core/text_records.hpp"

namespace korvandel::input {

// Reads the base list st.run.rec.arq_base (opened by its own name) and every
// component file from h.base_dir: N_base, of_base(j, 1..Nl_base) on the grid
// ol_base (the last component's), age_j, Z_j, iYAV_flag, component_j, Mstars
// and aFe_j. Refuses more than Nb_max components, and Nb_max components when
// the configuration asks for the built-in power law on top, before any
// component file is opened. Switches st.run.cfg.i_FastBC03_FLAG to 0 when a
// grid is not the BC03/STELIB one; checks the wavelength order and Mstars.
void read_base(core::State& st, const core::GridHeader& h, core::Writer& msg);

}  // namespace korvandel::input

#endif
