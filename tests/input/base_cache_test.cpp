// The base kept between the runs of a process (input/base_cache): a later
// run on the same, unchanged files and values takes the base, the lines of
// its read and its resampling from the earlier run; any change reads again.
#include "input/base_cache.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "input/base.hpp"
#include "input/input_fixtures.hpp"
#include "input/prepare.hpp"

using namespace korvandel;
using korvandel::testing::capturing;
using korvandel::testing::component;
using korvandel::testing::fresh_state;
using korvandel::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// What a read leaves in the run state, and the lines it wrote.
struct ReadResult {
  int N_base = 0, Nl_base = 0, i_FastBC03_FLAG = 0;
  std::vector<float> values;  // ol_base, then every row of of_base, then the per-component values
  std::vector<std::string> names;
  std::string out;
  bool operator==(const ReadResult&) const = default;
};

// A base of two components on 4000 .. 4003 A whose read writes lines: the
// revert of i_FastBC03_FLAG, a warning on a negative Mstars and the verbose
// report. Its files were last changed an hour ago.
struct CachedBase {
  TempDir dir;
  core::GridHeader h;
  core::Config cfg;
  std::string arq_base;
  core::State* st = nullptr;

  CachedBase() {
    h.base_dir = dir.dir_field();
    arq_base = core::fixed(dir.file("base.txt"), core::kNameLen);
    cfg.i_verbose = 1;
    cfg.i_FastBC03_FLAG = 1;
    dir.write("young.txt", component(4, 4000, 10));
    dir.write("old.txt", component(4, 4000, 20));
    dir.write("base.txt",
              "2\nyoung.txt 1e7 0.004 young 0.9 1 0.3\nold.txt 1.3e10 0.05 old -1.0 0 -0.1\n");
    for (const char* f : {"young.txt", "old.txt", "base.txt"}) age(f, 3600);
  }
  void age(const std::string& name, int seconds) const {
    fs::last_write_time(dir.file(name), fs::file_time_type::clock::now() - std::chrono::seconds(seconds));
  }
  // The counts of the state's cache since this base was made (the state
  // is the test program's one).
  const core::BaseCache& c = korvandel::testing::test_state().base_cache;
  const long long reads0 = c.reads, reuses0 = c.read_reuses;
  const long long resamplings0 = c.resamplings, resampling_reuses0 = c.resampling_reuses;
  long long reads() const { return c.reads - reads0; }
  long long reuses() const { return c.read_reuses - reuses0; }
  long long resamplings() const { return c.resamplings - resamplings0; }
  long long resampling_reuses() const { return c.resampling_reuses - resampling_reuses0; }

  // The read of one run: the state as a run starts it, then read_base.
  ReadResult read() {
    st = &fresh_state();
    st->run.cfg = cfg;
    st->run.rec.arq_base = arq_base;
    ReadResult r;
    capturing(r.out, [&](core::Writer& msg) { input::read_base(*st, h, msg); });
    r.N_base = st->base.N_base;
    r.Nl_base = st->run.Nl_base;
    r.i_FastBC03_FLAG = st->run.cfg.i_FastBC03_FLAG;
    for (int i = 1; i <= r.Nl_base + 1; ++i) r.values.push_back(st->work.ol_base(i));
    for (int j = 1; j <= r.N_base; ++j) {
      for (int i = 1; i <= r.Nl_base + 1; ++i) r.values.push_back(st->obase.of_base(j, i));
      for (float v : {st->age_and_met.age_j(j), st->age_and_met.Z_j(j), st->run.Mstars(j),
                      st->run.aFe_j(j), static_cast<float>(st->yav_stuff.iYAV_flag(j))}) {
        r.values.push_back(v);
      }
      r.names.push_back(st->run.component_j[static_cast<std::size_t>(j - 1)]);
      r.names.push_back(st->run.base_file[static_cast<std::size_t>(j - 1)]);
    }
    return r;
  }
};

}  // namespace

TEST(BaseCache, TheSameInputsGiveTheSameStateAndLinesWithoutReading) {
  CachedBase b;
  const ReadResult first = b.read();
  const long long reads = b.reads();
  ASSERT_NE(first.out.find("Reverting to i_FastBC03_FLAG = 0"), std::string::npos) << first.out;
  ASSERT_NE(first.out.find("ATT: Mstars <= 0"), std::string::npos);
  EXPECT_EQ(first.i_FastBC03_FLAG, 0);
  for (int k = 0; k < 2; ++k) {
    EXPECT_EQ(b.read(), first);
    EXPECT_EQ(b.reads(), reads);
    EXPECT_EQ(b.reuses(), k + 1);
  }
}

