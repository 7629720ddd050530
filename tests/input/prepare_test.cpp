#include "input/prepare.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "input/base.hpp"
#include "input/input_fixtures.hpp"
#include "input/masks.hpp"
#include "input/obs_spectrum.hpp"
#include "spectral/stats.hpp"

using namespace korvandel;
using korvandel::testing::Captured;
using korvandel::testing::fresh_state;
using korvandel::testing::TempDir;

namespace {

// A run read into the state by hand: an observed spectrum on 3700 .. 5100 A
// at 1 A (flux 10 + 0.01 (l - 3700), error 0.5, flag 0), two components on
// 3600 .. 5200 A, no mask; fitting range 3800 .. 5000 A at 1 A with a cushion
// of 50.5 A, l_norm 4020 A in the window 4000 .. 4040 A.
struct PrepRun {
  TempDir dir;
  core::State& st = fresh_state();
  core::GridHeader h;
  std::string out;
  bool ok = false;

  PrepRun() {
    h.l_ini = 3800;
    h.l_fin = 5000;
    h.dl = 1;
    h.llow_SN = 4500;
    h.lupp_SN = 4600;
    h.run_mode = "FIT";
    h.mask_dir = dir.dir_field();
    h.fscale_chi2 = 1;
    core::Config& cfg = st.run.cfg;
    cfg.l_norm = 4020;
    cfg.llow_norm = 4000;
    cfg.lupp_norm = 4040;
    cfg.dl_cushion = 50.5f;
    cfg.fobs_threshold = 0;
    cfg.YAV_low = 0;
    cfg.YAV_upp = 2;
    core::RunRecord& rec = st.run.rec;
    rec.arq_obs = core::fixed("gal.txt", core::kNameLen);
    rec.arq_masks = core::fixed("masks.txt", core::kNameLen);
    rec.arq_out = core::fixed(dir.file("gal.out"), core::kNameLen);
    rec.red_law_option = "CCM";
    rec.v0_ini = 0;
    rec.vd_ini = 150;
    core::Work& w = st.work;
    st.run.NOl_obs = 1401;
    for (int i = 1; i <= 1401; ++i) {
      w.ol_obs(i) = 3700.0f + static_cast<float>(i - 1);
      w.of_obs(i) = 10.0f + 0.01f * static_cast<float>(i - 1);
      w.oerr_obs(i) = 0.5f;
      w.oflag_obs(i) = 0;
    }
    st.run.Nl_base = 1601;
    st.base.N_base = 2;
    for (int i = 1; i <= 1601; ++i) {
      w.ol_base(i) = 3600.0f + static_cast<float>(i - 1);
      st.obase.of_base(1, i) = 2.0f;
      st.obase.of_base(2, i) = w.ol_base(i) / 1000.0f;
    }
    st.yav_stuff.iYAV_flag(1) = 1;
  }
  void add_mask(float lo, float hi, float weight) {
    const int m = ++st.run.N_masks;
    st.work.llow_mask(m) = lo;
    st.work.lupp_mask(m) = hi;
    st.work.mask_weight(m) = weight;
  }
  // The observed point at wavelength l (before preparation).
  int obs_index(float l) const { return static_cast<int>(l - 3700.0f) + 1; }
  // The grid point at wavelength l (after preparation).
  int at(float l) const { return static_cast<int>((l - st.work.l_syn(1)) / h.dl) + 1; }
  void prepare() {
    korvandel::testing::capturing(out,
                                  [&](core::Writer& msg) { ok = input::prepare_run(st, h, msg); });
  }
};

}  // namespace

