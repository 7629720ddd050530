// The built program under faults that a survey batch meets: processes
// killed at random moments while two of them share one grid file, a disk
// that fills up, a file-size limit, and a log that cannot be written. After
// any of them no results file is partial, none is written twice, and a rerun
// completes what is missing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "e2e/config_fixture.hpp"
#include "e2e/e2e_util.hpp"
#include "e2e/grid_fixture.hpp"
#include "e2e/mock_inputs.hpp"

using namespace korvandel::testing;

namespace {

constexpr int kTimeout = 120;  // seconds; a grid of these takes about one
const std::string kPlaceholder = "This file will be overwritten in a few minutes...\n";

// The mock inputs for observed spectra obs1.txt .. obsN.txt, a configuration
// `cfg` with the records given, and a grid of N runs whose arq_out are
// `prefix` + r1.out .. rN.out, with out_dir `out_dir`.
void write_batch(const TempDir& dir, int n_runs, const std::map<int, std::string>& cfg,
                 const std::string& mode = "FIT", const std::string& out_dir = "out/",
                 const std::string& prefix = "") {
  GridSpec g;
  g.N_runs = std::to_string(n_runs);
  g.run_mode = mode;
  g.out_dir = out_dir;
  for (int k = 1; k <= n_runs; ++k) {
    MockInputs m;
    m.obs_name = "obs" + std::to_string(k) + ".txt";
    for (const auto& [name, text] : mock_files(m)) dir.write(name, text);
    // Quoted: a bare name would end at a slash.
    g.runs.push_back(run_line(m.obs_name, "run.cfg", "'" + prefix + "r" + std::to_string(k) + ".out'"));
  }
  dir.write("run.cfg", config_text(cfg));
  dir.write("grid.in", grid_text(g));
  std::filesystem::create_directories(dir.path() / out_dir);
}

// The number of times `text` holds `word`.
int count_of(const std::string& text, const std::string& word) {
  int n = 0;
  for (std::size_t p = text.find(word); p != std::string::npos; p = text.find(word, p + 1)) ++n;
  return n;
}

// The lengths of the lines of a text: a fixed-column results file is
// complete when its lines are as many and as long as those of another run's.
std::vector<std::size_t> line_lengths(const std::string& text) {
  std::vector<std::size_t> n;
  for (const std::string& l : split_lines(text)) n.push_back(l.size());
  return n;
}

TEST(Faults, KilledBatchesAreCompletedByRerunsEachRunOnce) {
  constexpr int kRuns = 6;
  const std::map<int, std::string> cfg = {{37, "1 [i_verbose]"}, {43, "1 [i_SkipExistingOutFiles]"}};
  // What a complete results file looks like, and how long the batch takes,
  // from one process without faults.
  TempDir ref;
  write_batch(ref, kRuns, cfg);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(run_program(ref.path(), "grid.in", kTimeout).exit_status, 0);
  const auto batch = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - t0)
                         .count();
  const std::vector<std::size_t> complete = line_lengths(read_file(ref / "out/r1.out"));
  ASSERT_GT(complete.size(), 40u);

  std::mt19937 random(20240611);  // the moments and signals, the same on every test run
  const auto moment = [&](double from, double to) {
    return std::chrono::milliseconds(
        static_cast<long>(batch * (from + (to - from) * (random() % 1000) / 1000.0)));
  };
  // Trials: two processes on the grid, one or both killed by SIGKILL or
  // SIGTERM at a random moment within the batch, twice; then two that go to
  // the end.
  for (int trial = 0; trial < 4; ++trial) {
    TempDir dir;
    write_batch(dir, kRuns, cfg);
    std::string logs;  // standard output of every process
    const std::chrono::milliseconds kill_at[3] = {moment(0.05, 0.5), moment(0.0, 0.3),
                                                  std::chrono::milliseconds(-1)};
    for (int round = 0; round < 3; ++round) {
      const std::string tag = std::to_string(round);
      const Launch a{dir / ("log_a" + tag + ".out"), dir / ("log_a" + tag + ".err")};
      const Launch b{dir / ("log_b" + tag + ".out"), dir / ("log_b" + tag + ".err")};
      const int pa = start_program(dir.path(), "grid.in", a);
      const int pb = start_program(dir.path(), "grid.in", b);
      ASSERT_GT(pa, 0);
      ASSERT_GT(pb, 0);
      const bool last = kill_at[round].count() < 0;
      if (!last) {
        std::this_thread::sleep_for(kill_at[round]);
        const int sig = random() % 2 == 0 ? SIGKILL : SIGTERM;
        const unsigned victims = 1 + random() % 3;  // a, b or both
        if (victims & 1u) ::kill(pa, sig);
        if (victims & 2u) ::kill(pb, sig);
      }
      for (const auto& [pid, how] : {std::pair{pa, a}, std::pair{pb, b}}) {
        const ProgramRun r = finish_program(pid, how, kTimeout);
        ASSERT_FALSE(r.timed_out);
        if (last || r.exited()) {
          EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
        }
        // A stale reservation is the only note on standard error.
        for (const std::string& line : split_lines(r.err)) {
          EXPECT_NE(line.find("is a stale reservation"), std::string::npos) << line;
        }
        logs += r.out;
      }
    }
    // Every run is complete and none was done by both processes (the
    // summary that follows a results file shows once at most; the log of a
    // killed process may have lost its last lines); no placeholder is left.
    // A process killed while writing leaves at most its hidden temporary
    // file.
    for (int k = 1; k <= kRuns; ++k) {
      const std::string name = "r" + std::to_string(k) + ".out";
      const std::string text = read_file(dir / ("out/" + name));
      EXPECT_NE(text, kPlaceholder) << "trial " << trial << ": " << name;
      EXPECT_EQ(line_lengths(text), complete) << "trial " << trial << ": " << name;
      EXPECT_LE(count_of(logs, "**> RESULTS for " + name), 1) << "trial " << trial << ": " << name;
    }
    for (const std::string& name : names_in(dir.path() / "out")) {
      const bool results = name.size() == 6 && name[0] == 'r';
      const bool temporary = name.starts_with(".r");
      EXPECT_TRUE(results || temporary) << name;
    }
  }
}

