// One complete run of the grid file: run record, configuration, output-file
// check, inputs, preparation, fit schedule and results.
#ifndef KORVANDEL_RUN_FITSPECTRUM_HPP
#define KORVANDEL_RUN_FITSPECTRUM_HPP

#include "core/records.hpp"
#include "core/state.hpp"
#include "core/text_records.hpp"
#include "optimizer/random.hpp"
#include "run/grid.hpp"
#include "run/progress.hpp"

namespace korvandel::run {

// Reads its run record from `grid` and performs the run. May widen the S/N
// window of `h` for good; never changes `idum_orig` (the run copies it into
// its own random state). Shows its file and stages on `progress`. The
// output-file check is on when the configuration's i_SkipExistingOutFiles is
// 1 or options.skip_existing is set. A stop on its way out names the run's
// spectrum and output, and the input file that the stopped step was reading
// when the stop names no file of its own.
void fitspectrum(core::State& st, optimizer::Random& rng, core::GridHeader& h, int idum_orig,
                 core::Reader& grid, core::Writer& msg, Progress& progress,
                 const RunOptions& options = {});

}  // namespace korvandel::run

#endif