TEST(PrepareRun, FittingGridWithItsCushion) {
  PrepRun p;
  p.prepare();
  ASSERT_TRUE(p.ok);
  const core::Run& r = p.st.run;
  const core::Work& w = p.st.work;
  EXPECT_EQ(r.N_cushion, 50);
  EXPECT_EQ(r.l_syn_ini, 3750.0f);
  EXPECT_EQ(r.l_syn_fin, 5050.0f);
  ASSERT_EQ(r.Nl_syn, 1301);
  EXPECT_EQ(r.NOl_obs, 1301);
  EXPECT_EQ(w.l_syn(1301), 5050.0f);
  EXPECT_EQ(w.ol_obs(1), 3750.0f);
  int cushion = 0;
  for (int i = 1; i <= 1301; ++i) {
    const bool out_of_range = w.l_syn(i) < 3800.0f || w.l_syn(i) > 5000.0f;
    if (out_of_range) {
      ++cushion;
      EXPECT_EQ(w.oflag_obs(i), 99.0f);
      EXPECT_EQ(w.f_mask(i), -2.0f);
      EXPECT_EQ(p.st.obs.wei_obs(i), 0.0f);
      EXPECT_EQ(w.err_obs(i), -99.0f);
    } else {
      EXPECT_EQ(w.f_mask(i), 1.0f);
    }
  }
  EXPECT_EQ(cushion, 100);
  EXPECT_EQ(r.NOl_eff, 1201);
  EXPECT_EQ(r.Nl_eff, 1201);
  // The median flux of the window, in input units (the flux at 4020 A), and
  // the observed spectrum and errors in its units.
  const float fobs_norm = 10.0f + 0.01f * 320.0f;
  EXPECT_EQ(p.st.calcmass.fobs_norm, fobs_norm);
  EXPECT_EQ(w.of_obs(p.at(4020)), 1.0f);
  EXPECT_EQ(w.oerr_obs(p.at(4500)), 0.5f / fobs_norm);
  // Every component is 1 at l_norm, and keeps its flux there as fbase_norm.
  EXPECT_EQ(p.st.calcmass.fbase_norm(1), 2.0f);
  EXPECT_FLOAT_EQ(p.st.calcmass.fbase_norm(2), 4.02f);
  for (int j = 1; j <= 2; ++j) EXPECT_FLOAT_EQ(p.st.obase.of_base(j, p.at(4020)), 1.0f);
  EXPECT_FLOAT_EQ(p.st.obase.of_base(2, p.at(5000)), 5000.0f / 4020.0f);
  EXPECT_EQ(p.st.yav_stuff.N_YAV_components, 1);
  EXPECT_EQ(p.out, "");  // i_verbose 0, base covering the grid

  // The hand-over copies the grid, the fluxes and the base into the shared
  // records.
  input::fill_obs_and_base(p.st);
  EXPECT_EQ(p.st.obs.Nl_obs, 1301);
  EXPECT_EQ(p.st.obs.l_obs(1301), 5050.0f);
  EXPECT_EQ(p.st.obs.f_obs(p.at(4020)), 1.0f);
  EXPECT_EQ(p.st.base.f_base(2, 7), p.st.obase.of_base(2, 7));
}

TEST(PrepareRun, TheCushionIsAWholeNumberOfSteps) {
  PrepRun p;
  p.h.dl = 2;
  p.st.run.cfg.dl_cushion = 5;
  p.prepare();
  EXPECT_EQ(p.st.run.N_cushion, 2);
  EXPECT_EQ(p.st.run.l_syn_ini, 3796.0f);
  EXPECT_EQ(p.st.run.l_syn_fin, 5004.0f);
  EXPECT_EQ(p.st.run.Nl_syn, 605);
}

TEST(PrepareRun, MaskValuesFlagsAndWeights) {
  PrepRun p;
  p.add_mask(4100, 4110, 0);    // removed ...
  p.add_mask(4105, 4120, 2);    // ... except where this later mask overlaps
  p.add_mask(4200, 4190, 0);    // llow > lupp: matches nothing
  p.add_mask(4300, 4300, 0.5f);
  p.add_mask(4400, 4401, -1);   // a negative weight removes like 0
  core::Work& w = p.st.work;
  w.oflag_obs(p.obs_index(4500)) = 1.0f;  // flag 1 is still good
  w.oflag_obs(p.obs_index(4501)) = 2.0f;
  w.oerr_obs(p.obs_index(4502)) = 0.0f;   // no positive error: flag 99
  w.of_obs(p.obs_index(4503)) = -1.0f;    // not above fobs_threshold
  p.prepare();
  const float err = 0.5f / p.st.calcmass.fobs_norm;
  struct Case {
    float l, mask, flag, err;
  };
  const Case cases[] = {
      {4099, 1, 0, err},       {4100, 0, 0, -99},       {4104, 0, 0, -99},
      {4105, 2, 0, err / 2},   {4110, 2, 0, err / 2},   {4120, 2, 0, err / 2},
      {4195, 1, 0, err},       {4300, 0.5f, 0, err * 2}, {4400, -1, 0, -99},
      {4401, -1, 0, -99},      {4500, 1, 1, err},       {4501, -2, 2, -99},
      {4502, -2, 99, -99},     {4503, 1, 0, -99},
  };
  for (const Case& k : cases) {
    const int i = p.at(k.l);
    ASSERT_EQ(w.l_syn(i), k.l);
    EXPECT_EQ(w.f_mask(i), k.mask) << k.l;
    EXPECT_EQ(w.oflag_obs(i), k.flag) << k.l;
    EXPECT_FLOAT_EQ(w.err_obs(i), k.err) << k.l;
    const float wei = k.err > 0 ? 1.0f / w.err_obs(i) : 0.0f;
    EXPECT_EQ(p.st.obs.wei_obs(i), wei) << k.l;
  }
  // 1201 points in range, less 5 + 2 masked to 0 and 3 bad points.
  EXPECT_EQ(p.st.run.NOl_eff, 1201 - 5 - 2 - 3);

  // The same two overlapping masks in the other order: the zero wins.
  PrepRun q;
  q.add_mask(4105, 4120, 2);
  q.add_mask(4100, 4110, 0);
  q.prepare();
  EXPECT_EQ(q.st.work.f_mask(q.at(4107)), 0.0f);
  EXPECT_EQ(q.st.work.f_mask(q.at(4115)), 2.0f);
}

