#include "run/step_counts.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <sstream>
#include <string>

#include "core/stop.hpp"

using namespace korvandel;

namespace {

// Two chains, one loop of first fits, no clipping, no burn-in (the first fits
// end at T = 1 with the hard test and the burn-in threshold), no reduced-base
// refit: the run counts at most 2 x (N_sim + Nmax_steps) steps.
core::Config small_run() {
  core::Config c;
  c.N_chains = 2;
  c.N_loops = 1;
  c.clip_method_option = "NOCLIP";
  c.Temp_fin = 1.0f;
  c.GR_method = 1;
  c.R_fin = 1.2f;
  c.R_BurnIn = 1.2f;
  c.N_loops_EX0s = 0;
  c.fN_sim = 25.0f;
  c.fNmax_steps = 100.0f;
  c.fN_sim_EX0s = 25.0f;
  c.fNmax_steps_EX0s = 100.0f;
  return c;
}

constexpr int kNpar = 4;  // one component: products of kNpar are exact in single precision
const std::string kSteps =
    ": the fits of a run count at most 2147483647 steps over all chains and loops";

// What the check writes for a configuration; "" when it accepts it.
std::string check(const core::Config& c, const char* mode = "FIT") {
  std::ostringstream out;
  core::Writer msg(out);
  try {
    run::check_step_counts(c, kNpar, mode, core::fixed("run.cfg", core::kNameLen), msg);
  } catch (const core::Stop&) {
    if (out.str().empty()) return "stop without a message";
    return out.str();
  }
  return out.str();
}

}  // namespace

TEST(StepCounts, PlanOfTheStagesThatRun) {
  // The fixture of the end-to-end runs: 4 loops, clipping, a burn-in (R_fin
  // 1.3 above R_BurnIn 1.2) and one loop of the reduced-base refit, rescaled.
  core::Config c = small_run();
  c.N_chains = 4;
  c.N_loops = 4;
  c.clip_method_option = "NSIGMA";
  c.R_fin = 1.3f;
  c.N_loops_EX0s = 1;
  c.i_ScaleNsteps = 1;
  const run::StepPlan p = run::step_plan(c, 7, "FIT");
  EXPECT_EQ(p.full_calls, 6);
  EXPECT_TRUE(p.ex0);
  EXPECT_EQ(p.ex0_floor, 70);
  // 4 x (6 x (350 + 7000) + 1 x (350 + 7000)); a rescaled N_sim_EX0s of 20
  // becomes at least 70, its Nmax_steps_EX0s at least 700.
  EXPECT_EQ(run::most_steps(p, 350, 7000, 350, 7000), 4 * 7 * 7350);
  EXPECT_EQ(run::most_steps(p, 350, 7000, 20, 100), 4 * (6 * 7350 + 770));
  // A negative budget gives one cycle of N_sim steps (the refit's budget is
  // raised to 10 x its N_sim first).
  EXPECT_EQ(run::most_steps(p, 350, -5, 350, -5), 4 * (6 * 350 + 3850));

  // "PDF": no reduced-base refit; the freeze-in and the sampling run take up
  // to 1000000 + N_sim steps of each chain.
  const run::StepPlan pdf = run::step_plan(c, 7, "PDF");
  EXPECT_FALSE(pdf.ex0);
  EXPECT_EQ(run::most_steps(pdf, 350, 7000, 1, 1), 4 * 1000350);
  // No loop of the refit: it does not run.
  c.N_loops_EX0s = 0;
  EXPECT_FALSE(run::step_plan(c, 7, "FIT").ex0);
  // NOCLIP never clips, and a burn-in that is over needs no loop.
  c.clip_method_option = "NOCLIP";
  c.R_fin = 1.2f;
  EXPECT_EQ(run::step_plan(c, 7, "FIT").full_calls, 4);
}

