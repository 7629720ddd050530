// One complete run of the grid file: run record, configuration, output-file
// check, inputs, preparation, fit schedule and results.
#ifndef KORVANDEL_RUN_FITSPECTRUM_HPP
#define KORVANDEL_RUN_FITSPECTRUM_HPP

#include "run/grid.hpp"
#include "run/state.hpp"
#include "run/text_records.hpp"

namespace korvandel::optimizer {
class Random;
}

namespace korvandel::run {

// Reads its run record from `grid` and performs the run. May widen the S/N
// window of `h` for good; never changes `idum_orig` (the run copies it into
// its own random state).
void fitspectrum(State& st, optimizer::Random& rng, GridHeader& h, int idum_orig, Reader& grid,
                 Writer& msg);

}  // namespace korvandel::run

#endif
