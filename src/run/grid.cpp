#include "run/grid.hpp"

#include <climits>
#include <cstdlib>

#include "core/stop.hpp"
#include "input/grid_file.hpp"
#include "run/fitspectrum.hpp"

namespace korvandel::run {

int first_run_seed(int header_seed) {
  if (header_seed == 0) return -123456;
  // -|seed|; the most negative int has no positive counterpart and stays put.
  return header_seed == INT_MIN ? INT_MIN : -std::abs(header_seed);
}

void run_grid(core::Reader& grid, core::State& st, optimizer::Random& rng, core::Writer& msg,
              Progress& progress, const RunOptions& options, RunFunction run) {
  if (run == nullptr) run = fitspectrum;
  core::GridHeader h;
  input::read_grid_header(grid, h, msg);
  int seed = first_run_seed(h.idum_orig);
  for (int k = 1; k <= h.N_runs; ++k) {
    progress.run(k, h.N_runs, "");  // the file name follows from the run record
    try {
      run(st, rng, h, seed, grid, msg, progress, options);
    } catch (core::Stop& stop) {
      stop.in_run(k, h.N_runs);
      throw;
    }
    // Each run gets a seed lower by one; a zero header seed gives every run
    // the same seed. Seeds stay negative, so every run re-seeds ran2.
    if (h.idum_orig != 0 && seed > INT_MIN) --seed;
  }
  progress.done();
}

}  // namespace korvandel::run
