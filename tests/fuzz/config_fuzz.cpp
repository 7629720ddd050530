// The configuration file: its 106 records, its checks, and the step counts
// of the fits that its settings give for a few sizes of the base.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/records.hpp"
#include "core/stop.hpp"
#include "fuzz/fuzz_util.hpp"
#include "input/config.hpp"
#include "run/step_counts.hpp"

using namespace korvandel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string name = fuzz::write_file("run.cfg", fuzz::as_text(data, size));
  fuzz::Sink sink;
  core::Config cfg;
  try {
    input::read_config(name, cfg, sink.msg);
  } catch (const core::Stop&) {
    return 0;
  }
  input::apply_config(cfg, fuzz::state());
  for (const int N_par : {4, 7, 303}) {
    for (const char* mode : {"FIT", "PDF"}) {
      try {
        run::check_step_counts(cfg, N_par, mode, name, sink.msg);
        // Accepted: the counts convert, and N_sim is at least 1.
        KORVANDEL_FUZZ_CHECK(run::step_count(N_par, cfg.fN_sim) >= 1);
      } catch (const core::Stop&) {
      }
    }
  }
  return 0;
}
