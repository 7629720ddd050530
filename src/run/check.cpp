#include "run/check.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/records.hpp"
#include "core/stop.hpp"
#include "extinction/law_file_check.hpp"
#include "extinction/red_term.hpp"
#include "input/base.hpp"
#include "input/config.hpp"
#include "input/fit_ready.hpp"
#include "input/grid_file.hpp"
#include "input/masks.hpp"
#include "input/obs_spectrum.hpp"
#include "input/prepare.hpp"

namespace korvandel::run {

namespace {

namespace fs = std::filesystem;

using core::GridHeader;
using core::RunRecord;
using core::State;
using core::Writer;

std::string trimmed(std::string_view s) { return std::string(core::rtrim(s)); }

// The lines of the readers' messages that say something in a report: not the
// empty lines, nor the progress lines of a run ("**> ..."), nor the frames
// around a warning (one character repeated).
bool worth_reporting(std::string_view line) {
  const std::size_t start = line.find_first_not_of(' ');
  if (start == std::string_view::npos || line.starts_with("**>")) return false;
  return !(line.size() > 3 && line.find_first_not_of(line[0]) == std::string_view::npos);
}

// The report on standard output, and the messages of the readers captured
// one step at a time.
class Report {
 public:
  explicit Report(Writer& out) : out_(out), capture_diagnostics_(captured_), capture_(captured_, capture_diagnostics_) {}

  // Where the readers write during a step.
  Writer& capture() { return capture_; }

  // One line of the report about `where`.
  void line(const std::string& where, std::string_view text) {
    out_.text("[check] " + where + ": " + std::string(text));
  }

  // Runs `step` on the capturing writer, then reports the lines it wrote
  // after `where`: all of them when it stopped, and when it went through
  // only if `keep` (its warnings). False when the step stopped.
  template <class Step>
  bool step(const std::string& where, bool keep, Step step) {
    bool ok = true;
    try {
      step(capture_);
    } catch (const core::Stop&) {
      ok = false;
    }
    std::istringstream lines(captured_.str());
    captured_.str("");
    captured_.clear();
    if (!ok || keep) {
      for (std::string l; std::getline(lines, l);) {
        if (worth_reporting(l)) line(where, std::string_view(l).substr(l.find_first_not_of(' ')));
      }
    }
    return ok;
  }

