// The annealing Metropolis chains engine (its messages call it "Scubidu").
//
// N_chains Metropolis chains (Metropolis et al. 1953) run at one fixed
// temperature over the parameter vector (x_1 .. x_N_base, AV, YAV, fn), one
// parameter moved per step by a Gaussian step, until the chains pass the
// Gelman-Rubin test (Gelman & Rubin 1992) or the step budget is used up. The
// energy of a vector is chi2/2 with the fast chi2 of model/fast_chi2. While it
// runs, the engine adapts the step factors to a target acceptance, tracks
// every chain's best point and the global best point, and hands every step to
// the chain-sample writer when a chain-sample file is open.
//
// Array arguments given as pointers point at element 1 (p[i - 1] is p(i)).
// The call's own state (step factors, private step sizes, sums, means and
// variances, R_j) lives in st.scratch; nothing is allocated.
#ifndef KORVANDEL_OPTIMIZER_CHAINS_HPP
#define KORVANDEL_OPTIMIZER_CHAINS_HPP

#include "optimizer/random.hpp"
#include "core/arrays.hpp"
#include "core/state.hpp"
#include "core/text_records.hpp"

namespace korvandel::optimizer {

// Runs whole cycles of N_sim steps per chain at temperature Temp until the
// convergence test against R_Threshold passes (IsBurnInOver = 1) or N_steps
// exceeds Nmax_steps (IsBurnInOver = 0); at least one cycle always runs.
//
//   idum          in/out  random state of ran2
//   N_par         in      N_base + 3
//   N_chains      in      2 .. 1000
//   N_sim         in      steps of every chain per cycle
//   Nmax_steps    in      step budget per chain
//   Temp          in      temperature
//   R_Threshold   in      convergence threshold of Calc_GR_R
//   i_verbose_fits in     0 silent, 1 messages, 2 or more also progress and summary
//   IsBurnInOver  out     1 when the chains converged
//   chainpar      in/out  current position of each chain, parameter index fastest
//   CEne          out     energy of each chain's final position
//   eps           in      step size of each parameter (the call adapts a copy)
//   eff           out     fraction of accepted steps
//   N_steps       out     steps per chain done in this call
//   Gpar_min      in/out  best vector found so far
//   GE_min        in/out  its energy
//   cpar_min      in/out  best vector of each chain
//   CEne_min      in/out  its energy
//   par_lo, par_hi out    per parameter, min and max over chains of the final positions
//   Gpar_ave      in/out  per parameter, mean over chains of the chain means
//
// Reads and writes st.scubi.alpha (the chains' mean step factor carries over to
// the next call) and writes st.scubi.N_par_GR.
void scubiducadevoce(core::State& st, Random& rng, int& idum, int N_par, int N_chains, int N_sim,
                     int Nmax_steps, float Temp, float R_Threshold, int i_verbose_fits,
                     int& IsBurnInOver, core::Array2<float>& chainpar, float* CEne,
                     const float* eps, float& eff, int& N_steps, float* Gpar_min, float& GE_min,
                     core::Array2<float>& cpar_min, float* CEne_min, float* par_lo, float* par_hi,
                     float* Gpar_ave, core::Writer& msg);

}  // namespace korvandel::optimizer

#endif
