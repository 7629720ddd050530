// The results file and its standard-output summary, on a small prepared run.
#include "output/results_file.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/state_fixture.hpp"

namespace korvandel {
namespace {

using core::fixed;

// A prepared "FIT" run after all its fits: three components and the power law
// (i_FitPowerLaw 1), a 15-point grid 3998..4012 A of which 2 + 2 are cushion
// points, f_base = 1 everywhere and red_factor(i) = 0.02 (i - 8), so that the
// model at point i is sum_j x_j 10^(AV_j red_factor(i)); fxk_fits = 1 (the
// base carries the kinematics). Of the 11 points in the range, point 5 is
// clipped (f_mask -1), 9 flagged (-2), 11 masked (0); the 8 others have
// weight 12.5 and f_obs(i) = 1 + 0.013 (i - 8).
struct PreparedRun {
  core::State& st = testing::test_state();
  core::GridHeader h;
  std::ostringstream out;
  core::Writer msg{out};

  explicit PreparedRun(int N_chains = 3) {
    st.reset_for_run(1.0f);
    core::Run& r = st.run;
    r.rec.arq_obs = fixed("obs/spec1.txt", 100);
    r.rec.arq_base = fixed("base/list.txt", 100);
    r.rec.arq_masks = fixed("masks.txt", 100);
    r.rec.arq_config = fixed("conf.cfg", 100);
    r.rec.arq_out = fixed("spec1.out", 100);
    r.rec.red_law_option = "CCM";
    h.l_ini = 4000;
    h.l_fin = 4010;
    h.dl = 1;
    h.llow_SN = 4001;
    h.lupp_SN = 4009;

    core::Config& c = r.cfg;
    c.alpha_PowerLaw = -0.5f;
    c.dl_cushion = 2;
    c.l_norm = 4005;
    c.llow_norm = 4003;
    c.lupp_norm = 4007;
    c.clip_method_option = "NSIGMA";
    c.N_chains = N_chains;
    c.wei_nsig_threshold = 5;
    c.i_verbose = 1;

    st.base.N_base = 4;
    st.calcmass.i_FitPowerLaw = 1;
    st.calcmass.q_norm = 1.25f;
    st.calcmass.fobs_norm = 10;
    st.yav_stuff.N_YAV_components = 1;
    st.fxk_fits = 1;
    st.rc_av_stuff.i_RC_CRASH_FLAG = 0;
    const float age[4] = {1e8f, 1e9f, 1e10f, 0}, Z[4] = {0.004f, 0.02f, 0.05f, 0};
    // The power law's 3 is replaced by 0 when the file is written.
    const float fbase_norm[4] = {2, 0.5f, 0.25f, 3}, Mstars[4] = {0.8f, 0.6f, 0.5f, 0};
    const float aFe[4] = {0, 0.4f, 0.2f, 0};
    const char* names[4] = {"ssp_a", "ssp_b", "ssp_c", "PowerLaw"};
    for (int j = 1; j <= 4; ++j) {
      st.age_and_met.age_j(j) = age[j - 1];
      st.age_and_met.Z_j(j) = Z[j - 1];
      st.calcmass.fbase_norm(j) = fbase_norm[j - 1];
      r.Mstars(j) = Mstars[j - 1];
      r.aFe_j(j) = aFe[j - 1];
      r.component_j[static_cast<std::size_t>(j - 1)] = fixed(names[j - 1], 15);
      st.yav_stuff.iYAV_flag(j) = j == 3 ? 1 : 0;
      r.SSP_chi2(j) = 10.0f * static_cast<float>(j);
      r.SSP_adev(j) = 0.5f + static_cast<float>(j);
      r.SSP_AV(j) = 0.1f * static_cast<float>(j);
      r.SSP_x(j) = 1.0f - 0.1f * static_cast<float>(j);
    }

    st.obs.Nl_obs = 15;
    for (int i = 1; i <= 15; ++i) {
      st.obs.l_obs(i) = static_cast<float>(3997 + i);
      st.obs.f_obs(i) = 1.0f + 0.013f * static_cast<float>(i - 8);
      st.red_factor(i) = 0.02f * static_cast<float>(i - 8);
      for (int j = 1; j <= 4; ++j) st.base.f_base(j, i) = 1;
      const bool usable = i >= 3 && i <= 13 && i != 5 && i != 9 && i != 11;
      st.obs.wei_obs(i) = usable ? 12.5f : 0.0f;
      st.work.f_mask(i) = i == 5 ? -1.0f : i == 9 ? -2.0f : usable ? 1.0f : 0.0f;
    }

    r.SN_SNwindow = 25.5f;
    r.SN_normwindow = 30.25f;
    r.SNerr_SNwindow = 20.125f;
    r.SNerr_normwindow = 22;
    r.idum_orig = -123456;
    r.NOl_eff = 10;
    r.Nl_eff = 8;
    r.Ntot_cliped = 1;
    r.Nglobal_steps = 123456;
    r.NEX0s_base = 4;
    r.IsBurnInOver = 1;
    r.n_censored_weights = 2;
    r.wei_limit = 25;

    // Best model (after the reduced-base refit), the kinematics before it.
    const float best[7] = {0.5f, 0.25f, 0.125f, 0.125f, 0.2f, 0.4f, 1.0f};
    for (int j = 1; j <= 4; ++j) r.x(j) = best[j - 1];
    r.AV = 0.2f;
    r.YAV = 0.4f;
    r.v0 = -12.5f;
    r.vd = 150.3f;
    r.v0_before_EX0s = -10;
    r.vd_before_EX0s = 140;
    // The refit's best vector is reported; the full-base Gpar_min is not.
    const float ave[7] = {0.4f, 0.3f, 0.2f, 0.1f, 0.3f, 0.2f, 1.0f};
    for (int k = 1; k <= 7; ++k) {
      r.ex0s_chains.Gpar_min(k) = best[k - 1];
      r.chains.Gpar_min(k) = 0.9f;
      r.chains.Gpar_ave(k) = ave[k - 1];
    }
    // Chain 1 at the best model, chain 2 with a negative fraction, chain 3
    // all in component 1; further chains (for the long rows) like chain 3.
    const float chains[3][7] = {{0.5f, 0.25f, 0.125f, 0.125f, 0.2f, 0.4f, 1.0f},
                                {0.35f, -0.05f, 0.35f, 0.35f, 0.0f, 0.0f, 1.0f},
                                {1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 1.0f}};
    for (int ic = 1; ic <= N_chains; ++ic) {
      for (int k = 1; k <= 7; ++k)
        st.run.chains.chainpar(k, ic) = chains[std::min(ic, 3) - 1][k - 1];
    }

    r.times.start = {1000, 1.0f, 0.75f, 0.25f};
    r.times.FF = {{1001, 2.0f, 1.5f, 0.5f}, {1030, 7.0f, 6.0f, 1.0f}};
    r.times.end = {1042, 9.5f, 8.0f, 1.5f};
  }