TEST(Faults, TwoProcessesOnOneGridDoEachRunOnce) {
  // Runs that end early, for their normalisation flux, so that many of them
  // race: each is done by one process and skipped by the other, also after
  // it ended (its placeholder stays, with its aborted-run file beside).
  constexpr int kRuns = 60;
  TempDir dir;
  write_batch(dir, kRuns, {{7, "4020.0 [llow_norm]"}, {8, "4020.0 [lupp_norm]"},
                           {43, "1 [i_SkipExistingOutFiles]"}});
  const Launch a{dir / "log_a.out", dir / "log_a.err"}, b{dir / "log_b.out", dir / "log_b.err"};
  const int pa = start_program(dir.path(), "grid.in", a);
  const int pb = start_program(dir.path(), "grid.in", b);
  const ProgramRun ra = finish_program(pa, a, kTimeout), rb = finish_program(pb, b, kTimeout);
  EXPECT_EQ(ra.exit_status, 0);
  EXPECT_EQ(rb.exit_status, 0);
  EXPECT_EQ(ra.err + rb.err, "");
  const std::string logs = ra.out + rb.out;
  for (int k = 1; k <= kRuns; ++k) {
    std::string obs = "obs" + std::to_string(k) + ".txt";
    obs.resize(100, ' ');  // the 100-character field
    EXPECT_EQ(count_of(logs, "## arq_obs = " + obs + "\n## Run aborted & silly"), 1) << k;
  }
  EXPECT_EQ(count_of(logs, "Skipping"), kRuns);
}

// A full disk and a file-size limit: the stop names the file, the record and
// the system's reason; nothing of the file is left; with the output-file
// check the placeholder stays, and a rerun with room completes the runs.
struct FullDiskCase {
  const char* name;
  bool tmpfs;        // the output folder on a 16 KiB tmpfs, else a 16 KiB file-size limit
  std::string mode;  // FIT: the results file; PDF: the chain-sample file
  bool checked;      // the output-file check on
};
void PrintTo(const FullDiskCase& c, std::ostream* os) { *os << c.name; }

class FullDisk : public ::testing::TestWithParam<FullDiskCase> {
 protected:
  void TearDown() override {
    if (mounted_) ::umount2(full_.c_str(), MNT_DETACH);
  }
  TempDir dir_;
  std::string full_ = dir_ / "full";
  bool mounted_ = false;
};

