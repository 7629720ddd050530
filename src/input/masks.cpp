/*
 * Loads a run's masks into the one-based work arrays, checking the count before any element is
 * written.
 */
#include "input/masks.hpp"

#include "core/stop.hpp"

namespace korvandel::input {

void read_masks(core::State& st, const core::GridHeader& h, core::Writer& msg) {
  core::Work& w = st.work;
  core::InFile file(core::join_dir(h.mask_dir, st.run.rec.arq_masks), msg);
  core::Reader& in = file.reader();
  int N_masks = 0;
  in.get(N_masks);
  if (N_masks > core::Nl_max) {
    msg.free(" [MAIN] OOPS! N_masks > Nl_max: ", N_masks, core::Nl_max);
    msg.free(" [MAIN] Run aborted!");
    throw core::Stop("too many masks");
  }
  st.run.N_masks = N_masks;  // zero or negative: no mask
  // File order matters: where masks overlap, mask_values in prepare.cpp takes the weight of the
  // last one.
  for (int m = 1; m <= N_masks; ++m) {
    in.read({&w.llow_mask(m), &w.lupp_mask(m), &w.mask_weight(m)});
  }
}

}  // namespace korvandel::input