TEST(PrepareRun, ANonPositiveNormalisationFluxEndsTheRun) {
  PrepRun p;
  p.st.run.cfg.llow_norm = p.st.run.cfg.lupp_norm = 4020;  // one point: median 0
  p.prepare();
  EXPECT_FALSE(p.ok);
  const std::string name = core::fixed("gal.txt", core::kNameLen);
  EXPECT_EQ(p.out, "## ATT: fobs_norm =    0.000E+00\n## arq_obs = " + name +
                       "\n## Run aborted & silly file produced :(\n");
  EXPECT_EQ(p.st.calcmass.fobs_norm, 0.0f);
  // The placeholder file the run then leaves (written by its caller).
  std::ostringstream file;
  core::Writer w(file);
  input::write_aborted_run(w, p.st.calcmass.fobs_norm, p.st.run.rec.arq_obs, true);
  EXPECT_EQ(file.str(),
            "## ATT: fobs_norm =    0.000E+00\n## arq_obs = " + name + "\n## Run aborted:(\n");

  PrepRun q;  // negative fluxes
  for (int i = 1; i <= 1401; ++i) q.st.work.of_obs(i) = -3.0f;
  q.prepare();
  EXPECT_FALSE(q.ok);
  EXPECT_EQ(q.out.substr(0, 33), "## ATT: fobs_norm =   -3.000E+00\n");
}

TEST(PrepareRun, WeightCensoring) {
  // Ten points with a hundred times the weight of the others.
  auto run = [](float threshold, int n_usable) {
    auto p = std::make_unique<PrepRun>();
    p->st.run.cfg.wei_nsig_threshold = threshold;
    for (int k = 0; k < 10; ++k) p->st.work.oerr_obs(p->obs_index(4200.0f + 10.0f * k)) = 0.005f;
    if (n_usable < 1201) {
      // Mask everything but the first n_usable points of the range.
      p->add_mask(3800.0f + static_cast<float>(n_usable), 5000, 0);
    }
    p->prepare();
    return p;
  };
  {
    const auto p = run(0, 1201);
    EXPECT_EQ(p->st.run.n_censored_weights, 0);
    EXPECT_EQ(p->st.run.wei_limit, 0.0f);
    EXPECT_FLOAT_EQ(p->st.obs.wei_obs(p->at(4200)), 200.0f * p->st.calcmass.fobs_norm);
  }
  {
    const auto p = run(3, 1201);
    // Mean and standard deviation of the positive weights, in double.
    double s = 0, s2 = 0;
    int n = 0;
    const core::State& st = p->st;
    const float big = 200.0f * st.calcmass.fobs_norm, small = 2.0f * st.calcmass.fobs_norm;
    for (int k = 0; k < 1201; ++k) {
      const double x = k < 10 ? big : small;
      s += x;
      s2 += x * x;
      ++n;
    }
    const double mean = s / n, sd = std::sqrt((s2 - s * s / n) / (n - 1));
    EXPECT_NEAR(st.run.wei_limit, sd * 3 + mean, 1e-3 * mean);
    EXPECT_EQ(st.run.n_censored_weights, 10);
    EXPECT_EQ(st.obs.wei_obs(p->at(4230)), st.run.wei_limit);
    EXPECT_FLOAT_EQ(st.obs.wei_obs(p->at(4231)), small);
  }
  {
    // One positive weight: its scatter has no value, nothing is censored.
    const auto p = run(3, 1);
    EXPECT_EQ(p->st.run.NOl_eff, 1);
    EXPECT_EQ(p->st.run.n_censored_weights, 0);
    EXPECT_EQ(p->st.run.wei_limit, 0.0f);
  }
}