TEST_P(FullDisk, StopNamesTheFileAndLeavesNothingPartial) {
  const FullDiskCase& c = GetParam();
  std::map<int, std::string> cfg = {{43, c.checked ? "1" : "0"}};
  if (c.mode == "PDF") {
    cfg.emplace(75, "1.0e1 [fN_sim]");
    cfg.emplace(82, "1.0e2 [R_BurnIn]");
  }
  // The results go to out_dir full/; the chain-sample file goes under the
  // bare arq_out, here full/r1.out.
  const bool pdf = c.mode == "PDF";
  write_batch(dir_, 2, cfg, c.mode, pdf ? "out/" : "full/", pdf ? "full/" : "");
  std::filesystem::create_directories(full_);
  Launch how{dir_ / "log.out", dir_ / "log.err"};
  if (c.tmpfs) {
    mounted_ = ::mount("tmpfs", full_.c_str(), "tmpfs", 0, "size=16k") == 0;
    if (!mounted_) GTEST_SKIP() << "no tmpfs can be mounted here";
  } else {
    how.file_size_limit = 16 * 1024;
  }
  const ProgramRun r = finish_program(start_program(dir_.path(), "grid.in", how), how, kTimeout);
  ASSERT_TRUE(r.exited());
  EXPECT_EQ(r.exit_status, 1);
  // The last line on standard output is the stop, with the record that did
  // not reach the file; standard error names the run and the same place.
  const std::vector<std::string> out = split_lines(r.out);
  ASSERT_FALSE(out.empty());
  const std::string head = " [Write] ERROR! Cannot write file full/r1.out, record ";
  const std::string reason = c.tmpfs ? ": No space left on device" : ": File too large";
  const std::string& stop = out.back();
  ASSERT_TRUE(stop.starts_with(head) && stop.ends_with(reason)) << stop;
  const std::string record = stop.substr(head.size(), stop.size() - head.size() - reason.size());
  EXPECT_GT(std::stoi(record), 1);
  const std::string arq_out = pdf ? "full/r1.out" : "r1.out";
  EXPECT_EQ(r.err, "[MAIN] Stopped in run 1 of 2 (arq_obs = obs1.txt, arq_out = " + arq_out +
                       ") at file full/r1.out, record " + record + "\n");
  // Nothing of the file is left; the reservation stays, for the rerun.
  if (c.checked) {
    EXPECT_EQ(names_in(full_), std::vector<std::string>{"r1.out"});
    EXPECT_EQ(read_file(full_ + "/r1.out"), kPlaceholder);
  } else {
    EXPECT_EQ(names_in(full_), std::vector<std::string>{});
  }
  if (!c.checked || pdf) return;
  // With room again, the rerun does the stopped run again and the next.
  if (mounted_) {
    ASSERT_EQ(::mount("tmpfs", full_.c_str(), "tmpfs", MS_REMOUNT, "size=1m"), 0);
  }
  const ProgramRun again = run_program(dir_.path(), "grid.in", kTimeout);
  EXPECT_EQ(again.exit_status, 0) << again.out;
  EXPECT_EQ(again.err, " [MAIN] ATT: full/r1.out is a stale reservation (only the placeholder "
                       "line, and no process holds it): its run is done again\n");
  EXPECT_EQ(names_in(full_), (std::vector<std::string>{"r1.out", "r2.out"}));
  EXPECT_GT(read_file(full_ + "/r1.out").size(), 16u * 1024);
}

INSTANTIATE_TEST_SUITE_P(Cases, FullDisk,
                         ::testing::Values(FullDiskCase{"TmpfsResults", true, "FIT", false},
                                           FullDiskCase{"TmpfsResultsChecked", true, "FIT", true},
                                           FullDiskCase{"TmpfsChainSamples", true, "PDF", false},
                                           FullDiskCase{"SizeLimitResults", false, "FIT", false},
                                           FullDiskCase{"SizeLimitResultsChecked", false, "FIT", true},
                                           FullDiskCase{"SizeLimitChainSamples", false, "PDF", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Faults, ALogThatCannotBeWrittenIsAStop) {
  // A short log fails when it is flushed, at the end or at its first line;
  // a long one (the engine's lines) while the first run is still writing it,
  // so that the second run is never done.
  for (const char* verbose_fits : {"0", "2"}) {
    TempDir dir;
    write_batch(dir, 2, {{37, "1 [i_verbose]"}, {38, std::string(verbose_fits) + " [i_verbose_fits]"}});
    const Launch how{"/dev/full", dir / "log.err"};
    const ProgramRun r = finish_program(start_program(dir.path(), "grid.in", how), how, kTimeout);
    ASSERT_TRUE(r.exited());
    EXPECT_EQ(r.exit_status, 1);
    const std::vector<std::string> err = split_lines(r.err);
    ASSERT_GE(err.size(), 1u);
    ASSERT_LE(err.size(), 2u) << r.err;
    EXPECT_EQ(err[0], " [MAIN] ERROR! Cannot write standard output: No space left on device");
    if (err.size() == 2) {
      EXPECT_TRUE(err[1].starts_with("[MAIN] Stopped in run ")) << err[1];
    }
    if (std::string(verbose_fits) == "2") {
      ASSERT_EQ(err.size(), 2u);
      EXPECT_TRUE(err[1].starts_with("[MAIN] Stopped in run 1 of 2")) << err[1];
      EXPECT_FALSE(std::filesystem::exists(dir / "out/r2.out"));
    }
  }
}

}  // namespace
