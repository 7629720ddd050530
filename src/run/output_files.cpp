#include "run/output_files.hpp"

#include <filesystem>
#include <system_error>

#include "core/stop.hpp"
#include "extinction/red_term.hpp"

namespace korvandel::run {

using core::A;
using core::Lit;
using core::Reservation;
using core::rtrim;
using core::Writer;

namespace {

// Whether `name` holds the three lines of the file of an aborted run
// (input::write_aborted_run); when `arq_obs` is not empty, of a run of that
// spectrum.
bool is_aborted_run_file(const std::string& name, std::string_view arq_obs, Writer& msg) {
  if (!core::can_open(name)) return false;
  core::InFile file(name, msg);
  std::string line[4];
  int n = 0;
  while (n < 4 && file.reader().record_text(line[n])) ++n;
  const bool of_spectrum =
      arq_obs.empty() ? line[1].starts_with("## arq_obs = ")
                      : line[1] == "## arq_obs = " + core::name_field(arq_obs);
  return n == 3 && line[0].starts_with("## ATT: fobs_norm = ") && of_spectrum &&
         line[2] == "## Run aborted:(";
}

// The k-th name that the file of an aborted run may take: arq_out, then
// arq_out.aborted, arq_out.aborted.2 ... arq_out.aborted.9.
constexpr int kAbortedNames = 10;
std::string aborted_name(const std::string& arq_out, int k) {
  if (k == 0) return arq_out;
  if (k == 1) return arq_out + ".aborted";
  return arq_out + ".aborted." + std::to_string(k);
}

// Whether a run of this spectrum and output ended for its normalisation flux
// already: its file is there, under one of the names it may take.
bool aborted_already(const core::RunRecord& r, Writer& msg) {
  const std::string arq_out(rtrim(r.arq_out));
  for (int k = 0; k < kAbortedNames; ++k) {
    if (is_aborted_run_file(aborted_name(arq_out, k), r.arq_obs, msg)) return true;
  }
  return false;
}

}  // namespace

core::Reservation check_output_file(const core::GridHeader& h, const core::RunRecord& r,
                                    Writer& msg) {
  const auto skip = [&] {
    msg.write({Lit(" OOPS! arq_out already exists!! Skipping "), A()}, {r.arq_out});
  };
  // A "PDF" run writes its chain-sample file under the bare arq_out, which
  // would replace whatever has that name: an existing one ends the run too.
  if (h.run_mode == "PDF" && core::file_exists(r.arq_out)) {
    skip();
    return {};
  }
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

void refuse_writing_over_an_input(const core::State& st, const core::GridHeader& h,
                                  std::string_view out, Writer& msg) {
  const core::RunRecord& r = st.run.rec;
  const auto refuse_if_same = [&](std::string_view input) {
    if (rtrim(input).empty() || !core::same_file(out, input)) return;
    msg.free(" [MAIN] ERROR! The output file ", rtrim(out), " is the input file ", rtrim(input),
             " of this run: it is not written over");
    throw core::Stop("output file is an input").at(out);
  };
  refuse_if_same(r.arq_config);
  refuse_if_same(core::join_dir(h.obs_dir, r.arq_obs));
  refuse_if_same(r.arq_base);
  for (const std::string& component : st.run.base_file) refuse_if_same(component);
  refuse_if_same(core::join_dir(h.mask_dir, r.arq_masks));
  if (extinction::built_in_law(r.red_law_option) == 0) {
    refuse_if_same(extinction::law_file_name(r.red_law_option));
  }
}

std::string aborted_run_file(std::string_view arq_out, bool checked, Writer& msg) {
  const std::string name(rtrim(arq_out));
  if (!checked) return name;
  for (int k = 0; k < kAbortedNames; ++k) {
    const std::string candidate = aborted_name(name, k);
    std::error_code ec;
    const bool taken = std::filesystem::exists(std::filesystem::symlink_status(candidate, ec)) &&
                       !is_aborted_run_file(candidate, "", msg);
    if (taken) continue;
    if (k > 0) {
      msg.diagnostics().free(" [MAIN] ATT: ", name, " exists and is not the file of an aborted",
                             " run: the file of this aborted run is ", candidate);
    }
    return candidate;
  }
  msg.free(" [MAIN] ERROR! No name for the file of this aborted run: ", name, " and ", name,
           ".aborted[.2 ... .9] are other files");
  throw core::Stop("no name for the aborted-run file").at(name);
}

}  // namespace korvandel::run
