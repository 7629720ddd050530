// korvandel: fits galaxy spectra with a non-negative mix of base components.
//
// Usage: korvandel [--skip-existing] [GRID]      (GRID absent: standard input)
//        korvandel --check [--skip-existing] [GRID]
//        korvandel --help | --version
// The grid file names the directories, the settings shared by all runs and
// one record per run; every message goes to standard output. Standard error
// carries what is not part of that output: after a stop, the run and the
// file at fault; a run done again under a stale reservation; a failure to
// write standard output itself; a wrong command line.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/state.hpp"
#include "core/stop.hpp"
#include "core/text_records.hpp"
#include "optimizer/random.hpp"
#include "run/check.hpp"
#include "run/command_line.hpp"
#include "run/grid.hpp"

#ifndef KORVANDEL_VERSION
#error "KORVANDEL_VERSION (the project's version) must be defined by the build"
#endif

namespace {

using namespace korvandel;

// Reads the grid file (standard input when `name` is empty) and runs or
// checks it. Returns the exit status.
int run_or_check(const run::CommandLine& cl, core::Writer& msg) {
  // The shared records at their fixed limits, allocated once.
  auto state = std::make_unique<core::State>();
  core::Reader from_stdin(std::cin, "standard input", msg);
  std::optional<core::InFile> file;
  if (!cl.grid.empty()) file.emplace(cl.grid, msg);
  core::Reader& grid = file ? file->reader() : from_stdin;
  if (cl.action == run::CommandLine::Action::Check) {
    return run::check_grid(grid, *state, msg, cl.opts) ? 0 : 1;
  }
  run::Progress progress = run::Progress::on_stderr();  // only on a terminal
  optimizer::Random rng;
  run::run_grid(grid, *state, rng, msg, progress, cl.opts);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Line-buffered even into a file, so that the log of a job that is killed
  // holds every line written before the kill.
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);

  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const run::CommandLine cl = run::parse_command_line(args);
  core::Writer err(std::cerr);
  core::Writer msg(std::cout, err);
  switch (cl.action) {
    case run::CommandLine::Action::Error:
      err.text(cl.error);
      return 2;
    case run::CommandLine::Action::Help:
      std::cout << run::usage_text();
      return 0;
    case run::CommandLine::Action::Version:
      std::cout << run::version_text(KORVANDEL_VERSION);
      return 0;
    default:
      break;
  }
  if (cl.grid.empty() && isatty(STDIN_FILENO) == 1) err.text(run::kTerminalHint);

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
    status = run_or_check(cl, msg);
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
