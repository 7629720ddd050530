// The annealing Metropolis chains engine (its messages call it "Scubidu").
//
// N_chains Metropolis chains (Metropolis et al. 1953) run at one fixed
// temperature over the parameter vector (x_1 .. x_N_base, AV, YAV, fn), one
// parameter moved per step by a Gaussian step, until the chains pass the
// Gelman-Rubin test (Gelman & Rubin 1992) or the step budget is used up. The
// energy of a vector is chi2/2 with the fast chi2 of model/fast_chi2. While it
// runs, the engine adapts the step factors to a target acceptance, tracks
// every chain's best point and the global best point, and hands every step to
// the step sink its caller gives (the sampling run's chain-sample file).
//
// Array arguments given as pointers point at element 1 (p[i - 1] is p(i)).
// The call's own state (step factors, private step sizes, sums, means and
// variances, R_j) lives in st.scratch; nothing is allocated.
#ifndef KORVANDEL_OPTIMIZER_CHAINS_HPP
#define KORVANDEL_OPTIMIZER_CHAINS_HPP

#include "core/arrays.hpp"
#include "core/state.hpp"
#include "core/text_records.hpp"
#include "optimizer/random.hpp"

namespace korvandel::optimizer {

// Receives every step of every chain of an engine call, for the chain's
// position after the step.
class StepSink {
 public:
  virtual ~StepSink() = default;
  // Chain i_chain is at par (N_par values) with energy E = chi2/2 after step
  // i_step of the current cycle.
  virtual void step(int i_step, int i_chain, int N_par, const float* par, float E) = 0;
};

// The settings of one engine call.
struct EngineSettings {
  int N_par = 0;               // N_base + 3
  int N_chains = 0;            // 2 .. 1000
  int N_sim = 0;               // steps of every chain per cycle
  int Nmax_steps = 0;          // step budget per chain
  float Temp = 1;              // temperature
  float R_Threshold = 0;       // convergence threshold of Calc_GR_R
  int GR_method = 0;           // the verdict: 0 the soft convergence test, 1 the hard one
  float eff_target = 0;        // acceptance fraction the step factors are steered to
  const float* eps = nullptr;  // step size of each parameter (the call adapts a copy)
  int i_verbose_fits = 0;      // 0 silent, 1 messages, 2 or more also progress and summary
  StepSink* steps = nullptr;   // receives every step when not null
};

// What an engine call reports besides the chains.
struct EngineOutcome {
  int IsBurnInOver = 0;  // 1 when the chains converged
  float eff = 0;         // fraction of accepted steps
  int N_steps = 0;       // steps per chain done in this call
};

// Runs whole cycles of N_sim steps per chain at temperature Temp until the
// convergence test against R_Threshold passes (IsBurnInOver = 1) or N_steps
// exceeds Nmax_steps (IsBurnInOver = 0); at least one cycle always runs.
//
//   idum      in/out  random state of ran2
//   chains    in/out  chainpar: the current position of each chain; CEne: out,
//                     the energy of each chain's final position; cpar_min,
//                     CEne_min, Gpar_min, GE_min: the best points so far;
//                     Gpar_ave: per parameter, mean over chains of the chain means
//
// Per parameter, the minimum and maximum over chains of the final positions
// go to st.scratch.par_lo and par_hi. Reads and writes st.scubi.alpha (the
// chains' mean step factor carries over to the next call) and writes
// st.scubi.N_par_GR.
EngineOutcome scubiducadevoce(core::State& st, Random& rng, int& idum,
                              const EngineSettings& settings, core::ChainSet& chains,
                              core::Writer& msg);

}  // namespace korvandel::optimizer

#endif
