// The fit schedule of a run: which stages run (re-fit after clipping, burn-in,
// reduced-base refit), what they leave for the results, the fixed kinematics
// of "FXK" runs and the single-component fits, on a small prepared run.
#include "run/fit_schedule.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/state_fixture.hpp"
#include "core/timing.hpp"
#include "e2e/config_fixture.hpp"
#include "e2e/temp_dir.hpp"
#include "input/config.hpp"
#include "model/gauss_smooth.hpp"
#include "model/line_search.hpp"
#include "optimizer/random.hpp"

namespace korvandel {
namespace {

using core::fixed;

constexpr int kNl = 300;          // fitting grid 3901 .. 4200 A, 1 A steps
constexpr int kN_base = 3;
constexpr int kOutlier = 120;     // grid point of the optional spike (4020 A)

// A run as the preparation leaves it: three components with absorption lines
// of their own (1 at l_norm = 4020 A), an observed spectrum that is their mix
// 0.5, 0.3, 0.2, unreddened, broadened to v0 = 30, vd = 100 km/s, with errors
// of 1 per cent; every point usable. The configuration is the test fixture's
// with short schedules and the changes a case asks for.
struct PreparedRun {
  core::State& st = testing::test_state();
  core::GridHeader h;
  testing::TempDir dir;
  std::ostringstream out;
  core::Writer msg{out};
  optimizer::Random rng;

  explicit PreparedRun(std::map<int, std::string> records, const char* mode = "FIT",
                       bool spike = false, float v0_ini = 0, float vd_ini = 150) {
    st.reset_for_run(1.0f);
    core::Run& r = st.run;
    r.times = core::RunTimes{};
    r.times.start = core::time_mark();
    r.idum_orig = r.idum = -7;
    r.rec.arq_obs = fixed("obs1.txt", 100);
    r.rec.arq_config = fixed(dir / "run.cfg", 100);
    r.rec.arq_base = fixed("Base.list", 100);
    r.rec.arq_masks = fixed("Masks.txt", 100);
    r.rec.red_law_option = "CCM";
    r.rec.v0_ini = v0_ini;
    r.rec.vd_ini = vd_ini;
    r.rec.arq_out = fixed("run1.out", 100);
    h.out_dir = fixed(dir.path().string() + "/", 100);
    h.run_mode = mode;
    h.l_ini = 3911;
    h.l_fin = 4190;
    h.dl = 1;
    h.llow_SN = 4100;
    h.lupp_SN = 4150;

    // What the cases rely on, whatever the shared fixture says.
    records.emplace(6, "4020.0 [l_norm]");
    records.emplace(7, "4010.0 [llow_norm]");
    records.emplace(8, "4060.0 [lupp_norm]");
    records.emplace(27, "NSIGMA [clip_method_option]");
    records.emplace(28, "3.0 [sig_clip_threshold]");
    records.emplace(37, "1 [i_verbose]");
    records.emplace(38, "0 [i_verbose_fits]");
    records.emplace(67, "1.0 [Temp_fin]");
    records.emplace(71, "1.2 [R_fin]");
    records.emplace(72, "1 [GR_method]");
    records.emplace(82, "1.2 [R_BurnIn]");
    records.emplace(83, "1 [GR_method_BurnIn]");
    records.emplace(73, "2 [N_loops]");
    records.emplace(75, "10.0 [fN_sim]");
    records.emplace(76, "100.0 [fNmax_steps]");
    records.emplace(100, "10.0 [fN_sim_EX0s]");
    records.emplace(101, "100.0 [fNmax_steps_EX0s]");
    dir.write("run.cfg", testing::config_text(records));
    input::read_config(r.rec.arq_config, r.cfg, msg);
    input::apply_config(r.cfg, st);

    st.base.N_base = kN_base;
    st.yav_stuff.N_YAV_components = 0;
    r.NOl_obs = kNl;
    const float l_norm = r.cfg.l_norm;
    for (int i = 1; i <= kNl; ++i) st.work.ol_obs(i) = static_cast<float>(3900 + i);
    const float x_true[kN_base] = {0.5f, 0.3f, 0.2f};
    for (int j = 1; j <= kN_base; ++j) {
      auto shape = [j](float l) {
        float f = 1.0f + 0.2f * static_cast<float>(j - 2) * (l - 4020.0f) / 150.0f;
        for (int k = 0; k < 5; ++k) {
          const float d = (l - (3930.0f + 55.0f * static_cast<float>(k) + 15.0f * static_cast<float>(j))) / 2.5f;
          f *= 1.0f - 0.4f * std::exp(-0.5f * d * d);
        }
        return f;
      };
      const float norm = shape(l_norm);
      for (int i = 1; i <= kNl; ++i) st.obase.of_base(j, i) = shape(st.work.ol_obs(i)) / norm;
      st.yav_stuff.iYAV_flag(j) = 0;
      st.age_and_met.age_j(j) = 1e8f * static_cast<float>(j * j);
      st.age_and_met.Z_j(j) = 0.02f;
      st.calcmass.fbase_norm(j) = 1e-4f;
      r.Mstars(j) = 0.7f;
      r.component_j[static_cast<std::size_t>(j - 1)] = fixed("comp" + std::to_string(j), 15);
    }
    std::vector<float> mix(kNl, 0.0f);
    for (int i = 1; i <= kNl; ++i) {
      for (int j = 1; j <= kN_base; ++j) mix[i - 1] += x_true[j - 1] * st.obase.of_base(j, i);
    }
    model::GaussSmooth(kNl, st.work.ol_obs.data(), mix.data(), 30.0f, 100.0f, 21, kNl,
                       st.work.ol_obs.data(), st.work.of_obs.data(), st.scratch.gauss, msg);
    if (spike) st.work.of_obs(kOutlier) += 1.0f;  // 100 sigma
    for (int i = 1; i <= kNl; ++i) {
      st.obs.wei_obs(i) = 100.0f;
      st.work.f_mask(i) = 1.0f;
    }
    st.calcmass.fobs_norm = 1;
    r.NOl_eff = r.Nl_eff = kNl;
  }

