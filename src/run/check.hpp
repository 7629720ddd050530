// korvandel --check: a grid file read as a run of the program reads it, and
// every run's inputs read with the same readers and checks, so that a batch
// of a day does not stop on its 900th run. Nothing is fitted and no file is
// written (no reservation, no results, no file of an aborted run).
#ifndef KORVANDEL_RUN_CHECK_HPP
#define KORVANDEL_RUN_CHECK_HPP

#include "core/state.hpp"
#include "core/text_records.hpp"
#include "run/grid.hpp"

namespace korvandel::run {

// Reads and checks the header of `grid`, then for every run, in order: its
// run record; its configuration; the output-file check (when the
// configuration or `opts` asks for it, a run whose results file exists
// would be skipped, and nothing more of it is read); its observed spectrum,
// base and component spectra, and masks; the run preparation; its
// extinction law (the law file, for a law that is not built in); and the
// place of its output files (writable, and not the output of an earlier run
// too). A check that needs another one that failed is left out and named.
//
// The report goes on `report`, every line starting with "[check] ": the
// lines the readers write (their diagnostics name the file and the record),
// each after the run number and the input; one summary line per run; a last
// line with the counts. The readers' progress lines are left out (i_verbose
// is treated as 0), their warnings are kept. A run that would end after its
// preparation for a non-positive normalisation flux counts as a problem:
// it would give no fit.
//
// The runs share the state's kept base as the runs of a grid do
// (input/base_cache): a grid of thousands of runs on one unchanged base
// reads it once, with the same report.
//
// Returns true when every run would start, or be skipped. A header that
// fails, or a run record that cannot be read, ends the check there.
bool check_grid(core::Reader& grid, core::State& st, core::Writer& report,
                const RunOptions& opts = {});

}  // namespace korvandel::run

#endif
