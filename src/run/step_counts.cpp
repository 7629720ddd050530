#include "run/step_counts.hpp"

#include <algorithm>
#include <climits>
#include <cmath>

#include "core/rounding.hpp"
#include "core/stop.hpp"

namespace korvandel::run {

namespace {

constexpr long long kIntMax = INT_MAX;
constexpr long long kIntMin = INT_MIN;
constexpr long long kCap = kIntMax + 1;  // "more than an int holds"

// Sums and products of non-negative counts, capped at kCap so that no
// combination of settings overflows here either.
long long add(long long a, long long b) { return std::min(a + b, kCap); }
long long mul(long long a, long long b) {
  if (a == 0 || b == 0) return 0;
  return a > kCap / b ? kCap : std::min(a * b, kCap);
}
long long pos(long long a) { return std::max(a, 0LL); }

// The freeze-in's step budget per chain; the sampling run's is at most it.
constexpr long long kFreezeInSteps = 1000000;

// One count of the four, from its per-parameter setting.
struct Count {
  const char* name;
  const char* setting;
  int record;  // of the configuration file
  float per_parameter;
  bool used;     // an engine call of this run takes it
  long long lo;  // the least value accepted
  float product = 0;
  bool in_int = false;  // the product truncates to an int
  long long value = 0;

