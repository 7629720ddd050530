// korvandel: fits galaxy spectra with a non-negative mix of base components.
//
// Usage: korvandel < grid-file
// The grid file on standard input names the directories, the settings shared
// by all runs and one record per run; every message goes to standard output.
// Standard error carries what is not part of that output: after a stop, the
// run and the file at fault; a run done again under a stale reservation; a
// failure to write standard output itself.
#include <cerrno>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>

#include "core/state.hpp"
#include "core/stop.hpp"
#include "core/text_records.hpp"
#include "optimizer/random.hpp"
#include "run/grid.hpp"

int main() {
  using namespace korvandel;
  core::Writer err(std::cerr);
  core::Writer msg(std::cout, err);
  // A log that cannot be written is a stop: said on standard error, once.
  bool log_failed = false;
  const auto log_failure = [&] {
    if (log_failed) return;
    log_failed = true;
    err.free(" [MAIN] ERROR! Cannot write standard output: ", std::strerror(errno));
  };
  msg.on_failure([&] {
    log_failure();
    throw core::Stop("cannot write standard output");
  });
  int status = 0;
  try {
    // The shared records at their fixed limits, allocated once.
    auto state = std::make_unique<core::State>();
    run::Progress progress = run::Progress::on_stderr();  // only on a terminal
    optimizer::Random rng;
    core::Reader grid(std::cin, "standard input", msg);
    run::run_grid(grid, *state, rng, msg, progress);
  } catch (const core::Stop& stop) {
    status = stop.status();
    err.text(stop.context());
  } catch (const std::exception& e) {
    msg.on_failure(nullptr);
    msg.free(" [MAIN] BUG! Internal error: ", e.what());
    status = 2;
  }
  std::cout.flush();
  if (!std::cout) {
    log_failure();
    if (status == 0) status = 1;
  }
  return status;
}
