// The grid file on standard input: a header shared by all runs, then one run
// record per run.
#ifndef KORVANDEL_INPUT_GRID_FILE_HPP
#define KORVANDEL_INPUT_GRID_FILE_HPP

#include "core/records.hpp"
#include "core/text_records.hpp"

namespace korvandel::input {

// Reads the header and applies its four checks (a failed check writes its two
// lines and stops).
void read_grid_header(core::Reader& grid, core::GridHeader& h, core::Writer& msg);

// The run record: eight free-format values, on one line or several. A grid
// file that ends before the record is complete (fewer run records than
// N_runs) is a stop with a diagnostic.
void read_run_record(core::Reader& grid, core::RunRecord& r, core::Writer& msg);

}  // namespace korvandel::input

#endif