 private:
  Writer& out_;
  std::ostringstream captured_;
  Writer capture_diagnostics_;  // the readers' notes go into the same capture
  Writer capture_;
};

// What the check found of one run.
struct RunCheck {
  int problems = 0;
  bool skipped = false;
  std::vector<std::string> left_out;  // checks not made for want of another
};

// The output-file check's test, without its reservation: a results file
// that exists (a directory of that name is none).
bool results_file_exists(const GridHeader& h, const RunRecord& r) {
  const fs::path path{trimmed(core::join_dir(h.out_dir, r.arq_out))};
  std::error_code ec;
  return fs::exists(path, ec) && !fs::is_directory(path, ec);
}

// Why no file can be created or rewritten under `name`; empty when one can.
std::string why_not_writable(const std::string& name) {
  const fs::path path{name};
  std::error_code ec;
  if (fs::is_directory(path, ec)) return "it is a directory";
  if (fs::exists(path, ec)) {
    return ::access(path.c_str(), W_OK) == 0 ? "" : "it exists and cannot be written";
  }
  const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  if (!fs::is_directory(dir, ec)) return "the directory " + dir.string() + " does not exist";
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    return "the directory " + dir.string() + " cannot be written";
  }
  return "";
}

// The files a run would write: the reservation of the output-file check and
// the results file in out_dir (one name), or in "PDF" mode the chain-sample
// file under the bare arq_out. Each must be writable, and the run's product
// must not be an earlier run's too (it would be skipped or overwrite it).
void check_outputs(Report& rep, const std::string& run, const GridHeader& h, const RunRecord& r,
                   bool reserve, int k, std::map<std::string, int>& products, RunCheck& c) {
  const std::string in_out_dir = trimmed(core::join_dir(h.out_dir, r.arq_out));
  const bool pdf = h.run_mode == "PDF";
  std::vector<std::pair<std::string, std::string>> files;  // label, name
  if (pdf && reserve) files.emplace_back("reservation", in_out_dir);
  if (pdf) files.emplace_back("chain-sample file", trimmed(r.arq_out));
  if (!pdf) files.emplace_back("results file", in_out_dir);
  for (const auto& [label, name] : files) {
    const std::string why = why_not_writable(name);
    if (!why.empty()) {
      rep.line(run + ", " + label + " " + name, "cannot be written: " + why);
      ++c.problems;
    }
  }
  const auto& [label, product] = files.back();
  const auto [seen, is_new] = products.emplace(fs::path(product).lexically_normal().string(), k);
  if (!is_new) {
    rep.line(run + ", " + label + " " + product,
             "is the output of run " + std::to_string(seen->second) + " too");
    ++c.problems;
  }
}

// Checks the run whose record is in st.run.rec, in the order of a run.
RunCheck check_run(State& st, GridHeader& h, int k, const RunOptions& opts, Report& rep,
                   std::map<std::string, int>& products) {
  RunCheck c;
  const std::string run = "run " + std::to_string(k);
  RunRecord& r = st.run.rec;
  core::Config& cfg = st.run.cfg;
  auto count = [&](bool ok) {
    if (!ok) ++c.problems;
    return ok;
  };

  const bool cfg_ok =
      count(rep.step(run + ", configuration " + trimmed(r.arq_config), true, [&](Writer& msg) {
        input::read_config(r.arq_config, cfg, msg);
        input::apply_config(cfg, st);
      }));
  // The readers' progress lines say nothing in a report.
  cfg.i_verbose = 0;
  cfg.i_verbose_fits = 0;
  const bool reserve = cfg_ok && (cfg.i_SkipExistingOutFiles == 1 || opts.skip_existing);
  if (reserve && results_file_exists(h, r)) {
    c.skipped = true;
    return c;
  }

  bool obs_ok = false, base_ok = false;
  if (cfg_ok) {
    obs_ok =
        count(rep.step(run + ", observed spectrum " + trimmed(core::join_dir(h.obs_dir, r.arq_obs)),
                       true, [&](Writer& msg) { input::read_observed_spectrum(st, h, msg); }));
    base_ok = count(rep.step(run + ", base " + trimmed(r.arq_base), true,
                             [&](Writer& msg) { input::read_base(st, h, msg); }));
  } else {
    c.left_out = {"observed spectrum", "base"};
  }
  const bool masks_ok =
      count(rep.step(run + ", masks " + trimmed(core::join_dir(h.mask_dir, r.arq_masks)), true,
                     [&](Writer& msg) { input::read_masks(st, h, msg); }));

  if (cfg_ok && obs_ok && base_ok && masks_ok) {
    bool fits = true;
    count(rep.step(run + ", preparation", true,
                   [&](Writer& msg) {
                     fits = input::prepare_run(st, h, msg);
                     if (fits) input::refuse_unfittable_run(st, h, msg);
                   }));
    if (!fits) {
      rep.line(run + ", preparation", "the run would end here, without a fit");
      ++c.problems;
    }
  } else {
    c.left_out.push_back("preparation");
  }

  // The law on no grid point: what can fail is the law file, which must also
  // cover l_norm and the ends of the fitting range. Its two report lines are
  // left out when it is read.
  count(rep.step(run + ", extinction law " + r.red_law_option, false, [&](Writer& msg) {
    int N_file = 0;
    extinction::Calc_red_term(r.red_law_option, cfg.l_norm, 3.1f, 0, st.work.ol_obs.data(),
                              st.red_factor.data(), st.calcmass.q_norm, st.scratch.l_fromfile,
                              st.scratch.q_fromfile, msg, &N_file);
    if (extinction::built_in_law(r.red_law_option) == 0) {
      extinction::refuse_unusable_law_file(r.red_law_option, cfg.l_norm, h.l_ini, h.l_fin, 0,
                                           st.work.ol_obs.data(), N_file,
                                           st.scratch.l_fromfile.data(),
                                           st.scratch.q_fromfile.data(), msg);
    }
  }));

  check_outputs(rep, run, h, r, reserve, k, products, c);
  return c;
}

std::string summary(const RunCheck& c, const GridHeader& h, const RunRecord& r) {
  if (c.skipped) {
    return "would be skipped: " + trimmed(core::join_dir(h.out_dir, r.arq_out)) + " exists";
  }
  if (c.problems == 0) return "would start";
  std::string s = std::to_string(c.problems) + (c.problems == 1 ? " problem" : " problems");
  for (std::size_t n = 0; n < c.left_out.size(); ++n) {
    s += (n == 0 ? "; not checked: " : ", ") + c.left_out[n];
  }
  return s;
}

// check_grid, with the grid's diagnostics going to `rep`.
bool check_runs(core::Reader& grid, State& st, Report& rep, const RunOptions& opts) {
  GridHeader h;
  if (!rep.step(grid.name(), true, [&](Writer& msg) { input::read_grid_header(grid, h, msg); })) {
    rep.line(grid.name(), "no run checked: the header cannot be used");
    return false;
  }
  std::map<std::string, int> products;  // output file -> the run that writes it
  int start = 0, skipped = 0, with_problems = 0;
  for (int k = 1; k <= h.N_runs; ++k) {
    st.reset_for_run(h.fscale_chi2);
    const std::string run = "run " + std::to_string(k);
    RunRecord& r = st.run.rec;
    if (!rep.step(run + ", run record", true,
                  [&](Writer& msg) { input::read_run_record(grid, r, msg); })) {
      rep.line(run, k < h.N_runs ? "1 problem; the runs after it are not checked" : "1 problem");
      ++with_problems;
      break;
    }
    const RunCheck c = check_run(st, h, k, opts, rep, products);
    rep.line(run, summary(c, h, r));
    (c.skipped ? skipped : c.problems == 0 ? start : with_problems) += 1;
  }
  const int n = std::max(h.N_runs, 0);
  rep.line(grid.name(), std::to_string(n) + (n == 1 ? " run: " : " runs: ") +
                            std::to_string(start) + " would start, " + std::to_string(skipped) +
                            " would be skipped, " + std::to_string(with_problems) +
                            " with problems");
  return with_problems == 0 && start + skipped == n;
}

}  // namespace

bool check_grid(core::Reader& grid, State& st, Writer& report, const RunOptions& opts) {
  Report rep(report);
  grid.set_writer(rep.capture());
  const bool ok = check_runs(grid, st, rep, opts);
  grid.set_writer(report);
  return ok;
}

}  // namespace korvandel::run
