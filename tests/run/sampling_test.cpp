// The sampling run of a "PDF" run: its step budget, its banners and its
// chain-sample file.
#include "run/sampling.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "core/state_fixture.hpp"
#include "e2e/temp_dir.hpp"
#include "optimizer/chains_fixture.hpp"
#include "optimizer/random.hpp"

namespace korvandel {
namespace {

// The sampling budget: twice the freeze-in's steps per chain, at most 1000000.
TEST(PdfSampling, SamplingBudget) {
  struct Case {
    int Nglobal_steps, N_chains, N_FreezeIn, Nmax_steps;
  };
  const Case cases[] = {
      {12000, 4, 3000, 6000},         // 3000 steps for each of 4 chains
      {12003, 4, 3000, 6000},         // truncated
      {2800000, 4, 700000, 1000000},  // capped
      {1000000, 2, 500000, 1000000},  // exactly the cap
      {1000002, 2, 500001, 1000000},
  };
  for (const Case& c : cases) {
    int N_FreezeIn = -1;
    EXPECT_EQ(run::sampling_budget(c.Nglobal_steps, c.N_chains, N_FreezeIn), c.Nmax_steps)
        << c.Nglobal_steps;
    EXPECT_EQ(N_FreezeIn, c.N_FreezeIn) << c.Nglobal_steps;
  }
}

// A run after its burn-in, ready for the sampling: a known mix of three
// components on 200 points (the engine tests' problem), the base carrying the
// kinematics (fxk_fits 1, so no smoothing), N_chains chains seeded near it.
struct PdfRun {
  core::State& st = testing::test_state();
  testing::TempDir dir;
  std::ostringstream out;
  core::Writer msg{out};
  optimizer::Random rng;
  static constexpr int N_sim = 20;

  PdfRun(int N_chains, int i_verbose) {
    st.reset_for_run(1.0f);
    chains_fixture::MixProblem mix;
    mix.N_base = 3;
    mix.Nl = 200;
    mix.x_true = {0.5f, 0.3f, 0.2f};
    chains_fixture::build_mix_problem(st, mix);
    for (int j = 1; j <= 3; ++j) {
      for (int i = 1; i <= mix.Nl; ++i) st.obase.of_base(j, i) = st.base.f_base(j, i);
      st.age_and_met.age_j(j) = j == 1 ? 1e8f : j == 2 ? 1e9f : 1e10f;
      st.age_and_met.Z_j(j) = 0.02f;
      st.calcmass.fbase_norm(j) = 1;
      st.run.Mstars(j) = 0.5f;
    }
    st.calcmass.q_norm = 1;
    st.calcmass.fobs_norm = 1;
    st.calcmass.i_FitPowerLaw = 0;
    st.fxk_fits = 1;
    chains_fixture::default_engine_settings(st);
    st.scubi.alpha = 0.75f;  // as the burn-in left it
    st.scubi.i_HelpParMove2Average.fill(1);
    st.scubi.prob_HelpParMove2Average.fill(0.5f);
    chains_fixture::seed_chains(st, N_chains);

    core::Run& r = st.run;
    r.rec.arq_obs = core::fixed("obs.txt", 100);
    r.rec.arq_base = core::fixed("base.txt", 100);
    r.rec.arq_config = core::fixed("conf.txt", 100);
    r.rec.red_law_option = "CAL";
    r.rec.arq_out = core::fixed(dir / "pdf.out", 100);
    r.cfg.N_chains = N_chains;
    r.cfg.ffin_eps = 20;
    r.cfg.eff_target = 0.25f;
    r.cfg.R_BurnIn = 1.3f;
    r.cfg.v0_low = -500;
    r.cfg.v0_upp = 500;
    r.cfg.vd_low = 0;
    r.cfg.vd_upp = 500;
    r.cfg.i_verbose = i_verbose;
    r.cfg.i_verbose_fits = 0;
    r.Nl_eff = mix.Nl;
    r.idum = -4711;
    r.v0 = 12.5f;
    r.vd = 80;
  }