  void run() {
    out.str("");
    run::Progress progress = run::Progress::off();
    run::fit_schedule(st, rng, h, msg, progress);
  }
  bool said(const std::string& line) const {
    return out.str().find(line + "\n") != std::string::npos;
  }
  // Whether a stage's fit call was made: its marks are 0 until taken.
  static bool ran(const core::StageMarks& m) { return m.start.wall != 0 && m.end.wall != 0; }
};

// N_base * frac_N_base_min to the nearest integer, halves away from zero,
// and at least 3.
TEST(ReducedBaseMinimum, RoundedAndAtLeastThree) {
  struct Case {
    int N_base;
    float frac;
    int expected;
  };
  const Case cases[] = {{30, 0.05f, 3}, {70, 0.05f, 4}, {45, 0.1f, 5},
                        {100, 0.1f, 10}, {300, 0.0f, 3}, {3, 1.0f, 3}};
  for (const Case& c : cases) {
    EXPECT_EQ(run::reduced_base_minimum(c.N_base, c.frac), c.expected) << c.N_base << " " << c.frac;
  }
}

// The stages after the first fits follow the clipping and the burn-in test;
// a stage that does not run takes no time marks, and without the reduced-base
// refit the results report the full base and unchanged kinematics.
TEST(FitSchedule, StagesThatRun) {
  struct Case {
    const char* name;
    std::map<int, std::string> records;
    bool spike;
    bool rf, bi, ex0;
  };
  const std::string noclip = "NOCLIP [clip_method_option]";
  const Case cases[] = {
      // Temp_fin 1, hard test, R_fin = R_BurnIn = 1.2.
      {"no clip, burn-in over", {{27, noclip}}, false, false, false, false},
      {"R_BurnIn below R_fin", {{27, noclip}, {82, "1.1 [R_BurnIn]"}}, false, false, true, false},
      {"soft test", {{27, noclip}, {72, "0 [GR_method]"}}, false, false, true, false},
      {"clipped spike", {{28, "10.0 [sig_clip_threshold]"}}, true, true, false, false},
      {"reduced base", {{27, noclip}, {98, "1 [N_loops_EX0s]"}}, false, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<int, std::string> records = c.records;
    if (!c.ex0) records.emplace(98, "0 [N_loops_EX0s]");
    PreparedRun p(records, "FIT", c.spike);
    p.run();
    const core::Run& r = p.st.run;

    EXPECT_EQ(PreparedRun::ran(r.times.FF), true);
    EXPECT_EQ(PreparedRun::ran(r.times.RF), c.rf);
    EXPECT_EQ(PreparedRun::ran(r.times.BI), c.bi);
    EXPECT_EQ(PreparedRun::ran(r.times.EX0), c.ex0);
    EXPECT_EQ(p.said("* STARTING RE-FIT AFTER CLIPING ..."), c.rf);
    EXPECT_EQ(p.said("* STARTING FINAL BURN-IN LOOP..."), c.bi);
    EXPECT_EQ(p.said("* No T = 1 & Hard-GR-test refit needed. Burn-in is already over!"), !c.bi);
    EXPECT_EQ(p.said("* STARTING EX0s FITS ..."), c.ex0);
    if (!c.bi) {
      EXPECT_EQ(r.IsBurnInOver, 1);
    }
    if (!c.rf) {
      EXPECT_TRUE(p.said("* CLIP>  Cliped     0 points with > 3.0 sigma residuals with method = "
                         "NOCLIP.  No re-fitting needed!"));
      EXPECT_EQ(r.Nl_eff, kNl);
    } else {
      // A threshold of 10 does not fit F3.1.
      EXPECT_TRUE(p.said("* Cliped     1 points with > *** sigma residuals with method = NSIGMA"));
      EXPECT_TRUE(p.said("* Temp    = 1.00E+00 ==> 1.00E+00"));
      EXPECT_EQ(r.Nl_eff, kNl - 1);
      EXPECT_EQ(p.st.work.f_mask(kOutlier), -1.0f);
      EXPECT_EQ(p.st.obs.wei_obs(kOutlier), 0.0f);
    }
    if (c.bi) {
      // The burn-in's threshold and method (GR_method_BurnIn is 1).
      const char* R = c.records.count(82) ? "1.10E+00" : "1.20E+00";
      EXPECT_TRUE(p.said(std::string("* GR-R    = ") + R + " ==> " + R +
                         "  Method =  1  (0/1=Soft/Hard)"));
    }
    if (!c.ex0) {
      EXPECT_EQ(r.NEX0s_base, kN_base);
      EXPECT_EQ(r.v0_before_EX0s, r.v0);
      EXPECT_EQ(r.vd_before_EX0s, r.vd);
      for (int k = 1; k <= kN_base + 3; ++k)
        EXPECT_EQ(r.ex0s_chains.Gpar_min(k), r.chains.Gpar_min(k)) << k;
    }
    EXPECT_NE(r.times.end.wall, 0);
    EXPECT_NE(testing::read_file(p.dir / "run1.out").find("## Synthetic spectrum"),
              std::string::npos);
  }
}

// With i_verbose 0 (and silent fits) the run writes its results file but no
// banner and no summary (the engine's own warnings may still appear).
TEST(FitSchedule, QuietRunWritesNoBannerAndNoSummary) {
  PreparedRun p(
      {{27, "NOCLIP [clip_method_option]"}, {37, "0 [i_verbose]"}, {98, "0 [N_loops_EX0s]"}});
  p.run();
  EXPECT_EQ(p.out.str().find("* STARTING FIRST FITS"), std::string::npos) << p.out.str();
  EXPECT_EQ(p.out.str().find("**> RESULTS for"), std::string::npos) << p.out.str();
  EXPECT_NE(testing::read_file(p.dir / "run1.out").find("## Synthetic spectrum"),
            std::string::npos);
}

// The single-component fits score each component smoothed to the final
// kinematics ("FIT": from the unsmoothed base the fits leave; "FXK": the base
// as smoothed once, not smoothed again), at its own extinction and scale.
void expect_single_component_fits(PreparedRun& p, bool smooth) {
  core::State& st = p.st;
  float* f_ssp = st.ssp_chi2_stuff.f_ssp.data();
  for (int j = 1; j <= kN_base; ++j) {
    SCOPED_TRACE(j);
    const float* comp = st.base.f_base.row(j);
    if (smooth) {
      model::GaussSmooth(kNl, st.obs.l_obs.data(), comp, st.run.v0, st.run.vd, st.n_gauss, kNl,
                         st.obs.l_obs.data(), f_ssp, st.scratch.gauss, p.msg);
    } else {
      for (int i = 0; i < kNl; ++i) f_ssp[i] = comp[i];
    }
    const float AV = st.run.SSP_AV(j);
    EXPECT_GE(AV, st.run.cfg.AV_low);
    EXPECT_LE(AV, st.run.cfg.AV_upp);
    EXPECT_EQ(model::f_ssp_chi2_av(st, AV), st.run.SSP_chi2(j));
    EXPECT_EQ(st.ssp_chi2_stuff.x_ssp, st.run.SSP_x(j));
  }
}

TEST(FitSchedule, SingleComponentFitsOfAFitRun) {
  PreparedRun p({{27, "NOCLIP [clip_method_option]"}, {98, "0 [N_loops_EX0s]"}});
  p.run();
  // The base is unsmoothed after the fits.
  for (int i = 1; i <= kNl; ++i) ASSERT_EQ(p.st.base.f_base(2, i), p.st.obase.of_base(2, i)) << i;
  expect_single_component_fits(p, true);
}

// "FXK": the base is smoothed once to the run record's kinematics before the
// set-up and both copies hold it; no fit changes v0 or vd. Start values
// outside the configured box only warn.
TEST(FitSchedule, FixedKinematics) {
  PreparedRun p({{27, "NOCLIP [clip_method_option]"}}, "FXK", false, 600.0f, 100.0f);
  std::vector<float> smoothed(kNl);
  model::GaussSmooth(kNl, p.st.work.ol_obs.data(), p.st.obase.of_base.row(1), 600.0f, 100.0f,
                     p.st.n_gauss, kNl, p.st.work.ol_obs.data(), smoothed.data(), p.st.scratch.gauss,
                     p.msg);
  p.run();
  const core::Run& r = p.st.run;
  EXPECT_TRUE(p.said("[MAIN] FXK-fit: Smoothing base to v0 =   600.000  & vd =   100.000 km/s... "
                     "once and for all!"));
  EXPECT_TRUE(p.said("[MAIN] FXK-fit: ... done!"));
  EXPECT_TRUE(p.said(" [MAIN] Your initial v0/vd values exceed the_low -> _upp  values in the "
                     "config file!! "));
  EXPECT_TRUE(p.said("        I hope you know what you are doing!"));
  EXPECT_EQ(p.st.fxk_fits, 1);
  EXPECT_EQ(r.IsKinFixed, 1);
  EXPECT_EQ(r.v0, 600.0f);
  EXPECT_EQ(r.vd, 100.0f);
  EXPECT_EQ(r.v0_before_EX0s, 600.0f);
  for (int i = 1; i <= kNl; ++i) {
    ASSERT_EQ(p.st.obase.of_base(1, i), smoothed[static_cast<std::size_t>(i - 1)]) << i;
    ASSERT_EQ(p.st.base.f_base(1, i), smoothed[static_cast<std::size_t>(i - 1)]) << i;
  }
  expect_single_component_fits(p, false);
}

}  // namespace
}  // namespace korvandel
