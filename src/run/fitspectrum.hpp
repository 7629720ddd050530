// One complete run of the grid file: run record, configuration, output-file
// check, inputs, preparation, fit schedule and results.
#ifndef KORVANDEL_RUN_FITSPECTRUM_HPP
#define KORVANDEL_RUN_FITSPECTRUM_HPP

#include "run/grid.hpp"
#include "core/state.hpp"
#include "core/text_records.hpp"

namespace korvandel::optimizer {
class Random;
}

namespace korvandel::run {

// Reads its run record from `grid` and performs the run. May widen the S/N
// window of `h` for good; never changes `idum_orig` (the run copies it into
// its own random state).
void fitspectrum(core::State& st, optimizer::Random& rng, GridHeader& h, int idum_orig, core::Reader& grid,
                 core::Writer& msg);

// The run record: eight free-format values, on one line or several. A grid
// file that ends before the record is complete (fewer run records than
// N_runs) is a stop with a diagnostic.
void read_run_record(core::Reader& grid, RunRecord& r, core::Writer& msg);

// The output-file check: true when the results file out_dir + arq_out exists
// (the skip line is written and the run ends); otherwise the file is created
// holding the single placeholder line, which reserves the name for this
// process, and the result is false.
bool output_file_exists(const GridHeader& h, const RunRecord& r, core::Writer& msg);

}  // namespace korvandel::run

#endif
