#include "run/fitspectrum.hpp"

#include <string>
#include <string_view>

#include "core/stop.hpp"
#include "core/timing.hpp"
#include "input/base.hpp"
#include "input/config.hpp"
#include "input/fit_ready.hpp"
#include "input/grid_file.hpp"
#include "input/masks.hpp"
#include "input/obs_spectrum.hpp"
#include "input/prepare.hpp"
#include "optimizer/random.hpp"
#include "run/fit_schedule.hpp"
#include "run/output_files.hpp"

namespace korvandel::run {

using core::OutFile;
using core::RunTimes;
using core::State;
using core::Writer;
using core::join_dir;
using core::time_mark;

namespace {

// Runs one step of the run; a stop from it that names no file is put down to
// `file`, the input the step reads.
template <class Step>
void reading(std::string_view file, Step&& step) {
  try {
    step();
  } catch (core::Stop& stop) {
    stop.at(file);
    throw;
  }
}

// The run from its configuration on: the output-file check, the inputs, the
// preparation, the fit schedule and the outputs.
void run_from_config(State& st, optimizer::Random& rng, core::GridHeader& h, Writer& msg,
                     Progress& progress, const RunOptions& options) {
  core::RunRecord& r = st.run.rec;
  reading(r.arq_config, [&] { input::read_config(r.arq_config, st.run.cfg, msg); });
  input::apply_config(st.run.cfg, st);
  // The output-file check; a skipped run ends here. The reservation is held
  // until the run's results are in place.
  const bool checked = st.run.cfg.i_SkipExistingOutFiles == 1 || options.skip_existing;
  core::Reservation reservation;
  if (checked) {
    reservation = check_output_file(h, r, msg);
    if (!reservation.ours()) return;
  }

  // The observed spectrum, the base and the masks.
  progress.stage("reading inputs");
  reading(join_dir(h.obs_dir, r.arq_obs), [&] { input::read_observed_spectrum(st, h, msg); });
  reading(r.arq_base, [&] { input::read_base(st, h, msg); });
  reading(join_dir(h.mask_dir, r.arq_masks), [&] { input::read_masks(st, h, msg); });
  // Its results file (in "PDF" mode its chain-sample file) is none of them.
  const bool pdf = h.run_mode == "PDF";
  refuse_writing_over_an_input(st, h, pdf ? r.arq_out : join_dir(h.out_dir, r.arq_out), msg);
  // Everything on the fitting grid. A run whose normalisation flux is not
  // positive ends here with its file, named arq_out as read (not joined to
  // out_dir); the reservation keeps its placeholder line.
  if (!input::prepare_run(st, h, msg)) {
    const std::string name = aborted_run_file(r.arq_out, checked, msg);
    refuse_writing_over_an_input(st, h, name, msg);
    OutFile file(name, msg);
    input::write_aborted_run(file.writer(), st.calcmass.fobs_norm, r.arq_obs, true);
    file.close();
    return;
  }
  // A run that cannot give a fit (too few usable points, a chi2 beyond single
  // precision, a component that no population can be) stops here.
  input::refuse_unfittable_run(st, h, msg);

  // The reddening term and the fit schedule, then the results file (in "PDF"
  // mode the sampling run and its chain-sample file instead).
  fit_schedule(st, rng, h, msg, progress);
}

}  // namespace

void fitspectrum(State& st, optimizer::Random& rng, core::GridHeader& h, int idum_orig,
                 core::Reader& grid, Writer& msg, Progress& progress, const RunOptions& options) {
  // The start stamps of the run's timing report; the stage marks start at 0.
  st.run.times = RunTimes{};
  st.run.times.start = time_mark();
  // What the run must find empty.
  st.reset_for_run(h.fscale_chi2);
  // The run's own random state.
  st.run.idum_orig = idum_orig;
  st.run.idum = idum_orig;
  // The run record, then the run; a stop after the record was read names the
  // run's spectrum and output.
  core::RunRecord& r = st.run.rec;
  input::read_run_record(grid, r, msg);
  progress.file(r.arq_obs);
  try {
    run_from_config(st, rng, h, msg, progress, options);
  } catch (core::Stop& stop) {
    stop.in_files(r.arq_obs, r.arq_out);
    throw;
  }
}

}  // namespace korvandel::run