TEST(StepCounts, EdgesOfTheCountsAccepted) {
  struct Case {
    const char* what;
    std::function<void(core::Config&)> change;
    std::string expected;  // "" when accepted
    const char* mode = "FIT";
  };
  const std::string below_one = " outside 1 ... 2147483647 (record 75 of run.cfg)\n";
  const Case cases[] = {
      {"the fixture", [](core::Config&) {}, ""},
      // N_sim: at least one step per cycle, or the chains never reach their budget.
      {"N_sim 1", [](core::Config& c) { c.fN_sim = 0.25f; }, ""},
      {"N_sim 0.9999999", [](core::Config& c) { c.fN_sim = 0.2499999f; },
       " [MAIN] OOPS! N_sim = N_par x fN_sim = 4 x 0.2499999 = 0" + below_one},
      {"fN_sim 0", [](core::Config& c) { c.fN_sim = 0; },
       " [MAIN] OOPS! N_sim = N_par x fN_sim = 4 x 0 = 0" + below_one},
      {"fN_sim -1", [](core::Config& c) { c.fN_sim = -1; },
       " [MAIN] OOPS! N_sim = N_par x fN_sim = 4 x -1 = -4" + below_one},
      {"fN_sim 1e-30", [](core::Config& c) { c.fN_sim = 1e-30f; },
       " [MAIN] OOPS! N_sim = N_par x fN_sim = 4 x 1e-30 = 0" + below_one},
      {"fN_sim 3e38", [](core::Config& c) { c.fN_sim = 3e38f; },
       " [MAIN] OOPS! N_sim = N_par x fN_sim = 4 x 3e+38" + below_one},
      // Nmax_steps: any int, down to one cycle; 2 x (1023 + Nmax_steps) steps
      // at most 2147483647 gives Nmax_steps up to 1073740800.
      {"Nmax_steps negative", [](core::Config& c) { c.fNmax_steps = -1e8f; }, ""},
      {"largest Nmax_steps",
       [](core::Config& c) {
         c.fN_sim = 255.75f;
         c.fNmax_steps = 268435200.0f;
       },
       ""},
      {"the next one",
       [](core::Config& c) {
         c.fN_sim = 255.75f;
         c.fNmax_steps = 268435216.0f;
       },
       " [MAIN] OOPS! Nmax_steps = N_par x fNmax_steps = 4 x 268435216 = 1073740864 outside "
       "-2147483648 ... 1073740800 (record 76 of run.cfg)" + kSteps + "\n"},
      {"fNmax_steps 1e9", [](core::Config& c) { c.fNmax_steps = 1e9f; },
       " [MAIN] OOPS! Nmax_steps = N_par x fNmax_steps = 4 x 1e+09 outside -2147483648 ... "
       "2147483647 (record 76 of run.cfg)\n"},
      {"fNmax_steps -3e38", [](core::Config& c) { c.fNmax_steps = -3e38f; },
       " [MAIN] OOPS! Nmax_steps = N_par x fNmax_steps = 4 x -3e+38 outside -2147483648 ... "
       "2147483647 (record 76 of run.cfg)\n"},
      // The int range itself: 127 + 2147483520 steps of one chain fill it.
      {"largest single-precision count",
       [](core::Config& c) {
         c.N_chains = 1;
         c.fN_sim = 31.75f;
         c.fNmax_steps = 536870880.0f;
       },
       ""},
      {"2^31",
       [](core::Config& c) {
         c.N_chains = 1;
         c.fN_sim = 31.75f;
         c.fNmax_steps = 536870912.0f;
       },
       " [MAIN] OOPS! Nmax_steps = N_par x fNmax_steps = 4 x 536870912 outside -2147483648 ... "
       "2147483647 (record 76 of run.cfg)\n"},
      // The reduced-base refit: its N_sim below 1 only without the rescaling,
      // which raises it to 10 x (kept components + 3) first.
      {"N_sim_EX0s 0",
       [](core::Config& c) {
         c.N_loops_EX0s = 1;
         c.fN_sim_EX0s = 0;
       },
       " [MAIN] OOPS! N_sim_EX0s = N_par x fN_sim_EX0s = 4 x 0 = 0 outside 1 ... 2147483647 "
       "(record 100 of run.cfg)\n"},
      {"N_sim_EX0s 0 rescaled",
       [](core::Config& c) {
         c.N_loops_EX0s = 1;
         c.i_ScaleNsteps = 1;
         c.fN_sim_EX0s = 0;
       },
       ""},
      {"N_sim_EX0s 0 without a refit", [](core::Config& c) { c.fN_sim_EX0s = 0; }, ""},
      {"fN_sim_EX0s 3e38 rescaled",
       [](core::Config& c) {
         c.N_loops_EX0s = 1;
         c.i_ScaleNsteps = 1;
         c.fN_sim_EX0s = 3e38f;
       },
       " [MAIN] OOPS! N_sim_EX0s = N_par x fN_sim_EX0s = 4 x 3e+38 outside -2147483648 ... "
       "2147483647 (record 100 of run.cfg)\n"},
      {"fNmax_steps_EX0s 3e38",
       [](core::Config& c) {
         c.N_loops_EX0s = 1;
         c.fNmax_steps_EX0s = 3e38f;
       },
       " [MAIN] OOPS! Nmax_steps_EX0s = N_par x fNmax_steps_EX0s = 4 x 3e+38 outside "
       "-2147483648 ... 2147483647 (record 101 of run.cfg)\n"},
      {"fNmax_steps_EX0s 3e38 in a PDF run",
       [](core::Config& c) {
         c.N_loops_EX0s = 1;
         c.fNmax_steps_EX0s = 3e38f;
       },
       "", "PDF"},
      // Rescaled, the budget is at least 10 x N_sim_EX0s: one chain counts up
      // to 1 + 11 x N_sim_EX0s steps, so N_sim_EX0s up to 195225786.
      {"largest rescaled N_sim_EX0s",
       [](core::Config& c) {
         c.N_chains = 1;
         c.fN_sim = 0.25f;
         c.fNmax_steps = 0;
         c.N_loops_EX0s = 1;
         c.i_ScaleNsteps = 1;
         c.fN_sim_EX0s = 48806444.0f;
         c.fNmax_steps_EX0s = 0;
       },
       ""},
      {"the next one",
       [](core::Config& c) {
         c.N_chains = 1;
         c.fN_sim = 0.25f;
         c.fNmax_steps = 0;
         c.N_loops_EX0s = 1;
         c.i_ScaleNsteps = 1;
         c.fN_sim_EX0s = 48806448.0f;
         c.fNmax_steps_EX0s = 0;
       },
       " [MAIN] OOPS! N_sim_EX0s = N_par x fN_sim_EX0s = 4 x 48806448 = 195225792 outside "
       "-2147483648 ... 195225786 (record 100 of run.cfg)" + kSteps + "\n"},
      // "PDF": 1000 chains of the freeze-in take up to 1000 x (1000000 + N_sim).
      {"largest N_sim of 1000 chains in a PDF run",
       [](core::Config& c) {
         c.N_chains = 1000;
         c.fN_sim = 286870.75f;
         c.fNmax_steps = 0;
       },
       "", "PDF"},
      {"the next one",
       [](core::Config& c) {
         c.N_chains = 1000;
         c.fN_sim = 286871.0f;
         c.fNmax_steps = 0;
       },
       " [MAIN] OOPS! N_sim = N_par x fN_sim = 4 x 286871 = 1147484 outside 1 ... 1147483 "
       "(record 75 of run.cfg)" + kSteps + "\n",
       "PDF"},
      // So many loops that no count can help.
      {"2e9 loops",
       [](core::Config& c) {
         c.N_loops = 2000000000;
         c.fN_sim = 0.25f;
       },
       " [MAIN] OOPS! N_chains = 2 and N_loops = 2000000000, N_loops_EX0s = 0 (run.cfg): the fits "
       "of a run count at most 2147483647 steps over all chains and loops\n"},
  };
  for (const Case& k : cases) {
    core::Config c = small_run();
    k.change(c);
    EXPECT_EQ(check(c, k.mode), k.expected) << k.what;
  }
}

TEST(StepCounts, StepCountIsTheTruncatedSinglePrecisionProduct) {
  EXPECT_EQ(run::step_count(23, 3.5f), 80);  // 80.5, fraction dropped
  EXPECT_EQ(run::step_count(7, -0.5f), -3);
  EXPECT_EQ(run::step_count(4, 536870880.0f), 2147483520);
}
