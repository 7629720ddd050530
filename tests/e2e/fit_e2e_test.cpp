// The built program fitting the mock inputs of mock_inputs.hpp end to end:
// "FIT", "FXK" and "PDF" runs, the results file line by line, the
// chain-sample file's header and blocks, determinism, the chi2 scale factor,
// recovery of a noiseless mock, the smallest bases, and values without a
// finite result. Golden outputs of three runs are kept in tests/e2e/golden/
// (see its README). Every run's files and standard output are searched for
// non-finite values written as text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/config_fixture.hpp"
#include "e2e/e2e_util.hpp"
#include "e2e/grid_fixture.hpp"
#include "e2e/mock_inputs.hpp"

using namespace korvandel::testing;

namespace {

constexpr int kTimeout = 120;  // seconds; a run of these takes well under one

using Records = std::map<int, std::string>;

// Progress lines on standard output.
Records verbose(Records more = {}) {
  more.emplace(37, "1           [i_verbose]");
  return more;
}

// Sampling runs kept small: 10 steps per parameter between convergence tests
// and a burn-in threshold so loose that the freeze-in ends after one cycle.
Records short_sampling(Records more = {}) {
  more.emplace(75, "1.0e1       [fN_sim]");
  more.emplace(82, "1.0e2       [R_BurnIn]");
  return more;
}

// A longer schedule for the recovery runs.
Records long_schedule(Records more = {}) {
  more.emplace(73, "6           [N_loops]");
  more.emplace(75, "1.0e2       [fN_sim]");
  more.emplace(76, "3.0e3       [fNmax_steps]");
  return more;
}

// The noisy mock: noise at S/N 40, three cosmic-ray hits, four flagged pixels,
// an emission line under a mask of weight 0, a mask of weight 2, and a base
// that starts at 3880 A, so that with the 30 A cushion the first 10 points of
// the fitting range (3900 .. 3909 A) are left out.
MockInputs noisy_mock() {
  MockInputs m;
  m.noise = true;
  m.spikes = {3955.0, 4250.0, 4420.0};
  m.flagged = {{4150.0, 4153.0}};
  m.emission = {4363.2};
  m.masks = {{4355.0, 4375.0, 0.0}, {4200.0, 4215.0, 2.0}};
  m.lb_ini = 3880.0;
  return m;
}

GridSpec grid_of(const std::string& mode, const std::string& v0 = "0.0",
                 const std::string& vd = "100.0") {
  GridSpec g;
  g.run_mode = mode;
  g.runs = {run_line("obs1.txt", "run.cfg", "fit.out", v0, vd)};
  return g;
}

// The value at the start of a line (after blanks), or of a field.
double number(const std::string& s) {
  std::istringstream in(s);
  double v = NAN;
  in >> v;
  return v;
}
double field(const std::string& line, std::size_t pos, std::size_t width) {
  return number(line.substr(pos, width));
}
std::vector<double> numbers(const std::string& s) {
  std::istringstream in(s);
  std::vector<double> v;
  std::string w;
  while (in >> w) v.push_back(w.find('*') != std::string::npos ? NAN : std::stod(w));
  return v;
}

// 1-based numbers of the lines in which two texts of as many lines differ.
std::vector<int> differing_lines(const std::string& a, const std::string& b) {
  const auto la = split_lines(a), lb = split_lines(b);
  std::vector<int> d;
  if (la.size() != lb.size()) return {-1};
  for (std::size_t k = 0; k < la.size(); ++k) {
    if (la[k] != lb[k]) d.push_back(static_cast<int>(k + 1));
  }
  return d;
}

// Line numbers (1-based) of a text whose line starts with `prefix`.
std::vector<int> lines_starting(const std::string& text, const std::string& prefix) {
  std::vector<int> n;
  const auto l = split_lines(text);
  for (std::size_t k = 0; k < l.size(); ++k) {
    if (l[k].starts_with(prefix)) n.push_back(static_cast<int>(k + 1));
  }
  return n;
}

// The integer after the first `label` that follows `from` on standard output.
long long after(const std::string& out, const std::string& label, const std::string& from = "") {
  const std::size_t start = out.find(from);
  if (start == std::string::npos) return -1;
  const std::size_t p = out.find(label, start);
  if (p == std::string::npos) return -1;
  return std::atoll(out.c_str() + p + label.size());
}

// Flux, error and flag columns of the mock's observed spectrum by wavelength.
struct ObsPoint {
  double flux, err, flag;
};
std::map<int, ObsPoint> observed(const MockInputs& m) {
  std::map<int, ObsPoint> p;
  std::istringstream in(mock_files(m).at(m.obs_dir + m.obs_name));
  double l, f, e, g;
  while (in >> l >> f >> e >> g) p[static_cast<int>(std::lround(l))] = {f, e, g};
  return p;
}

// Lines of a results file, by table (the Results section's tables 1 to 3).
struct ResultsLayout {
  int N_base, N_chains, N_points;
  int components() const { return 64; }                  // first component line
  int chains_x() const { return 64 + N_base + 5; }        // first x_j row of the chain statistics
  int chains_m() const { return chains_x() + N_base + 2; }
  int av_row() const { return chains_m() + N_base + 2; }
  int count() const { return av_row() + 8; }              // the "[Nl_obs]" line
  int lines() const { return count() + N_points; }
};

class E2eFit : public ::testing::Test {
 protected:
  // Writes the mock inputs, run.cfg and the grid file, and runs the program.
  ProgramRun run(const MockInputs& mock, const Records& config, const GridSpec& grid) {
    for (const auto& [name, text] : mock_files(mock)) dir_.write(name, text);
    dir_.write("run.cfg", config_text(config));
    std::filesystem::create_directories(dir_.path() / "out");
    dir_.write("grid.in", grid_text(grid));
    ProgramRun r = run_program(dir_.path(), "grid.in", kTimeout);
    EXPECT_TRUE(r.exited());
    EXPECT_EQ(r.exit_status, 0) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(nonfinite_words(r.out), std::vector<std::string>{}) << "on standard output";
    return r;
  }
  std::string results() const { return read_file(dir_ / "out/fit.out"); }
  std::string chains() const { return read_file(dir_ / "fit.out"); }
  void TearDown() override {
    EXPECT_EQ(files_with_nonfinite_words(dir_.path()), std::vector<std::string>{});
  }
  TempDir dir_;
};

// ---------------------------------------------------------------- results file

// A header line: a value field of `width` columns, `blanks` blank columns and
// the label; `value` is the exact field when the inputs fix it.
struct Labelled {
  int line;
  std::string value;
  int width, blanks;
  std::string label;
};

void expect_labelled(const std::vector<std::string>& L, const Labelled& e) {
  ASSERT_LE(e.line, static_cast<int>(L.size()));
  const std::string& l = L[e.line - 1];
  const std::string tail = std::string(e.blanks, ' ') + e.label;
  EXPECT_EQ(l.size(), e.width + tail.size()) << "line " << e.line << ": [" << l << "]";
  if (l.size() < tail.size()) return;
  EXPECT_EQ(l.substr(e.width), tail) << "line " << e.line;
  if (!e.value.empty()) {
    EXPECT_EQ(l.substr(0, e.width), e.value) << "line " << e.line;
  } else {
    EXPECT_FALSE(std::isnan(number(l.substr(0, e.width)))) << "line " << e.line << ": " << l;
  }
}

std::string pad(const std::string& s, std::size_t n) { return s + std::string(n - s.size(), ' '); }

TEST_F(E2eFit, ResultsFileOfANoisyMock) {
  const MockInputs mock = noisy_mock();
  const ProgramRun r = run(mock, verbose(), grid_of("FIT"));
  const std::string text = results();
  EXPECT_TRUE(matches_golden("fit_noisy.results", mask_results_timing(text)));
  EXPECT_TRUE(matches_golden("fit_noisy.stdout", mask_stdout_timing(r.out)));

  const ResultsLayout lay{4, 4, 601};  // the fitting range holds 601 points
  const std::vector<std::string> L = split_lines(text);
  ASSERT_EQ(static_cast<int>(L.size()), lay.lines());

  // The header. q_norm of Cardelli, Clayton & Mathis (1989) at 4020 A.
  EXPECT_NEAR(ccm_optical(4020.0), 1.458241, 5e-7);
  const std::string hashes(67, '#');
  for (const auto& [n, t] :
       std::vector<std::pair<int, std::string>>{{1, hashes},
                                                {2, "## OUTPUT of KorvandelChains_v04"},
                                                {3, hashes},
                                                {4, ""},
                                                {5, "## Some input info"},
                                                {6, pad("obs1.txt", 40) + " [arq_obs]"},
                                                {7, pad("Base.list", 40) + " [arq_base]"},
                                                {8, pad("Masks.txt", 40) + " [arq_masks]"},
                                                {9, pad("run.cfg", 40) + " [arq_config]"},
                                                {16, ""},
                                                {17, "## (Re)Sampling Parameters"},
                                                {21, ""},
                                                {22, "## Normalization info"},
                                                {27, ""},
                                                {28, "## S/N"},
                                                {36, ""},
                                                {37, "## etc..."},
                                                {47, ""},
                                                {48, "## Synthesis Results - Best model ##"}}) {
    EXPECT_EQ(L[n - 1], t) << "line " << n;
  }
  const std::vector<Labelled> header{
      {10, "    4", 5, 35, " [N_base]"},
      {11, "    0", 5, 35, " [N_YAV_components = # of components with extra extinction!]"},
      {12, "    0", 5, 35, " [i_FitPowerLaw (1/0 = Yes/No)]"},
      {13, "-9.99", 5, 35, " [alpha_PowerLaw]"},
      {14, "CCM", 3, 37, " [red_law_option]"},
      {15, " 1.458241", 9, 31, " [q_norm = A(l_norm)/A(V)]"},
      {18, " 3900.00", 8, 32, " [l_ini (A)]"},
      {19, " 4500.00", 8, 32, " [l_fin (A)]"},
      {20, "    1.00", 8, 32, " [dl    (A)]     (OBS: dl_cushion =    30.00 A)"},
      {23, " 4020.00", 8, 32, " [l_norm (A) - for base]"},
      {24, " 4010.00", 8, 32, " [llow_norm (A) - window for f_obs]"},
      {25, " 4060.00", 8, 32, " [lupp_norm (A) - window for f_obs]"},
      {26, "", 12, 28, " [fobs_norm (in input units)]"},
      {29, " 4440.00", 8, 32, " [llow_SN (A) - window for S/N]"},
      {30, " 4480.00", 8, 32, " [lupp_SN (A) - window for S/N]"},
      {31, "", 8, 32, " [S/N in S/N window]"},
      {32, "", 8, 32, " [S/N in norm. window]"},
      {33, "", 8, 32, " [S/N_err in S/N window]"},
      {34, "", 8, 32, " [S/N_err in norm. window]"},
      {35, "  1.0000", 8, 32, " [fscale_chi2]"},
      {38, "          -7", 12, 28, " [idum_orig]"},
      {39, "   566", 6, 34, " [NOl_eff]"},
      {40, "", 6, 34, " [Nl_eff]"},
      {41, "", 16, 25, "[Ntot_cliped & clip_method]"},
      {42, "", 9, 31, " [Nglobal_steps]"},
      {43, "   4", 4, 36, " [N_chains]"},
      {44, "", 4, 36, " [NEX0s_base = N_base in EX0s-fits]"},
      {50, "", 12, 28, " [chi2/Nl_eff]"},
      {51, "", 12, 28, " [adev (%)]"},
      {53, "", 12, 28, " [sum-of-x (%)]"},
      {54, "", 12, 28, " [Flux_tot (units of input spectrum!)]"},
      {55, "", 12, 28, " [Mini_tot (\?\?\?)]"},
      {56, "", 12, 28, " [Mcor_tot (\?\?\?)]"},
      {58, "", 7, 34, "[v0_min  (km/s)]"},
      {59, "", 7, 34, "[vd_min  (km/s)]"},
      {60, "", 7, 34, "[AV_min  (mag)]"},
      {61, "", 7, 34, "[YAV_min (mag)]"},
  };
  for (const Labelled& e : header) expect_labelled(L, e);
  EXPECT_EQ(L[40].substr(6, 10), "    NSIGMA");
  EXPECT_EQ(L[44].substr(40), " [Clip-Bug, RC-Crash & Burn-In warning-flags, n_censored_weights, "
                              "wei_nsig_threshold & wei_limit]");
  EXPECT_EQ(L[45].substr(40), " [idt_all, wdt_TotTime, wdt_UsrTime & wdt_SysTime (sec)]");

  // The normalisation flux is the median of the observed flux in 4010 .. 4060 A
  // (51 points); the S/N from the error column is the mean flux over the
  // constant error in the S/N window.
  const std::map<int, ObsPoint> obs = observed(mock);
  std::vector<double> window;
  for (int l = 4010; l <= 4060; ++l) window.push_back(obs.at(l).flux);
  std::nth_element(window.begin(), window.begin() + 25, window.end());
  const double fobs_norm = number(L[25]);
  EXPECT_NEAR(fobs_norm, window[25], 1e-6 * window[25]);
  double sum = 0;
  for (int l = 4440; l <= 4480; ++l) sum += obs.at(l).flux;
  EXPECT_NEAR(number(L[32]), sum / 41 / obs.at(4440).err, 2e-3);

  // Weights: 1/error in units of fobs_norm; the mask of weight 2 doubles them,
  // and the censoring at mean + 2 sigma of the weights caps exactly those.
  // Usable: the 601 points less 10 outside the base's range, 21 masked and 4
  // flagged; 16 of them under the mask of weight 2.
  const double w0 = fobs_norm / obs.at(4000).err;
  const int n_usable = 566, n_doubled = 16;
  const double mean = (w0 * (n_usable - n_doubled) + 2 * w0 * n_doubled) / n_usable;
  const double var = ((n_usable - n_doubled) * (w0 - mean) * (w0 - mean) +
                      n_doubled * (2 * w0 - mean) * (2 * w0 - mean)) / (n_usable - 1);
  const double wei_limit = mean + 2.0 * std::sqrt(var);
  const std::vector<double> flags = numbers(L[44].substr(0, 40));
  ASSERT_EQ(flags.size(), 6u);
  EXPECT_EQ(flags[3], n_doubled);  // n_censored_weights
  EXPECT_NEAR(flags[5], wei_limit, 1e-3 * wei_limit);

  // The best model and its components, with the properties of the base list and the
  // flux at l_norm of each spectrum file as (L/M)_j.
  double sum_x = 0;
  for (int j = 1; j <= lay.N_base; ++j) {
    const std::string& l = L[lay.components() + j - 2];
    ASSERT_EQ(l.size(), 171u) << l;
    const ComponentInfo c = component_info(j);
    EXPECT_EQ(l.substr(0, 3), "  " + std::to_string(j));
    sum_x += field(l, 3, 12);
    char age[32];
    std::snprintf(age, sizeof age, "%.6E", c.age);
    EXPECT_EQ(l.substr(48, 12), age);
    EXPECT_NEAR(field(l, 60, 9), c.Z, 5e-6);
    EXPECT_NEAR(field(l, 69, 11), component_flux(j, 4020.0), 5e-4 * component_flux(j, 4020.0));
    EXPECT_EQ(l.substr(80, 5), "    0");
    EXPECT_NEAR(field(l, 85, 9), c.Mstars, 5e-5);
    EXPECT_EQ(l.substr(97, 15), pad(c.name, 15));
    EXPECT_EQ(l.substr(112, 13), "       0.0000");
  }
  EXPECT_NEAR(number(L[52]), sum_x, 5e-4 * lay.N_base);
  EXPECT_EQ(L[62].substr(0, 43), "# j     x_j(%)      Mini_j(%)     Mcor_j(%)");

  // The chain statistics: the best model opens each row.
  EXPECT_EQ(L[lay.chains_x() - 4], "## Synthesis Results - Average & Chains ##");
  EXPECT_EQ(L[lay.chains_x() - 2], "# j      x_j: min, <> & last-chain-values for 1 ...  4 chains");
  EXPECT_EQ(L[lay.chains_m() - 2], "# j      m_j: min, <> & last-chain-values for 1 ...  4 chains");
  for (int j = 1; j <= lay.N_base; ++j) {
    const std::string& x = L[lay.chains_x() + j - 2];
    const std::string& m = L[lay.chains_m() + j - 2];
    const std::string& comp = L[lay.components() + j - 2];
    EXPECT_EQ(x.size(), 3u + 12 * (2 + lay.N_chains));
    EXPECT_EQ(m.size(), 3u + 12 * (2 + lay.N_chains));
    EXPECT_EQ(x.substr(3, 12), comp.substr(3, 12)) << "x_j of the best model, j = " << j;
    EXPECT_NEAR(field(m, 3, 12), field(comp, 30, 14), 1e-4 * field(comp, 30, 14) + 1e-9);
  }
  EXPECT_EQ(L[lay.av_row() - 2], "# AV, chi2 & Mass for <> & i_chain = 1 ...  4 solutions");
  const std::string& av = L[lay.av_row() - 1];
  const std::string& chi2 = L[lay.av_row()];
  const std::string& mass = L[lay.av_row() + 1];
  EXPECT_TRUE(av.starts_with("AV   ") && chi2.starts_with("chi2 ") && mass.starts_with("Mass "));
  for (const std::string* row : {&av, &chi2, &mass}) {
    EXPECT_EQ(row->size(), 5u + 12 * (2 + lay.N_chains) - 2) << *row;
  }
  EXPECT_NEAR(field(av, 5, 10), number(L[59]), 1e-4);
  EXPECT_NEAR(field(chi2, 5, 10), number(L[49]), 1e-4 * number(L[49]));
  EXPECT_NEAR(field(mass, 5, 10), number(L[55]), 1e-4 * number(L[55]));
  EXPECT_EQ(L[lay.av_row() + 2].substr(7), std::string(34, ' ') + "[v0_min (km/s) before EX0s...]");
  EXPECT_EQ(L[lay.av_row() + 3].substr(7), std::string(34, ' ') + "[vd_min (km/s) before EX0s...]");
  EXPECT_EQ(L[lay.count() - 2], "## Synthetic spectrum (Best Model) ##l_obs f_obs f_syn wei");
  EXPECT_EQ(L[lay.count() - 1], "  601    [Nl_obs]");

  // The synthetic spectrum: 3900 .. 4500 A, without the cushion points; the
  // weight tells what happened to each point.
  int n_clipped = 0, n_flagged = 0, n_out = 0;
  for (int k = 0; k < lay.N_points; ++k) {
    const std::string& l = L[lay.count() + k];
    const int lambda = 3900 + k;
    ASSERT_EQ(l.size(), 38u) << l;
    EXPECT_EQ(l.substr(0, 8), " " + std::to_string(lambda) + ".00");
    EXPECT_NEAR(field(l, 8, 11), obs.at(lambda).flux / fobs_norm, 6e-6 + 2e-6 * field(l, 8, 11));
    const std::string wei = l.substr(30);
    const bool spike = lambda == 3955 || lambda == 4250 || lambda == 4420;
    if (lambda < 3910 || (lambda >= 4355 && lambda <= 4375)) {
      EXPECT_EQ(wei, "   0.000") << lambda;  // outside the base's range, or masked
      ++n_out;
    } else if (lambda >= 4150 && lambda <= 4153) {
      EXPECT_EQ(wei, "  -2.000") << lambda;
      ++n_flagged;
    } else if (wei == "  -1.000") {
      ++n_clipped;
    } else {
      EXPECT_FALSE(spike) << "the outlier at " << lambda << " is not clipped";
      const double expect = (lambda >= 4200 && lambda <= 4215) ? wei_limit : w0;
      EXPECT_NEAR(number(wei), expect, 1e-3 + 1e-4 * expect) << lambda;
    }
  }
  EXPECT_EQ(n_out, 31);
  EXPECT_EQ(n_flagged, 4);
  EXPECT_GE(n_clipped, 3);
  EXPECT_EQ(number(L[40]), n_clipped);        // Ntot_cliped
  EXPECT_EQ(number(L[39]), 566 - n_clipped);  // Nl_eff

  // Standard output: the same fit, and the stages that ran.
  EXPECT_NE(r.out.find("> BASE LIMITS WARNING <"), std::string::npos);
  EXPECT_NE(r.out.find("* STARTING RE-FIT AFTER CLIPING ..."), std::string::npos);
  EXPECT_EQ(after(r.out, "for Nl_eff ="), 566 - n_clipped);
}

TEST_F(E2eFit, FxkHoldsTheKinematicsAndKeepsTheLayout) {
  MockInputs mock;  // noiseless, v0 = 60 and vd = 150 km/s
  const ProgramRun fit = run(mock, verbose(), grid_of("FIT", "60.0", "150.0"));
  const std::string fit_results = results();
  const ProgramRun fxk = run(mock, verbose(), grid_of("FXK", "60.0", "150.0"));
  const std::string text = results();
  EXPECT_TRUE(matches_golden("fxk_clean.results", mask_results_timing(text)));
  EXPECT_TRUE(matches_golden("fxk_clean.stdout", mask_stdout_timing(fxk.out)));

  const std::vector<std::string> L = split_lines(text), F = split_lines(fit_results);
  const ResultsLayout lay{4, 4, 601};
  ASSERT_EQ(static_cast<int>(L.size()), lay.lines());
  ASSERT_EQ(F.size(), L.size());
  // The same layout: the labels of the header and the best model where they stand in a "FIT"
  // run, and lines of the same length everywhere.
  for (std::size_t k = 0; k < 61; ++k) {
    if (k + 1 == 46) continue;  // timing
    EXPECT_EQ(L[k].size(), F[k].size()) << "line " << k + 1;
    if (L[k].size() > 40) {
      EXPECT_EQ(L[k].substr(40), F[k].substr(40)) << "line " << k + 1;
    }
  }
  for (std::size_t k = 61; k < L.size(); ++k) EXPECT_EQ(L[k].size(), F[k].size()) << k + 1;

  // The kinematics stay at the run record's values through every fit.
  EXPECT_EQ(L[57].substr(0, 7), "  60.00");
  EXPECT_EQ(L[58].substr(0, 7), " 150.00");
  EXPECT_EQ(L[lay.av_row() + 2].substr(0, 7), "  60.00");
  EXPECT_EQ(L[lay.av_row() + 3].substr(0, 7), " 150.00");
  EXPECT_NE(fxk.out.find("[MAIN] FXK-fit: Smoothing base to v0 =    60.000  & vd =   150.000 "
                         "km/s... once and for all!\n[MAIN] FXK-fit: ... done!\n"),
            std::string::npos);
  EXPECT_NE(fxk.out.find("    We are going to FIT the spectrum of this galaxy with FIXED "
                         "KINEMATICAL PARAMETERS!\n"),
            std::string::npos);
  // With the true kinematics the extinction and the mix come out right.
  EXPECT_NEAR(number(L[59]), mock.AV, 0.01);
  EXPECT_LT(number(L[49]), 0.01);
}

// ---------------------------------------------------------------- chain samples

TEST_F(E2eFit, ChainSampleFileOfAPdfRun) {
  const MockInputs mock = noisy_mock();
  const ProgramRun r = run(mock, verbose(short_sampling()), grid_of("PDF"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "out/fit.out")) << "no results file";
  const std::string text = chains();
  EXPECT_TRUE(matches_golden("pdf_noisy.chains", text));
  EXPECT_TRUE(matches_golden("pdf_noisy.stdout", mask_stdout_timing(r.out)));
  EXPECT_EQ(r.out.find("**> RESULTS"), std::string::npos);

  // The freeze-in ran whole cycles; the sampling budget is twice its steps.
  const int N_chains = 4, N_sim = 70;  // N_sim: N_par = 7 times fN_sim = 10
  const long long N_FreezeIn = after(r.out, "* N_FreezeIn = ");
  const long long Nmax_steps = after(r.out, "* Nmax_steps = ", "* STARTING PDF SAMPLING...");
  ASSERT_GT(N_FreezeIn, 0);
  EXPECT_EQ(N_FreezeIn % N_sim, 0);
  EXPECT_EQ(Nmax_steps, std::min(2 * N_FreezeIn, 1000000LL));

  const std::vector<std::string> L = split_lines(text);
  ASSERT_GT(L.size(), 15u);
  auto i8 = [](long long v) {
    std::string s = std::to_string(v);
    return std::string(8 - s.size(), ' ') + s;
  };
  const std::vector<std::string> header{
      std::string(79, '#'),
      "##  OUTPUT OF KorvandelChains_v04 - SAMPLE-PDF option! -",
      std::string(79, '#'),
      "#",
      "# arq_obs       " + pad("obs1.txt", 100),
      "# arq_base      " + pad("Base.list", 100),
      "# arq_config    " + pad("run.cfg", 100),
      "# red_law       CCM",
      "# N_base      " + i8(4),
      "# N_chains    " + i8(N_chains),
      "# N_sim       " + i8(N_sim),
      "# N_FreezeIn  " + i8(N_FreezeIn),
      "# Nmax_steps  " + i8(Nmax_steps),
      "#",
      "# i_chain at_flux am_flux at_mass am_mass AV log(Mass) & log(Chi2)",
  };
  for (std::size_t k = 0; k < header.size(); ++k) EXPECT_EQ(L[k], header[k]) << "line " << k + 1;

  // Whole cycles until the budget is exceeded; each cycle is a block of N_sim
  // steps of chain 1, then of chain 2, ... The steps sample the posterior of
  // the noisy mock: chi2 near the number of points, means within the base.
  const std::size_t cycles = static_cast<std::size_t>(Nmax_steps / N_sim + 1);
  ASSERT_EQ(L.size() - 15, cycles * N_chains * N_sim);
  const double la_min = std::log10(1.0e8 + 1), la_max = std::log10(1.3e10 + 1);
  for (std::size_t k = 0; k + 15 < L.size(); ++k) {
    const std::string& l = L[k + 15];
    ASSERT_EQ(l.size(), 65u) << l;
    const std::vector<double> v = numbers(l);
    ASSERT_EQ(v.size(), 8u) << l;
    ASSERT_EQ(v[0], static_cast<double>(k / N_sim % N_chains + 1)) << "step line " << k + 1;
    EXPECT_TRUE(v[1] >= la_min - 1e-4 && v[1] <= la_max + 1e-4) << l;            // at_flux
    EXPECT_TRUE(std::fabs(v[2]) <= std::log10(2.5) + 1e-4) << l;                  // am_flux
    EXPECT_TRUE(v[5] >= -1.0 && v[5] <= 4.0) << l;                                // AV box
    EXPECT_NEAR(v[7], std::log10(566.0), 0.2) << l;                               // log chi2
  }
}

// ---------------------------------------------------------------- reproducibility

class E2eModes : public E2eFit, public ::testing::WithParamInterface<const char*> {
 protected:
  // The product of the run: the results file, or the chain-sample file.
  std::string product() const {
    return std::string(GetParam()) == "PDF" ? chains() : mask_results_timing(results());
  }
  Records config() const { return verbose(short_sampling()); }
};

TEST_P(E2eModes, TwoRunsAreIdenticalButForTheTimes) {
  const MockInputs mock = noisy_mock();
  const GridSpec grid = grid_of(GetParam(), "60.0", "150.0");
  const ProgramRun a = run(mock, config(), grid);
  const std::string first = product();
  const ProgramRun b = run(mock, config(), grid);
  EXPECT_TRUE(same_text("product", product(), first));
  EXPECT_TRUE(same_text("standard output", mask_stdout_timing(b.out), mask_stdout_timing(a.out)));
  // The timing lines are the only ones that may differ.
  EXPECT_LE(differing_lines(a.out, b.out).size(), 4u);

  // Another seed, another fit.
  GridSpec other = grid;
  other.idum_orig = "8";
  run(mock, config(), other);
  EXPECT_NE(product(), first);
}

TEST_P(E2eModes, ScaleFactorOfChi2ChangesNoFittedValue) {
  const MockInputs mock = noisy_mock();
  GridSpec grid = grid_of(GetParam());
  const ProgramRun a = run(mock, config(), grid);
  const std::string first = product();
  grid.fscale_chi2 = "3.5";
  const ProgramRun b = run(mock, config(), grid);
  const std::string second = product();
  if (std::string(GetParam()) == "PDF") {
    EXPECT_TRUE(same_text("chain-sample file", second, first));
  } else {
    // Its own line (the timing line is masked).
    EXPECT_EQ(differing_lines(first, second), (std::vector<int>{35}));
    EXPECT_EQ(split_lines(second).at(34).substr(0, 8), "  3.5000");
  }
  // On standard output only the report of the value differs (and the timing).
  const std::vector<int> sampling = lines_starting(b.out, "    Sampling:");
  ASSERT_EQ(sampling.size(), 1u);
  EXPECT_EQ(differing_lines(mask_stdout_timing(a.out), mask_stdout_timing(b.out)), sampling);
}

INSTANTIATE_TEST_SUITE_P(Modes, E2eModes, ::testing::Values("FIT", "FXK", "PDF"),
                         [](const auto& info) { return std::string(info.param); });

// ---------------------------------------------------------------- recovery

struct Truth {
  const char* name;
  double v0, vd, AV;
  std::vector<double> x;
};
void PrintTo(const Truth& t, std::ostream* os) { *os << t.name; }

class E2eRecovery : public E2eFit, public ::testing::WithParamInterface<Truth> {};

// A noiseless mock made from the base: the fit starting from v0 = 0 and
// vd = 100 km/s finds its kinematics, extinction and mix. The model smooths
// the base by linear interpolation on its 1 A grid, which broadens it by
// about (1 A)^2 / 6 in variance: vd comes out some 2 to 3 km/s low.
TEST_P(E2eRecovery, NoiselessMock) {
  const Truth& t = GetParam();
  MockInputs mock;
  mock.v0 = t.v0;
  mock.vd = t.vd;
  mock.AV = t.AV;
  mock.x = t.x;
  run(mock, verbose(long_schedule()), grid_of("FIT"));
  const std::vector<std::string> L = split_lines(results());
  ASSERT_GT(L.size(), 70u);
  EXPECT_NEAR(number(L[57]), t.v0, 3.0) << "v0";
  EXPECT_NEAR(number(L[58]), t.vd, 5.0) << "vd";
  EXPECT_NEAR(number(L[59]), t.AV, 0.02) << "AV";
  EXPECT_LT(number(L[49]), 0.01) << "chi2/Nl_eff";
  const double sum_x = number(L[52]);
  for (int j = 1; j <= 4; ++j) {
    EXPECT_NEAR(field(L[62 + j], 3, 12) / sum_x, t.x[j - 1], 0.03) << "x_" << j;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Mocks, E2eRecovery,
    ::testing::Values(Truth{"OldAndIntermediate", 60.0, 150.0, 0.30, {0.10, 0.35, 0.0, 0.55}},
                      Truth{"YoungBlueshiftedDusty", -80.0, 220.0, 0.60, {0.40, 0.10, 0.50, 0.0}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- small bases

struct SmallBase {
  const char* name;
  std::vector<double> x;
  bool fallback;  // the reduced base needs the brightest ones
};
void PrintTo(const SmallBase& s, std::ostream* os) { *os << s.name; }

class E2eSmallBase : public E2eFit, public ::testing::WithParamInterface<SmallBase> {};

// A base of two components with the reduced-base refit on: the minimum size
// of the reduced base (3 by the rule for small bases) exceeds the base, and
// the refit keeps no more than the two components there are.
TEST_P(E2eSmallBase, ReducedBaseRefitOfTwoComponents) {
  MockInputs mock;
  mock.n_base = 2;
  mock.x = GetParam().x;
  const ProgramRun r = run(mock, verbose(), grid_of("FIT"));
  const std::vector<std::string> L = split_lines(results());
  ASSERT_EQ(static_cast<int>(L.size()), (ResultsLayout{2, 4, 601}.lines()));
  EXPECT_EQ(L[43].substr(0, 4), "   2") << "NEX0s_base";
  EXPECT_LT(number(L[49]), 0.05) << "chi2/Nl_eff";
  const std::string fallback =
      "[EX0s_Fit_Scubi] ATT: N_base_Relevant =   1 < N_base_min =   2 elements in the reduced "
      "base! \n";
  EXPECT_EQ(r.out.find(fallback) != std::string::npos, GetParam().fallback) << r.out;
  EXPECT_EQ(r.out.find("[EX0s_Fit_Scubi] Will fix this picking the   2 strongest ones!!") !=
                std::string::npos,
            GetParam().fallback);
  EXPECT_EQ(r.out.find("N_base_min =   3"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Mixes, E2eSmallBase,
                         ::testing::Values(SmallBase{"OneComponentDark", {0.0, 1.0}, true},
                                           SmallBase{"BothBright", {0.3, 0.7}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- non-finite values

struct NonFinite {
  const char* name;
  const char* mode;
  std::function<void(MockInputs&)> change;
  // What the run's product shows in place of the values that have no finite
  // result (the fixed fields fill with asterisks).
  std::function<void(const std::vector<std::string>&)> check;
};
void PrintTo(const NonFinite& c, std::ostream* os) { *os << c.name; }

// Step lines of a chain-sample file whose log(Mass) field is asterisks.
long steps_without_log_mass(const std::vector<std::string>& L) {
  return std::count_if(L.begin() + 15, L.end(), [](const std::string& l) {
    return l.size() == 65 && l.substr(47, 9) == " ********";
  });
}

class E2eNonFinite : public E2eFit, public ::testing::WithParamInterface<NonFinite> {};

TEST_P(E2eNonFinite, NoNonFiniteTextInAnyOutput) {
  MockInputs mock;
  GetParam().change(mock);
  run(mock, verbose(short_sampling()), grid_of(GetParam().mode));
  const bool pdf = std::string(GetParam().mode) == "PDF";
  const std::vector<std::string> L = split_lines(pdf ? chains() : results());
  ASSERT_GT(L.size(), 15u);
  GetParam().check(L);
  // The check of every file is TearDown's.
}

INSTANTIATE_TEST_SUITE_P(
    Cases, E2eNonFinite,
    ::testing::Values(
        // (Every point masked is a stop now, before any fit: the
        // Unfittable cases of unfittable_e2e_test.cpp.)
        // Only the old metal-rich component has a stellar mass, and it gets no
        // light: many chain steps have the mass 0 and no mass-weighted means.
        NonFinite{"ZeroMassSteps", "PDF",
                  [](MockInputs& m) {
                    m.Mstars = {0.0, 0.0, 0.0, 0.5};
                    m.x = {0.4, 0.6, 0.0, 0.0};
                  },
                  [](const std::vector<std::string>& L) {
                    EXPECT_GT(steps_without_log_mass(L), 0) << "steps of zero mass";
                  }},
        // A negative stellar mass that outweighs the others: log(Mass) has no
        // value.
        NonFinite{"NegativeMass", "PDF", [](MockInputs& m) { m.Mstars = {0.9, 0.8, 0.7, -0.6}; },
                  [](const std::vector<std::string>& L) {
                    EXPECT_GT(steps_without_log_mass(L), 0) << "steps of negative mass";
                  }},
        NonFinite{"NegativeMassResults", "FIT",
                  [](MockInputs& m) { m.Mstars = {0.9, 0.8, 0.7, -0.6}; },
                  [](const std::vector<std::string>& L) {
                    // The Mcor_tot of the best model is negative: ten asterisks
                    // in the E10.4 field of the chain table's mass row.
                    const ResultsLayout lay{4, 4, 601};
                    EXPECT_EQ(L[lay.av_row() + 1].substr(5, 10), std::string(10, '*'));
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- step counts

// Edge settings of the step counts that are accepted run to the end (those
// refused are in the bad-input table of grid_e2e_test.cpp).
struct StepEdge {
  const char* name;
  Records config;
  long long Nglobal_steps;  // the results file's count, -1: not checked
};
void PrintTo(const StepEdge& c, std::ostream* os) { *os << c.name; }

// Two chains, one loop of first fits, no clipping, no burn-in, no refit, and
// thresholds so loose that every engine call converges after one cycle: the
// run counts 2 x N_sim steps, whatever its budget; 2 x (N_sim + Nmax_steps)
// at most 2147483647 accepts Nmax_steps up to 1073740801 with N_sim 1022.
Records one_cycle(Records more) {
  more.emplace(27, "NOCLIP      [clip_method_option]");
  more.emplace(48, "2           [N_chains]");
  more.emplace(70, "1e30        [R_ini]");
  more.emplace(71, "1e30        [R_fin]");
  more.emplace(73, "1           [N_loops]");
  more.emplace(82, "1e30        [R_BurnIn]");
  more.emplace(98, "0           [N_loops_EX0s]");
  return more;
}

class E2eStepEdges : public E2eFit, public ::testing::WithParamInterface<StepEdge> {};

TEST_P(E2eStepEdges, AcceptedSettingsRunToTheEnd) {
  run(MockInputs{}, GetParam().config, grid_of("FIT"));
  const std::vector<std::string> L = split_lines(results());
  ASSERT_GT(L.size(), 42u);
  EXPECT_EQ(L[41].substr(9), std::string(31, ' ') + " [Nglobal_steps]");
  if (GetParam().Nglobal_steps >= 0) {
    EXPECT_EQ(std::atoll(L[41].substr(0, 9).c_str()), GetParam().Nglobal_steps) << L[41];
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, E2eStepEdges,
    ::testing::Values(
        // One step per cycle (7 x 0.143 = 1.001), a budget of 7.
        StepEdge{"OneStepPerCycle", {{75, "0.143 [fN_sim]"}, {76, "1.0 [fNmax_steps]"}}, -1},
        // A budget below N_sim gives one cycle per engine call.
        StepEdge{"NoBudget", {{76, "0.0 [fNmax_steps]"}}, -1},
        StepEdge{"NegativeBudget", {{76, "-1e8 [fNmax_steps]"}}, -1},
        // The reduced-base refit raises its N_sim of 0 to 10 x (kept + 3).
        StepEdge{"RescaledRefitFromZero", {{100, "0.0 [fN_sim_EX0s]"}}, -1},
        // The largest budget accepted: 7 x 153391536 is 1073740736 in single
        // precision (the next value, 153391552, gives 1073740864: refused).
        StepEdge{"LargestBudget",
                 one_cycle({{75, "146 [fN_sim]"}, {76, "153391536 [fNmax_steps]"}}), 2 * 1022}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