  // Computes the results, writes the file (returned) and the summary (on
  // `out`), as the fit schedule does at the end of a run.
  std::string write() {
    const output::Results res = output::compute_results(st, msg);
    std::ostringstream file;
    core::Writer w(file);
    output::write_results(st, res, h, w);
    output::write_results_summary(st, res, msg);
    return file.str();
  }
};

// Expected values from the formulas (Python), the model summed in single
// precision as calc_fsyn forms it (the chi2 residuals are small differences of
// numbers near 1, so this shows in the fifth digit), e.g.
//   chi2 = sum over the 8 weighted points of (12.5 (f_syn - f_obs))^2, / 8;
//   L_j = 10^(0.5 AV_j) 10 x_j with AV_j = 0.2, 0.2, 0.6, 0.2, Flux_tot = sum L_j;
//   Mini_j = L_j / (2, 0.5, 0.25), Mcor_j = Mini_j (0.8, 0.6, 0.5), none for
//   the power law. Chain 2's Mcor_2 is negative: asterisks in E10.4.
const char* const kExpectedFile = R"(###################################################################
## OUTPUT of KorvandelChains_v04
###################################################################

## Some input info
obs/spec1.txt                            [arq_obs]
base/list.txt                            [arq_base]
masks.txt                                [arq_masks]
conf.cfg                                 [arq_config]
    4                                    [N_base]
    1                                    [N_YAV_components = # of components with extra extinction!]
    1                                    [i_FitPowerLaw (1/0 = Yes/No)]
-0.50                                    [alpha_PowerLaw]
CCM                                      [red_law_option]
 1.250000                                [q_norm = A(l_norm)/A(V)]

## (Re)Sampling Parameters
 4000.00                                 [l_ini (A)]
 4010.00                                 [l_fin (A)]
    1.00                                 [dl    (A)]     (OBS: dl_cushion =     2.00 A)

## Normalization info
 4005.00                                 [l_norm (A) - for base]
 4003.00                                 [llow_norm (A) - window for f_obs]
 4007.00                                 [lupp_norm (A) - window for f_obs]
1.000000E+01                             [fobs_norm (in input units)]

## S/N
 4001.00                                 [llow_SN (A) - window for S/N]
 4009.00                                 [lupp_SN (A) - window for S/N]
  25.500                                 [S/N in S/N window]
  30.250                                 [S/N in norm. window]
  20.125                                 [S/N_err in S/N window]
  22.000                                 [S/N_err in norm. window]
  1.0000                                 [fscale_chi2]

## etc...
     -123456                             [idum_orig]
    10                                   [NOl_eff]
     8                                   [Nl_eff]
     1    NSIGMA                         [Ntot_cliped & clip_method]
   123456                                [Nglobal_steps]
   3                                     [N_chains]
   4                                     [NEX0s_base = N_base in EX0s-fits]
 0   0   1        2   5.0   2.500E+01    [Clip-Bug, RC-Crash & Burn-In warning-flags, n_censored_weights, wei_nsig_threshold & wei_limit]
    42      8.500      7.250      1.250  [idt_all, wdt_TotTime, wdt_UsrTime & wdt_SysTime (sec)]

## Synthesis Results - Best model ##

 4.13061E-03                             [chi2/Nl_eff]
     0.43281                             [adev (%)]

   100.00000                             [sum-of-x (%)]
 1.35097E+01                             [Flux_tot (units of input spectrum!)]
 1.94183E+01                             [Mini_tot (???)]
 1.12828E+01                             [Mcor_tot (???)]

 -12.50                                  [v0_min  (km/s)]
 150.30                                  [vd_min  (km/s)]
 0.2000                                  [AV_min  (mag)]
 0.4000                                  [YAV_min (mag)]

# j     x_j(%)      Mini_j(%)     Mcor_j(%)     age_j(yr)     Z_j      (L/M)_j    YAV?  Mstars   component_j        a/Fe...       SSP_chi2r SSP_adev(%)   SSP_AV   SSP_x(%)
  1     50.0000     1.6208E+01    2.2316E+01    1.000000E+08  0.00400  2.000E+00    0   0.8000   ssp_a                 0.0000     1.2500E+00     1.5000   0.1000    90.0000
  2     25.0000     3.2416E+01    3.3474E+01    1.000000E+09  0.02000  5.000E-01    0   0.6000   ssp_b                 0.4000     2.5000E+00     2.5000   0.2000    80.0000
  3     12.5000     5.1376E+01    4.4210E+01    1.000000E+10  0.05000  2.500E-01    1   0.5000   ssp_c                 0.2000     3.7500E+00     3.5000   0.3000    70.0000
  4     12.5000     0.0000E+00    0.0000E+00    0.000000E+00  0.00000  0.000E+00    0   0.0000   PowerLaw              0.0000     5.0000E+00     4.5000   0.4000    60.0000


## Synthesis Results - Average & Chains ##

# j      x_j: min, <> & last-chain-values for 1 ...  3 chains
  1     50.0000     40.0000     50.0000     35.0000    100.0000
  2     25.0000     30.0000     25.0000     -5.0000      0.0000
  3     12.5000     20.0000     12.5000     35.0000      0.0000
  4     12.5000     10.0000     12.5000     35.0000      0.0000

# j      m_j: min, <> & last-chain-values for 1 ...  3 chains
  1  2.2316E+01  1.5632E+01  2.2316E+01  1.7949E+01  1.0000E+02
  2  3.3474E+01  3.5171E+01  3.3474E+01  **********  0.0000E+00
  3  4.4210E+01  4.9197E+01  4.4210E+01  8.9744E+01  0.0000E+00
  4  0.0000E+00  0.0000E+00  0.0000E+00  0.0000E+00  0.0000E+00

# AV, chi2 & Mass for <> & i_chain = 1 ...  3 solutions
AV       0.2000      0.3000      0.2000      0.0000      1.0000
chi2 4.1306E-03  1.3269E-02  4.1306E-03  1.9137E+00  2.0180E+00
Mass 1.1283E+01  1.4458E+01  1.1283E+01  7.8000E+00  1.2649E+01
 -10.00                                  [v0_min (km/s) before EX0s...]
 140.00                                  [vd_min (km/s) before EX0s...]


## Synthetic spectrum (Best Model) ##l_obs f_obs f_syn wei
   11    [Nl_obs]
 4000.00    0.93500   0.94449   12.500
 4001.00    0.94800   0.95527   12.500
 4002.00    0.96100   0.96621   -1.000
 4003.00    0.97400   0.97731   12.500
 4004.00    0.98700   0.98857   12.500
 4005.00    1.00000   1.00000   12.500
 4006.00    1.01300   1.01160   -2.000
 4007.00    1.02600   1.02337   12.500
 4008.00    1.03900   1.03532    0.000
 4009.00    1.05200   1.04745   12.500
 4010.00    1.06500   1.05976   12.500
)";

TEST(ResultsFile, WholeFileOfAPreparedRun) {
  PreparedRun run;
  EXPECT_EQ(run.write(), kExpectedFile);
  // The best model's spectrum is left in f_syn; the power law carries no mass.
  EXPECT_FLOAT_EQ(run.st.work.f_syn(8), 1.0f);
  EXPECT_EQ(run.st.calcmass.fbase_norm(4), 0.0f);
}

// The summary: no re-fit after clipping, no burn-in and no reduced-base refit
// ran, so their marks are 0 and so are their times.
TEST(ResultsFile, SummaryOnStandardOutput) {
  PreparedRun run;
  run.write();
  const std::string name = fixed("spec1.out", 100);
  const std::string expected =
      "\n"
      "**> RESULTS for " + name + "\n"
      "   N_tot chi2/Nl_eff    adev |     v0    vd | sum       A_V  Y_AV |     x_j... [%], j = 1 ...  4\n"
      "  123456 4.1306E-03   0.4328 |  -12.5 150.3 | 100.000  0.20  0.40 |   50.00  25.00  12.50  12.50\n"
      "                                                                      Total chi2 =   3.3045E-02  for Nl_eff =     8 lambdas!\n"
      "\n"
      "*QivTIME>  FF=       29   RF=        0   BI=        0   EX0=        0   ALL=       42   sec - fit = " + name + "\n"
      "*TotTIME>  FF=    5.000   RF=    0.000   BI=    0.000   EX0=    0.000   ALL=    8.500   sec - fit = " + name + "\n"
      "*UsrTIME>  FF=    4.500   RF=    0.000   BI=    0.000   EX0=    0.000   ALL=    7.250   sec - fit = " + name + "\n"
      "*SysTIME>  FF=    0.500   RF=    0.000   BI=    0.000   EX0=    0.000   ALL=    1.250   sec - fit = " + name + "\n"
      "\n";
  EXPECT_EQ(run.out.str(), expected);
}

// Lines of `text` from the one starting with `first` on (`n` lines).
std::vector<std::string> lines_from(const std::string& text, const std::string& first, int n) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  bool found = false;
  while (static_cast<int>(out.size()) < n && std::getline(in, line)) {
    found = found || line.rfind(first, 0) == 0;
    if (found) out.push_back(line);
  }
  return out;
}

// N_base components of equal light 1 / N_base (the last one the power law)
// and N_chains chains at x_j = 1 / N_base, AV 0.5, YAV 0.
void equal_components(PreparedRun& run, int N_base, int N_chains) {
  core::State& st = run.st;
  st.base.N_base = N_base;
  st.yav_stuff.N_YAV_components = 0;
  const float xj = 1.0f / static_cast<float>(N_base);
  for (int j = 1; j <= N_base; ++j) {
    st.run.x(j) = xj;
    st.age_and_met.age_j(j) = 1e9f;
    st.age_and_met.Z_j(j) = 0.02f;
    st.calcmass.fbase_norm(j) = 1;
    st.run.Mstars(j) = 0.5f;
    st.yav_stuff.iYAV_flag(j) = 0;
    for (int i = 1; i <= st.obs.Nl_obs; ++i) st.base.f_base(j, i) = 1;
  }
  for (int ic = 1; ic <= N_chains; ++ic) {
    for (int j = 1; j <= N_base; ++j) st.run.chains.chainpar(j, ic) = xj;
    st.run.chains.chainpar(N_base + 1, ic) = 0.5f;
    st.run.chains.chainpar(N_base + 2, ic) = 0;
    st.run.chains.chainpar(N_base + 3, ic) = 1;
  }
  for (int k = 1; k <= N_base + 3; ++k) {
    st.run.ex0s_chains.Gpar_min(k) = st.run.chains.chainpar(k, 1);
    st.run.chains.Gpar_ave(k) = st.run.chains.chainpar(k, 1);
  }
  st.run.AV = 0.5f;
  st.run.YAV = 0;
}

// With 25 chains a row holds 20 values and goes on in a continuation line
// with the remaining 7, laid out as the repeated group alone; the AV, chi2
// and Mass rows end right after their last value.
TEST(ResultsFile, RowsOfTwentyFiveChains) {
  PreparedRun run(25);
  equal_components(run, 25, 25);
  const std::string file = run.write();
  const std::string x4 = "      4.0000";  // 2 blanks, F10.4 of 100/25
  auto times = [](const std::string& s, int n) {
    std::string out;
    for (int k = 0; k < n; ++k) out += s;
    return out;
  };
  const std::vector<std::string> x_rows = lines_from(file, "# j      x_j: min", 4);
  ASSERT_EQ(x_rows.size(), 4u);
  EXPECT_EQ(x_rows[0], "# j      x_j: min, <> & last-chain-values for 1 ... 25 chains");
  EXPECT_EQ(x_rows[1], "  1" + times(x4, 20));
  EXPECT_EQ(x_rows[2], times(x4, 7));
  EXPECT_EQ(x_rows[3].substr(0, 15), "  2      4.0000");

  const std::vector<std::string> av = lines_from(file, "AV   ", 2);
  ASSERT_EQ(av.size(), 2u);
  const std::string av_value = "    0.5000";
  EXPECT_EQ(av[0], "AV   " + times(av_value + "  ", 19) + av_value);
  EXPECT_EQ(av[1], times(av_value + "  ", 6) + av_value);
  const std::vector<std::string> mass = lines_from(file, "Mass ", 2);
  ASSERT_EQ(mass.size(), 2u);
  EXPECT_EQ(mass[0].size(), 5u + 20u * 12u - 2u);
  EXPECT_EQ(mass[1].size(), 7u * 12u - 2u);
  EXPECT_EQ(lines_from(file, "# AV, chi2", 1).at(0),
            "# AV, chi2 & Mass for <> & i_chain = 1 ... 25 solutions");
}

// On standard output the light fractions beyond the first ten go on lines of
// ten, 68 columns in; with N_base a multiple of 10 the last such line is empty.
TEST(ResultsFile, SummaryContinuationLines) {
  const std::string pad(68, ' ');
  auto fractions = [](const std::string& v, int n) {
    std::string out;
    for (int k = 0; k < n; ++k) out += v;
    return out;
  };
  struct Case {
    int N_base;
    std::vector<std::string> continuation;
  };
  const Case cases[] = {
      {25, {pad + fractions("   4.00", 10), pad + fractions("   4.00", 5)}},
      {20, {pad + fractions("   5.00", 10), ""}},
  };
  for (const Case& c : cases) {
    PreparedRun run(2);
    equal_components(run, c.N_base, 2);
    run.write();
    const std::string out = run.out.str();
    const std::vector<std::string> lines = lines_from(out, "  123456", 5);
    ASSERT_EQ(lines.size(), 5u) << out;
    const std::string first_ten = fractions(c.N_base == 25 ? "   4.00" : "   5.00", 10);
    EXPECT_EQ(lines[0].substr(68), first_ten) << "N_base " << c.N_base;
    EXPECT_EQ(lines[1], c.continuation[0]) << "N_base " << c.N_base;
    EXPECT_EQ(lines[2], c.continuation[1]) << "N_base " << c.N_base;
    EXPECT_EQ(lines[3].substr(70, 13), "Total chi2 = ") << "N_base " << c.N_base;
  }
}

// The synthetic spectrum holds the points of the fitting range only: a grid of
// 1301 points of which 2 x 50 are cushion points gives 1201.
TEST(ResultsFile, SyntheticSpectrumLeavesOutTheCushion) {
  PreparedRun run;
  core::State& st = run.st;
  run.h.l_ini = 4000;
  run.h.l_fin = 5200;
  st.obs.Nl_obs = 1301;
  for (int i = 1; i <= 1301; ++i) {
    st.obs.l_obs(i) = static_cast<float>(3949 + i);
    st.obs.f_obs(i) = 1;
    st.obs.wei_obs(i) = 2;
    st.work.f_mask(i) = 1;
    st.red_factor(i) = 0;
    for (int j = 1; j <= 4; ++j) st.base.f_base(j, i) = 1;
  }
  const std::string file = run.write();
  const std::vector<std::string> tail = lines_from(file, "## Synthetic spectrum", 1300);
  ASSERT_EQ(tail.size(), 1203u);  // the title, the count and 1201 points
  EXPECT_EQ(tail[1], " 1201    [Nl_obs]");
  EXPECT_EQ(tail[2], " 4000.00    1.00000   1.00000    2.000");
  EXPECT_EQ(tail[1202], " 5200.00    1.00000   1.00000    2.000");
}

// Values without a meaning never reach the file as "nan" or "inf": with no
// effective point every chi2/Nl_eff is written as asterisks, and a model with
// no light has zero totals and zero mass fractions.
TEST(ResultsFile, NoEffectivePointsAndNoLight) {
  PreparedRun run;
  core::State& st = run.st;
  st.run.Nl_eff = 0;
  for (int j = 1; j <= 4; ++j) st.run.x(j) = 0;
  const std::string file = run.write();
  const std::string out = run.out.str();
  const std::regex non_finite("(nan|inf)(?!o)", std::regex::icase);  // "info" is a label
  EXPECT_FALSE(std::regex_search(file, non_finite));
  EXPECT_FALSE(std::regex_search(out, non_finite));
  EXPECT_EQ(lines_from(file, "************", 1).at(0),
            "************                             [chi2/Nl_eff]");
  EXPECT_EQ(lines_from(file, "     0.00000", 1).at(0).substr(0, 12), "     0.00000");  // sum-of-x
  EXPECT_EQ(lines_from(file, " 0.00000E+00", 4),
            (std::vector<std::string>{
                " 0.00000E+00                             [Flux_tot (units of input spectrum!)]",
                " 0.00000E+00                             [Mini_tot (??\?)]",
                " 0.00000E+00                             [Mcor_tot (??\?)]", ""}));
  const std::string comp1 = lines_from(file, "  1      0.0000", 1).at(0);
  EXPECT_EQ(comp1.substr(0, 44), "  1      0.0000     0.0000E+00    0.0000E+00");
  EXPECT_NE(comp1.find("    ***********   "), std::string::npos);  // SSP chi2 / Nl_eff
  EXPECT_EQ(lines_from(file, "chi2 ", 1).at(0).substr(0, 15), "chi2 **********");
  EXPECT_EQ(lines_from(out, "  123456", 1).at(0).substr(0, 19), "  123456 **********");
  EXPECT_NE(out.find("Total chi2 = ************  for Nl_eff =     0 lambdas!"), std::string::npos);
}

}  // namespace
}  // namespace korvandel
