// The grid file on standard input: its header, its checks and up to 50 run
// records.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "core/records.hpp"
#include "core/stop.hpp"
#include "fuzz/fuzz_util.hpp"
#include "input/grid_file.hpp"

using namespace korvandel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::istringstream in{std::string(fuzz::as_text(data, size))};
  fuzz::Sink sink;
  core::Reader grid(in, "standard input", sink.msg);
  core::GridHeader h;
  try {
    // Names are held whole: padded to at least the 100 columns of their field.
    input::read_grid_header(grid, h, sink.msg);
    KORVANDEL_FUZZ_CHECK(h.run_mode.size() == 3 && h.out_dir.size() >= core::kNameLen);
    for (int k = 0; k < std::min(h.N_runs, 50); ++k) {
      core::RunRecord r;
      input::read_run_record(grid, r, sink.msg);
      KORVANDEL_FUZZ_CHECK(r.arq_obs.size() >= core::kNameLen && r.red_law_option.size() == 3);
    }
  } catch (const core::Stop&) {
  }
  return 0;
}
