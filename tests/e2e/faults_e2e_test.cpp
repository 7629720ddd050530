// The built program under faults that a survey batch meets: a disk that
// fills up, a file-size limit, and a log that cannot be written. After any
// of them no results file is partial and the process ends with a non-zero
// exit status.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "e2e/config_fixture.hpp"
#include "e2e/e2e_util.hpp"
#include "e2e/grid_fixture.hpp"
#include "e2e/mock_inputs.hpp"

using namespace korvandel::testing;

namespace {

constexpr int kTimeout = 120;  // seconds; a grid of these takes about one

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

// A full disk and a file-size limit: the stop names the file, the record and
// the system's reason; nothing of the file is left.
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
  // Nothing of the file is left.
  EXPECT_EQ(names_in(full_), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, FullDisk,
                         ::testing::Values(FullDiskCase{"TmpfsResults", true, "FIT", false},
                                           FullDiskCase{"TmpfsChainSamples", true, "PDF", false},
                                           FullDiskCase{"SizeLimitResults", false, "FIT", false},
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
