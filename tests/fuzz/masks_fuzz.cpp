// The mask file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/records.hpp"
#include "core/stop.hpp"
#include "fuzz/fuzz_util.hpp"
#include "input/masks.hpp"

using namespace korvandel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::write_file("masks.txt", fuzz::as_text(data, size));
  core::State& st = fuzz::state();
  core::GridHeader h;
  h.mask_dir = fuzz::scratch_field();
  st.run.rec.arq_masks = core::fixed("masks.txt", core::kNameLen);
  fuzz::Sink sink;
  try {
    input::read_masks(st, h, sink.msg);
    // The count that read_masks leaves in the state has to fit Nl_max after a normal return; text
    // it refuses ends in core::Stop, which skips this check and still counts as a pass.
    KORVANDEL_FUZZ_CHECK(st.run.N_masks <= core::Nl_max);
  } catch (const core::Stop&) {
  }
  return 0;
}