TEST(PrepareRun, SignalToNoise) {
  PrepRun p;
  p.prepare();
  // Over the usable points of 4500 .. 4600 A: mean and standard deviation of
  // the normalised fluxes and mean of the normalised errors, in double.
  const double fn = p.st.calcmass.fobs_norm;
  double s = 0, s2 = 0;
  for (int k = 0; k <= 100; ++k) {
    const double f = static_cast<double>(10.0f + 0.01f * static_cast<float>(800 + k)) / fn;
    s += f;
    s2 += f * f;
  }
  const double mean = s / 101, sd = std::sqrt((s2 - s * s / 101) / 100), err = 0.5 / fn;
  EXPECT_NEAR(p.st.run.SN_SNwindow, mean / sd, 1e-4 * mean / sd);
  EXPECT_NEAR(p.st.run.SN_normwindow, 1 / sd, 1e-4 / sd);
  EXPECT_NEAR(p.st.run.SNerr_SNwindow, mean / err, 1e-5 * mean / err);
  EXPECT_NEAR(p.st.run.SNerr_normwindow, 1 / err, 1e-5 / err);
  EXPECT_EQ(p.h.llow_SN, 4500.0f);
}

TEST(PrepareRun, AnSNWindowWithoutUsablePointsBecomesTheWholeGridForGood) {
  PrepRun p;
  p.add_mask(4400, 4700, 0);
  p.prepare();
  EXPECT_EQ(p.h.llow_SN, 3750.0f);
  EXPECT_EQ(p.h.lupp_SN, 5050.0f);
  EXPECT_TRUE(std::isfinite(p.st.run.SN_SNwindow));
  EXPECT_GT(p.st.run.SN_SNwindow, 0.0f);
}

TEST(PrepareRun, PowerLawComponent) {
  PrepRun p;
  p.st.run.cfg.i_FitPowerLaw = 2;
  p.st.run.cfg.alpha_PowerLaw = -1.5f;
  p.st.run.cfg.i_verbose = 1;
  p.prepare();
  const core::State& st = p.st;
  ASSERT_EQ(st.base.N_base, 3);
  EXPECT_EQ(st.run.component_j[2], "PowerLaw       ");
  EXPECT_EQ(st.yav_stuff.iYAV_flag(3), 1);
  EXPECT_EQ(st.yav_stuff.N_YAV_components, 2);
  EXPECT_EQ(st.age_and_met.age_j(3), 0.0f);
  EXPECT_EQ(st.run.Mstars(3), 0.0f);
  EXPECT_EQ(st.calcmass.fbase_norm(3), 1.0f);
  for (float l : {3750.0f, 4020.0f, 5050.0f}) {
    EXPECT_FLOAT_EQ(st.obase.of_base(3, p.at(l)), static_cast<float>(std::pow(l / 4020.0, -1.5)));
  }
  EXPECT_NE(p.out.find("    Added Power-Law with index -1.5000 to base, and with YAV =  1\n"),
            std::string::npos);
  EXPECT_NE(p.out.find("    Number of components with different extinction =   2  ( 0.00 < YAV "
                       "<  2.00)\n"),
            std::string::npos);

  PrepRun q;  // 1: without the extra extinction
  q.st.run.cfg.i_FitPowerLaw = 1;
  q.prepare();
  EXPECT_EQ(q.st.yav_stuff.iYAV_flag(3), 0);
  EXPECT_EQ(q.st.yav_stuff.N_YAV_components, 1);
}