  std::string sample() {
    run::pdf_sampling(st, rng, N_sim, msg);
    return testing::read_file(dir / "pdf.out");
  }
};

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The file: 15 header lines, then blocks of N_sim step lines of chain 1,
// chain 2, ... for every engine cycle, until the chains have made more than
// Nmax_steps steps (the sampling's threshold 0.1 is never met). The banners
// give the freeze-in and sampling settings.
TEST(PdfSampling, ChainSampleFileAndBanners) {
  constexpr int N_chains = 4;
  PdfRun run(N_chains, 1);
  const std::string file = run.sample();
  const std::vector<std::string> lines = split_lines(file);
  ASSERT_GT(lines.size(), 15u);

  // N_FreezeIn as the file reports it; the budget follows from it.
  const int N_FreezeIn = std::stoi(lines[11].substr(14));
  ASSERT_GT(N_FreezeIn, 0);
  const int Nmax_steps = std::min(2 * N_FreezeIn, 1000000);
  const std::string name = core::fixed(run.dir / "pdf.out", 100);
  auto i8 = [](int v) { return core::format_I(v, 8); };
  const std::vector<std::string> header = {
      std::string(79, '#'),
      "##  OUTPUT OF KorvandelChains_v04 - SAMPLE-PDF option! -",
      std::string(79, '#'),
      "#",
      "# arq_obs       " + core::fixed("obs.txt", 100),
      "# arq_base      " + core::fixed("base.txt", 100),
      "# arq_config    " + core::fixed("conf.txt", 100),
      "# red_law       CAL",
      "# N_base      " + i8(3),
      "# N_chains    " + i8(N_chains),
      "# N_sim       " + i8(PdfRun::N_sim),
      "# N_FreezeIn  " + i8(N_FreezeIn),
      "# Nmax_steps  " + i8(Nmax_steps),
      "#",
      "# i_chain at_flux am_flux at_mass am_mass AV log(Mass) & log(Chi2)"};
  for (std::size_t k = 0; k < header.size(); ++k) EXPECT_EQ(lines[k], header[k]) << k + 1;

  const int n_steps = static_cast<int>(lines.size()) - 15;
  const int block = N_chains * PdfRun::N_sim;
  ASSERT_EQ(n_steps % block, 0);
  const int cycles = n_steps / block;
  EXPECT_GT(cycles * PdfRun::N_sim, Nmax_steps);
  EXPECT_LE((cycles - 1) * PdfRun::N_sim, Nmax_steps);
  for (int t = 0; t < n_steps; ++t) {
    const int chain = t / PdfRun::N_sim % N_chains + 1;
    const std::string& line = lines[static_cast<std::size_t>(15 + t)];
    ASSERT_EQ(line.size(), 2u + 7u * 9u) << line;
    ASSERT_EQ(line.substr(0, 2), core::format_I(chain, 2)) << "step line " << t + 1;
  }

  const std::string stars(80, '*');
  const std::string expected =
      stars +
      "\n"
      "* STARTING FREEZE-IN LOOP...\n"
      "* alpha      = 7.500E-01\n"
      "* N_sim      =        20\n"
      "* Nmax_steps =   1000000\n"
      "* GR-R       = 1.30E+00==> 1.30E+00  Method =  0  (0/1=Soft/Hard)\n" +
      stars + "\n" + stars +
      "\n"
      "* STARTING PDF SAMPLING...\n"
      "* N_FreezeIn = " +
      core::format_I(N_FreezeIn, 9) +
      "\n"
      "* Nmax_steps = " +
      core::format_I(Nmax_steps, 9) +
      "\n"
      "* Steps saved in " +
      name + "\n" + stars + "\n";
  EXPECT_EQ(run.out.str(), expected);

  // The adaptive moves stay off; alpha and the kinematics are as before; no
  // chain-sample file is open any more.
  const core::ScubiTechnicalParameters& tp = run.st.scubi;
  EXPECT_EQ(tp.i_HelpParMove2Average(1), 0);
  EXPECT_EQ(tp.prob_HelpParMove2Average(6), 0.0f);
  EXPECT_EQ(tp.i_HelpParMove2Average(7), 1);  // beyond N_par: untouched
  EXPECT_EQ(tp.i_PickWorstR, 0);
  EXPECT_EQ(tp.prob_PickWorstR, 0.0f);
  EXPECT_EQ(tp.i_UpdateAVYAVStep, 0);
  EXPECT_EQ(tp.i_RescaleEps, 0);
  EXPECT_EQ(tp.i_UpdateAlpha, 0);
  EXPECT_EQ(tp.alpha_rate, 1.0f);
  EXPECT_EQ(tp.i_MoveOneParOnly, 1);
  EXPECT_EQ(tp.alpha, 0.75f);
  EXPECT_EQ(run.st.run.v0, 12.5f);
  EXPECT_EQ(run.st.run.vd, 80.0f);
}

// With i_verbose 0 (and silent fits) nothing is written on standard output;
// the same seed gives the same file.
TEST(PdfSampling, SilentAtVerboseZeroAndReproducible) {
  std::string first;
  for (int k = 0; k < 2; ++k) {
    PdfRun run(2, 0);
    const std::string file = run.sample();
    EXPECT_EQ(run.out.str(), "");
    EXPECT_GT(split_lines(file).size(), 15u);
    if (k == 0) {
      first = file.substr(file.find("# N_base"));
    } else {
      EXPECT_EQ(file.substr(file.find("# N_base")), first);
    }
  }
}

}  // namespace
}  // namespace korvandel
