#include "run/output_files.hpp"

#include <string>
#include <string_view>

namespace korvandel::run {

using core::A;
using core::Lit;
using core::Reservation;
using core::rtrim;
using core::Writer;

namespace {

// Whether `name` holds the three lines of the file of an aborted run
// (input::write_aborted_run) of the spectrum `arq_obs`.
bool is_aborted_run_file(const std::string& name, std::string_view arq_obs, Writer& msg) {
  if (!core::can_open(name)) return false;
  core::InFile file(name, msg);
  std::string line[4];
  int n = 0;
  while (n < 4 && file.reader().record_text(line[n])) ++n;
  return n == 3 && line[0].starts_with("## ATT: fobs_norm = ") &&
         line[1] == "## arq_obs = " + core::name_field(arq_obs) && line[2] == "## Run aborted:(";
}

// Whether a run of this spectrum and output ended for its normalisation flux
// already: its file is there.
bool aborted_already(const core::RunRecord& r, Writer& msg) {
  return is_aborted_run_file(std::string(rtrim(r.arq_out)), r.arq_obs, msg);
}

}  // namespace

core::Reservation check_output_file(const core::GridHeader& h, const core::RunRecord& r,
                                    Writer& msg) {
  const auto skip = [&] {
    msg.write({Lit(" OOPS! arq_out already exists!! Skipping "), A()}, {r.arq_out});
  };
  const std::string arq = core::join_dir(h.out_dir, r.arq_out);
  Reservation res = Reservation::claim(arq, msg);
  switch (res.outcome()) {
    case Reservation::Outcome::Reserved:
      break;
    case Reservation::Outcome::Stale:
      // A run that ended for its normalisation flux keeps its placeholder
      // too; its aborted-run file shows that it is done.
      if (aborted_already(r, msg)) {
        skip();
        return {};
      }
      msg.diagnostics().free(" [MAIN] ATT: ", rtrim(arq), " is a stale reservation (only the",
                             " placeholder line, and no process holds it): its run is done again");
      break;
    default:
      skip();
  }
  return res;
}

}  // namespace korvandel::run