TEST(PrepareRun, ReportLines) {
  for (const char* mode : {"FIT", "FXK", "PDF"}) {
    PrepRun p;
    p.h.run_mode = mode;
    p.st.run.cfg.i_verbose = 1;
    p.st.run.N_masks = 0;
    p.prepare();
    const std::string name = core::fixed("gal.txt", core::kNameLen);
    const std::string& arq_out = p.st.run.rec.arq_out;
    const std::string what =
        std::string(mode) == "PDF"
            ? "    We are going to SAMPLE THE PDF for this galaxy\n"
            : std::string(mode) == "FIT"
                  ? "    We are going to FIT the spectrum of this galaxy\n"
                  : "    We are going to FIT the spectrum of this galaxy with FIXED KINEMATICAL "
                    "PARAMETERS!\n";
    const core::Run& r = p.st.run;
    const std::string expected =
        "**> Read masks file: " + core::fixed("masks.txt", 45) + " N_masks =   0\n" +
        "    from dir = " + std::string(core::rtrim(p.dir.dir_field())) + "\n" +
        "**> Modeling " + name.substr(0, 30) + " ==> " + arq_out + "\n" +
        "    Sampling: 3800.0 ==> 5000.0  with dl =   1.0 Angs  & fscale_chi2 = 1.000E+00\n" +
        "    dl_cushion (A) =   50.5\n" + "    Extinction Law = CCM\n" +
        "    Initial kinematical parameters: v0 =    0.0 & vd =  150.0 km/s\n" + what +
        "    Number of components with different extinction =   1  ( 0.00 < YAV <  2.00)\n" +
        "    S/N     = " + core::format_F(r.SN_SNwindow, 8, 3) + "  " +
        core::format_F(r.SN_normwindow, 8, 3) + "     in S/N & norm. windows\n" +
        "    S/N_err = " + core::format_F(r.SNerr_SNwindow, 8, 3) + "  " +
        core::format_F(r.SNerr_normwindow, 8, 3) + "     in S/N & norm. windows\n";
    EXPECT_EQ(p.out, expected) << mode;
  }
}

TEST(PrepareRun, BaseLimitsWarning) {
  PrepRun p;
  p.st.run.Nl_base = 1201;  // the base now covers 3800 .. 5000 A only
  for (int i = 1; i <= 1201; ++i) p.st.work.ol_base(i) = 3800.0f + static_cast<float>(i - 1);
  p.prepare();
  const std::string at(80, '@');
  EXPECT_EQ(p.out,
            std::string(28, '@') + "> BASE LIMITS WARNING <" + std::string(29, '@') + "\n" +
                "@ Your base goes from lambda =    3800.0 to    5000.0 Angs \n"
                "@ but the fit will run from       3750.0 to    5050.0 Angs \n"
                "@ (including a +/- 50.5 Angs cushion for the kinematical filter)\n"
                "@ KORVANDEL will flag-out lambdas outside the    3850.5 to    4949.5 Angs "
                "range!\n" +
                at + "\n");
  // The points within a cushion of the base's ends get no weight.
  EXPECT_EQ(p.st.work.f_mask(p.at(3850)), 0.0f);
  EXPECT_EQ(p.st.work.f_mask(p.at(3851)), 1.0f);
  EXPECT_EQ(p.st.work.f_mask(p.at(4949)), 1.0f);
  EXPECT_EQ(p.st.work.f_mask(p.at(4950)), 0.0f);
}

TEST(PrepareRun, StopsOnAGridTooLongOrABaseWithoutFluxAtLnorm) {
  {
    PrepRun p;
    p.h.l_ini = 1000;
    p.h.l_fin = 20000;
    EXPECT_THROW(p.prepare(), core::Stop);
    EXPECT_EQ(p.out, " [MAIN] OOPS! Nl_syn > Nl_max:  19101 14000\n");
  }
  {
    PrepRun p;
    for (int i = 1; i <= 1601; ++i) p.st.obase.of_base(2, i) = 0;
    EXPECT_THROW(p.prepare(), core::Stop);
    EXPECT_EQ(p.out,
              " [MAIN] OOPS! Base component has no flux at l_norm:  2 4020\n"
              " [MAIN] Run aborted!\n");
  }
  {
    PrepRun p;  // l_norm outside the fitting grid
    p.st.run.cfg.l_norm = 6000;
    EXPECT_THROW(p.prepare(), core::Stop);
    EXPECT_EQ(p.out.substr(0, 48), "[calc_Fnorm] Spectrum does NOT contain l_norm = ");
  }
}