TEST(BaseCache, EveryChangeOfAFileOrAValueReadsAgain) {
  const std::vector<std::pair<const char*, std::function<void(CachedBase&)>>> changes{
      {"component mtime", [](CachedBase& b) { b.age("old.txt", 7200); }},
      {"component size",
       [](CachedBase& b) {
         b.dir.write("old.txt", component(4, 4000, 200));
         b.age("old.txt", 3600);
       }},
      {"component inode, same content and mtime",
       [](CachedBase& b) {
         const auto t = fs::last_write_time(b.dir.file("old.txt"));
         fs::copy_file(b.dir.file("old.txt"), b.dir.file("new.txt"));
         fs::last_write_time(b.dir.file("new.txt"), t);
         fs::rename(b.dir.file("new.txt"), b.dir.file("old.txt"));
       }},
      {"list rewritten, same size and mtime",
       [](CachedBase& b) {
         const auto t = fs::last_write_time(b.dir.file("base.txt"));
         b.dir.write("base.txt",
                     "2\nyoung.txt 1e7 0.004 young 0.8 1 0.3\nold.txt 1.3e10 0.05 old -1.0 0 -0.1\n");
         fs::last_write_time(b.dir.file("base.txt"), t);
       }},
      {"list name (a link to the list)",
       [](CachedBase& b) {
         fs::create_hard_link(b.dir.file("base.txt"), b.dir.file("same.txt"));
         b.arq_base = core::fixed(b.dir.file("same.txt"), core::kNameLen);
       }},
      {"base directory", [](CachedBase& b) { b.h.base_dir = core::fixed(b.dir.file(".") + "/", core::kNameLen); }},
      {"i_FastBC03_FLAG", [](CachedBase& b) { b.cfg.i_FastBC03_FLAG = 0; }},
      {"i_FitPowerLaw", [](CachedBase& b) { b.cfg.i_FitPowerLaw = 1; }},
      {"i_verbose", [](CachedBase& b) { b.cfg.i_verbose = 0; }},
  };
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    CachedBase b;
    b.read();
    b.read();
    ASSERT_EQ(b.reuses(), 1);
    const long long reads = b.reads();
    change(b);
    const ReadResult fresh = b.read();
    EXPECT_EQ(b.reads(), reads + 1);
    EXPECT_EQ(b.reuses(), 1);
    // The fresh read is kept in its turn.
    EXPECT_EQ(b.read(), fresh);
    EXPECT_EQ(b.reuses(), 2);
  }
}

TEST(BaseCache, AMissingComponentStopsAsAFreshReadDoes) {
  CachedBase b;
  b.read();
  fs::remove(b.dir.file("old.txt"));
  for (int k = 0; k < 2; ++k) {
    std::string out;
    EXPECT_THROW(capturing(out, [&](core::Writer& msg) {
                   b.st = &fresh_state();
                   b.st->run.cfg = b.cfg;
                   b.st->run.rec.arq_base = b.arq_base;
                   input::read_base(*b.st, b.h, msg);
                 }),
                 core::Stop);
    EXPECT_NE(out.find(" [Open] ERROR! File " + b.dir.file("old.txt") + " does not exist"),
              std::string::npos)
        << out;
  }
  EXPECT_EQ(b.reuses(), 0);
}

TEST(BaseCache, FilesChangedWithinTheLastSecondAreReadEveryTime) {
  CachedBase b;
  b.dir.write("old.txt", component(4, 4000, 30));  // just now
  const ReadResult first = b.read();
  EXPECT_EQ(b.read(), first);
  EXPECT_EQ(b.reuses(), 0);
  b.age("old.txt", 3600);
  b.read();
  b.read();
  EXPECT_EQ(b.reuses(), 1);
}

TEST(BaseCache, TheResampledBaseIsReusedOnTheSameFittingGridOnly) {
  CachedBase b;
  b.h.l_ini = 4000.5f;
  b.h.l_fin = 4001.5f;
  b.h.dl = 1;
  b.h.llow_SN = 4000;
  b.h.lupp_SN = 4003;
  b.h.run_mode = "FIT";
  b.cfg.l_norm = 4001;
  b.cfg.llow_norm = 4000;
  b.cfg.lupp_norm = 4003;
  b.cfg.dl_cushion = 0;
  // One run read and prepared: its resampled, normalised base, RebinSpec's
  // last output and every line.
  auto prepare = [&b] {
    ReadResult r = b.read();
    core::State& st = *b.st;
    st.run.NOl_obs = 4;
    for (int i = 1; i <= 4; ++i) {
      st.work.ol_obs(i) = 3999.5f + static_cast<float>(i);
      st.work.of_obs(i) = 5.0f + static_cast<float>(i);
      st.work.oerr_obs(i) = 0.5f;
    }
    std::string out;
    bool ok = false;
    capturing(out, [&](core::Writer& msg) { ok = input::prepare_run(st, b.h, msg); });
    EXPECT_TRUE(ok);
    r.out += out;
    for (int j = 1; j <= st.base.N_base; ++j) {
      for (int i = 1; i <= 5; ++i) r.values.push_back(st.obase.of_base(j, i));
      r.values.push_back(st.calcmass.fbase_norm(j));
    }
    for (int i = 1; i <= 5; ++i) r.values.push_back(st.work.f_aux1(i));
    return r;
  };
  const ReadResult first = prepare();
  ASSERT_EQ(b.resampling_reuses(), 0);
  EXPECT_EQ(prepare(), first);
  EXPECT_EQ(b.resampling_reuses(), 1);
  const long long resamplings = b.resamplings();
  b.cfg.dl_cushion = 1;  // a grid of 4 points from 3999.5
  const ReadResult wider = prepare();
  EXPECT_EQ(b.resamplings(), resamplings + 1);
  EXPECT_EQ(b.reuses(), 2);  // the read is the same
  EXPECT_NE(wider, first);
}