  void derive(int N_par) {
    product = static_cast<float>(N_par) * per_parameter;  // single precision, as the fits form it
    in_int = product >= static_cast<float>(INT_MIN) && product < -static_cast<float>(INT_MIN);
    value = in_int ? static_cast<long long>(product) : 0;  // fraction dropped
  }
};

// The most steps with count k at v and the others as they stand.
long long steps_with(const StepPlan& p, const Count (&n)[4], int k, long long v) {
  long long a[4];
  for (int i = 0; i < 4; ++i) a[i] = i == k ? v : n[i].value;
  return most_steps(p, a[0], a[1], a[2], a[3]);
}

// The largest value of count k that keeps the run's steps within an int, the
// others as they stand; lo - 1 when even its least value does not. The steps
// grow with every count, so the values accepted are an interval.
long long largest_accepted(const StepPlan& p, const Count (&n)[4], int k) {
  long long lo = n[k].lo, hi = kIntMax;
  if (steps_with(p, n, k, lo) > kIntMax) return lo - 1;
  while (lo < hi) {
    const long long mid = lo + (hi - lo + 1) / 2;
    if (steps_with(p, n, k, mid) <= kIntMax) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return lo;
}

[[noreturn]] void refuse(const Count& n, int N_par, long long hi, bool steps_limit,
                         std::string_view arq_config, core::Writer& msg) {
  const std::string_view file = core::rtrim(arq_config);
  const std::string suffix =
      steps_limit ? ": the fits of a run count at most 2147483647 steps over all chains and loops"
                  : "";
  if (n.in_int) {
    msg.free(" [MAIN] OOPS! ", n.name, " = N_par x ", n.setting, " =", N_par, " x",
             n.per_parameter, " =", n.value, " outside", n.lo, " ...", hi, " (record", n.record,
             " of ", file, ")", suffix);
  } else {
    msg.free(" [MAIN] OOPS! ", n.name, " = N_par x ", n.setting, " =", N_par, " x",
             n.per_parameter, " outside", n.lo, " ...", hi, " (record", n.record, " of ", file,
             ")", suffix);
  }
  throw core::Stop(std::string(n.name) + " outside its limits").at(file, n.record);
}

}  // namespace

int step_count(int N_par, float per_parameter) {
  return core::trunc_int(static_cast<float>(N_par) * per_parameter);  // fraction dropped
}

StepPlan step_plan(const core::Config& c, int N_par, std::string_view run_mode) {
  StepPlan p;
  p.N_chains = c.N_chains;
  // FF's loops; RF when a clipping method may clip a point; BI unless the
  // last fit already ended at T <= 1 with the hard test and a threshold no
  // looser than the burn-in's (the test of the fit schedule).
  const bool may_clip = c.clip_method_option != core::fixed("NOCLIP", c.clip_method_option.size());
  const bool burn_in_over = c.Temp_fin <= 1.0f && c.GR_method == 1 && c.R_fin <= c.R_BurnIn;
  p.full_calls = pos(c.N_loops) + (may_clip ? 1 : 0) + (burn_in_over ? 0 : 1);
  p.pdf = run_mode == "PDF";
  p.ex0 = !p.pdf && c.N_loops_EX0s > 0;
  p.ex0_calls = p.ex0 ? c.N_loops_EX0s : 0;
  p.ex0_scaled = c.i_ScaleNsteps == 1;
  // The rescaled N_sim is at least 10 x (kept components + 3), and at most
  // the larger of the configured count and 10 x N_par (all components kept).
  p.ex0_floor = 10LL * N_par;
  return p;
}

long long most_steps(const StepPlan& p, long long N_sim, long long Nmax_steps, long long N_sim_EX0s,
                     long long Nmax_steps_EX0s) {
  // An engine call stops after the cycle whose steps pass Nmax_steps: at
  // most Nmax_steps + N_sim steps of each chain, and N_sim at least.
  const long long full = mul(p.full_calls, add(pos(N_sim), pos(Nmax_steps)));
  long long ex0 = 0;
  if (p.ex0) {
    long long n = N_sim_EX0s, m = Nmax_steps_EX0s;
    if (p.ex0_scaled) {  // the largest rescaled counts: every component kept
      n = std::max(n, p.ex0_floor);
      m = std::max(m, mul(10, n));
    }
    ex0 = mul(p.ex0_calls, add(pos(n), pos(m)));
  }
  long long most = mul(p.N_chains, add(full, ex0));
  if (p.pdf) most = std::max(most, mul(p.N_chains, add(pos(N_sim), kFreezeInSteps)));
  return most;
}

void check_step_counts(const core::Config& c, int N_par, std::string_view run_mode,
                       std::string_view arq_config, core::Writer& msg) {
  const StepPlan p = step_plan(c, N_par, run_mode);
  Count n[4] = {
      {"N_sim", "fN_sim", 75, c.fN_sim, true, 1},
      {"Nmax_steps", "fNmax_steps", 76, c.fNmax_steps, true, kIntMin},
      {"N_sim_EX0s", "fN_sim_EX0s", 100, c.fN_sim_EX0s, p.ex0, p.ex0_scaled ? kIntMin : 1},
      {"Nmax_steps_EX0s", "fNmax_steps_EX0s", 101, c.fNmax_steps_EX0s, p.ex0, kIntMin},
  };
  for (Count& k : n) k.derive(N_par);

  // Each count on its own: within the int range, and at least its least value.
  for (const Count& k : n) {
    if (k.used && (!k.in_int || k.value < k.lo)) refuse(k, N_par, kIntMax, false, arq_config, msg);
  }
  for (Count& k : n) {
    if (!k.used) k.value = 0;  // no engine call takes it
  }
  if (most_steps(p, n[0].value, n[1].value, n[2].value, n[3].value) <= kIntMax) return;

  // Too many steps: of the counts that alone can bring them back, the
  // largest (the first of equal ones) is named.
  int blamed = -1;
  long long blamed_hi = 0;
  for (int k = 0; k < 4; ++k) {
    if (!n[k].used || (blamed >= 0 && n[k].value <= n[blamed].value)) continue;
    const long long hi = largest_accepted(p, n, k);
    if (hi >= n[k].lo && n[k].value > hi) {
      blamed = k;
      blamed_hi = hi;
    }
  }
  if (blamed >= 0) refuse(n[blamed], N_par, blamed_hi, true, arq_config, msg);
  msg.free(" [MAIN] OOPS! N_chains =", c.N_chains, " and N_loops =", c.N_loops,
           ", N_loops_EX0s =", c.N_loops_EX0s, " (", core::rtrim(arq_config),
           "): the fits of a run count at most 2147483647 steps over all chains and loops");
  throw core::Stop("too many steps").at(arq_config);
}

}  // namespace korvandel::run