// The MILES base and the SDSS spectrum of NGC 3522, prepared over 3800 to
// 7000 A at 1 A.
TEST(PrepareRun, RealBaseAndGalaxy) {
  const std::filesystem::path data = KORVANDEL_SHARED_DATA;
  if (!std::filesystem::exists(data / "miles" / "base_miles156.txt")) {
    GTEST_SKIP() << "no shared data";
  }
  core::State& st = fresh_state();
  core::GridHeader h;
  h.base_dir = core::fixed((data / "miles" / "ssp").string() + "/", core::kNameLen);
  h.obs_dir = core::fixed((data / "galaxies").string() + "/", core::kNameLen);
  h.mask_dir = h.obs_dir;
  h.IsErrSpecAvailable = 1;
  h.IsFlagSpecAvailable = 1;
  h.l_ini = 3800;
  h.l_fin = 7000;
  h.dl = 1;
  h.llow_SN = 4730;
  h.lupp_SN = 4780;
  h.run_mode = "FIT";
  core::Config& cfg = st.run.cfg;
  cfg.l_norm = 4020;
  cfg.llow_norm = 4010;
  cfg.lupp_norm = 4060;
  cfg.dl_cushion = 30;
  cfg.fobs_threshold = -1000;
  st.run.rec.arq_obs = core::fixed("ngc3522_sdss.txt", core::kNameLen);
  st.run.rec.arq_base = core::fixed((data / "miles" / "base_miles156.txt").string(), core::kNameLen);
  st.run.rec.arq_masks = core::fixed("mask_emission_lines.txt", core::kNameLen);
  TempDir dir;
  st.run.rec.arq_out = core::fixed(dir.file("ngc3522.out"), core::kNameLen);

  Captured c;
  input::read_observed_spectrum(st, h, c.msg);
  ASSERT_EQ(st.run.NOl_obs, 3847);
  // The flags and the input fluxes of the normalisation window, before
  // resampling.
  std::vector<float> l_flagged;
  for (int i = 1; i <= st.run.NOl_obs; ++i) {
    if (st.work.oflag_obs(i) == 2) l_flagged.push_back(st.work.ol_obs(i));
  }
  EXPECT_EQ(l_flagged.size(), 34u);
  input::read_base(st, h, c.msg);
  ASSERT_EQ(st.base.N_base, 156);
  input::read_masks(st, h, c.msg);
  EXPECT_EQ(st.run.N_masks, 13);
  ASSERT_TRUE(input::prepare_run(st, h, c.msg));
  EXPECT_EQ(c.text(), "");

  const core::Work& w = st.work;
  const int N = st.run.NOl_obs;
  ASSERT_EQ(N, 3261);
  // Every component is 1 at l_norm (4020 A is a grid point).
  const int i_norm = 4020 - 3770 + 1;
  ASSERT_EQ(w.ol_obs(i_norm), 4020.0f);
  for (int j = 1; j <= 156; ++j) EXPECT_FLOAT_EQ(st.obase.of_base(j, i_norm), 1.0f) << j;
  // fobs_norm is the median of the resampled flux in the window, input units:
  // the normalised fluxes of the window have the median 1.
  std::vector<float> in_window;
  for (int i = 1; i <= N; ++i) {
    if (w.ol_obs(i) >= 4010.0f && w.ol_obs(i) <= 4060.0f) in_window.push_back(w.of_obs(i));
  }
  ASSERT_EQ(in_window.size(), 51u);
  std::sort(in_window.begin(), in_window.end());
  EXPECT_FLOAT_EQ(in_window[25], 1.0f);
  EXPECT_GT(st.calcmass.fobs_norm, 50.0f);  // SDSS units of 1E-17 erg/s/cm2/A
  EXPECT_LT(st.calcmass.fobs_norm, 500.0f);
  // No weight on the grid points next to an input pixel flagged 2 (their
  // resampled flag exceeds 1) or inside an emission-line mask.
  for (float lf : l_flagged) {
    for (int i = 1; i <= N; ++i) {
      if (std::fabs(w.ol_obs(i) - lf) < 0.3f) {
        EXPECT_EQ(st.obs.wei_obs(i), 0.0f) << lf;
      }
    }
  }
  for (int m = 1; m <= st.run.N_masks; ++m) {
    for (int i = 1; i <= N; ++i) {
      if (w.ol_obs(i) >= w.llow_mask(m) && w.ol_obs(i) <= w.lupp_mask(m)) {
        EXPECT_EQ(st.obs.wei_obs(i), 0.0f);
      }
    }
  }
  EXPECT_GT(st.run.NOl_eff, 2500);
  EXPECT_GT(st.run.SN_SNwindow, 20.0f);
}
