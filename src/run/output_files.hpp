// The output-file check, which reserves a results file for one process.
#ifndef KORVANDEL_RUN_OUTPUT_FILES_HPP
#define KORVANDEL_RUN_OUTPUT_FILES_HPP

#include "core/files.hpp"
#include "core/records.hpp"
#include "core/state.hpp"
#include "core/text_records.hpp"

namespace korvandel::run {

// The output-file check. The results file is out_dir joined with arq_out.
// - A complete results file, and a reservation that a live process holds:
//   the skip line
//   " OOPS! arq_out already exists!! Skipping " and arq_out; the reservation
//   returned is not ours() and the run ends.
// - A placeholder that no process holds: when the file of this run aborted
//   for its normalisation flux is there (arq_out as read), the run ended so
//   and is skipped as above; otherwise its run was killed or stopped: one
//   line on the diagnostics channel, and the run is redone under it.
// - No file: it is created holding the placeholder line.
// The reservation returned holds its lock until it is destroyed, after the
// run's results are in place.
core::Reservation check_output_file(const core::GridHeader& h, const core::RunRecord& r,
                                    core::Writer& msg);

}  // namespace korvandel::run

#endif
