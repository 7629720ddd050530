// The run loop over the grid file: the header, then one run per run record,
// each with its own seed.
#ifndef KORVANDEL_RUN_GRID_HPP
#define KORVANDEL_RUN_GRID_HPP

#include "core/records.hpp"
#include "core/state.hpp"
#include "core/text_records.hpp"
#include "optimizer/random.hpp"
#include "run/progress.hpp"

namespace korvandel::run {

// What the command line may change in the run loop.
struct RunOptions {
  // The output-file check for every run, as if each configuration had
  // i_SkipExistingOutFiles = 1.
  bool skip_existing = false;
};

// The seed handed to the first run: -123456 for 0, else -|seed|.
int first_run_seed(int header_seed);

// The routine that performs one run (fitspectrum; tests put their own here).
using RunFunction = void (*)(core::State& st, optimizer::Random& rng, core::GridHeader& h,
                             int idum_orig, core::Reader& grid, core::Writer& msg,
                             Progress& progress, const RunOptions& options);

// Reads and checks the header, then runs every run in order (`run`, nullptr
// for fitspectrum). The seed of run k is the first-run seed minus (k - 1),
// except that a zero header seed gives every run -123456. `progress` shows
// the run and its stage on the terminal, and is cleared after the last run.
// A stop in run k is marked as stopped in run k of N_runs (core::Stop) on its
// way out.
void run_grid(core::Reader& grid, core::State& st, optimizer::Random& rng, core::Writer& msg,
              Progress& progress, const RunOptions& options = {}, RunFunction run = nullptr);

}  // namespace korvandel::run

#endif
