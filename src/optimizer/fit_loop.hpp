// The fit loop: one complete annealing fit of the parameter vector
// (x_1 .. x_N_base, AV, YAV, fn) together with the stellar kinematics v0, vd.
//
// Each of N_loops loops smooths the base to the current kinematics, checks the
// AV series of the fast chi2 against the slow chi2 (adding terms until they
// agree to 0.1 per cent), lowers temperature, convergence threshold and step
// sizes along geometric schedules, runs the chains engine at that temperature,
// polishes the extinctions of every chain's best point and of the global best
// point on a brute-force AV (x YAV) grid, restarts the chains and re-fits vd
// and then v0 by bracketing and golden-section search (Numerical Recipes sec.
// 10.1). The energy of a vector is E = chi2 / 2 with the fast chi2 in full
// (mode 0) evaluation.
//
// Arrays given as pointers point at element 1 (p[i - 1] is p(i)). The call's
// local arrays (step sizes, the engine's ranges) live in st.scratch; the
// model of the per-loop report goes to st.work.f_aux1.
#ifndef KORVANDEL_OPTIMIZER_FIT_LOOP_HPP
#define KORVANDEL_OPTIMIZER_FIT_LOOP_HPP

#include "core/arrays.hpp"
#include "core/state.hpp"
#include "core/text_records.hpp"
#include "optimizer/chains.hpp"
#include "optimizer/random.hpp"

namespace korvandel::optimizer {

// The annealing schedule of one fit: temperature, convergence threshold and
// step sizes go geometrically from their first to their last values over
// N_loops loops.
struct Schedule {
  int N_loops = 0;                   // number of annealing loops
  float Temp_ini = 0, Temp_fin = 0;  // temperature of the first and of the last loop
  float fini_eps = 0, ffin_eps = 0;  // divisors of the parameter ranges: first and last steps
  float R_ini = 0, R_fin = 0;        // convergence threshold of the first and of the last loop
  int GR_method = 0;                 // the engine's verdict: 0 the soft test, 1 the hard one
  int N_sim = 0;                     // steps per chain and engine cycle
  int Nmax_steps = 0;                // step budget per engine call
  float eff_target = 0;              // acceptance fraction the engine steers its steps to
  int i_Worst2Best = 0;              // restart rule after each loop (1, 2, or none)
};

// How a fit runs, besides its schedule.
struct FitSettings {
  int N_par = 0;                 // N_base + 3
  int N_chains = 0;              // number of chains
  int Nl_eff = 0;                // effective points, divides the reported chi2
  int IsKinFixed = 0;            // 1: the kinematics are held (no re-smoothing, no re-fit)
  float v0_low = 0, v0_upp = 0;  // range accepted for a re-fitted v0, km/s
  float vd_low = 0, vd_upp = 0;  // range accepted for a re-fitted vd, km/s
  int i_verbose_fits = 0;        // 0 silent; > 0 the per-loop report and fit messages;
                                 // > 1 also the step messages and the engine's lines
  int i_PrintAgeMass = 0;        // > 0: mean age, Z and mass lines every loop
  StepSink* steps = nullptr;     // receives every chain step when not null
};

// Where a fit puts its best model.
struct FitModel {
  float* x;   // out: light fractions of the best vector (N_base)
  float& AV;  // out: its extinctions
  float& YAV;
  float& v0;  // in/out: kinematics, km/s
  float& vd;
};

// What a fit reports besides its chains and its model.
struct FitOutcome {
  int Nglobal_steps = 0;  // chain steps of this fit (over all chains)
  float eff_ave = 0;      // step-weighted mean acceptance fraction
  int IsBurnInOver = 0;   // the engine's convergence verdict of the last loop
  bool series_agreed = true;  // false when a loop's AV series reached its cap before the fast
                              // chi2 agreed with the slow one (the fit goes on with it)
};

// One annealing fit of `chains` (chainpar: the starting positions, in/out;
// Gpar_min, GE_min: the best vector found and its energy, in/out; Gpar_ave:
// the engine's mean over chains of the chain means, in/out; cpar_min,
// CEne_min, CEne: out). idum is the random state of ran2 (in/out).
//
// On return f_base holds the unsmoothed spectra (of_base) whatever the
// kinematic setting.
FitOutcome Fit_Scubidu(core::State& st, Random& rng, int& idum, const Schedule& schedule,
                       const FitSettings& settings, core::ChainSet& chains, FitModel model,
                       core::Writer& msg);

}  // namespace korvandel::optimizer

#endif
