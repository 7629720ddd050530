// The files a run writes, and what guards them: the output-file check that
// reserves a results file for one process, the refusal to write over an input
// of the run, and the name of the file of a run aborted for its
// normalisation flux.
#ifndef KORVANDEL_RUN_OUTPUT_FILES_HPP
#define KORVANDEL_RUN_OUTPUT_FILES_HPP

#include <string>
#include <string_view>

#include "core/files.hpp"
#include "core/records.hpp"
#include "core/state.hpp"
#include "core/text_records.hpp"

namespace korvandel::run {

// The output-file check. The results file is out_dir joined with arq_out.
// - A "PDF" run whose chain-sample file (the bare arq_out) exists, a complete
//   results file, and a reservation that a live process holds: the skip line
//   " OOPS! arq_out already exists!! Skipping " and arq_out; the reservation
//   returned is not ours() and the run ends.
// - A placeholder that no process holds: when the file of this run aborted
//   for its normalisation flux is there (aborted_run_file), the run ended so
//   and is skipped as above; otherwise its run was killed or stopped: one
//   line on the diagnostics channel, and the run is redone under it.
// - No file: it is created holding the placeholder line.
// The reservation returned holds its lock until it is destroyed, after the
// run's results are in place.
core::Reservation check_output_file(const core::GridHeader& h, const core::RunRecord& r,
                                    core::Writer& msg);

// A stop when `out` is the same file (device and inode) as an input of the
// run: its configuration, spectrum, base list, component files, mask file or
// law file. Called once the inputs are read, before any output of the run
// is written.
void refuse_writing_over_an_input(const core::State& st, const core::GridHeader& h,
                                  std::string_view out, core::Writer& msg);

// The name under which the file of a run aborted for its normalisation flux is
// written: arq_out as read (no directory). With the output-file check on, an
// existing file of that name that is not the file of an earlier aborted run is
// kept: the file goes to arq_out + ".aborted" (or ".aborted.2" ... ".aborted.9"
// when that too is taken), and the diagnostics channel says where.
std::string aborted_run_file(std::string_view arq_out, bool checked, core::Writer& msg);

}  // namespace korvandel::run

#endif
