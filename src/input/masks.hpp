// The mask file of a run: N_masks, then per mask its lower and upper
// wavelength and its weight.
#ifndef KORVANDEL_INPUT_MASKS_HPP
#define KORVANDEL_INPUT_MASKS_HPP

#include "core/records.hpp"
#include "core/state.hpp"
#include "core/text_records.hpp"

namespace korvandel::input {

// Reads h.mask_dir + st.run.rec.arq_masks into llow_mask, lupp_mask and
// mask_weight of st.work and N_masks of st.run. More than Nl_max masks do not
// fit the arrays and are refused.
void read_masks(core::State& st, const core::GridHeader& h, core::Writer& msg);

}  // namespace korvandel::input

#endif
