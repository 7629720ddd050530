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
// Array arguments given as pointers point at element 1 (p[i - 1] is p(i)).
// The call's local arrays (step sizes, chain energies, the engine's ranges)
// live in st.scratch; the model of the per-loop report goes to st.work.f_aux1.
#ifndef KORVANDEL_OPTIMIZER_FIT_LOOP_HPP
#define KORVANDEL_OPTIMIZER_FIT_LOOP_HPP

#include "optimizer/random.hpp"
#include "core/arrays.hpp"
#include "core/state.hpp"
#include "core/text_records.hpp"

namespace korvandel::optimizer {

//   i_verbose_fits  in      0 silent; > 0 the per-loop report and fit messages;
//                           > 1 also the step messages and the engine's lines
//   idum            in/out  random state of ran2
//   N_loops         in      number of annealing loops
//   v0_low, v0_upp  in      range accepted for a re-fitted v0
//   vd_low, vd_upp  in      range accepted for a re-fitted vd
//   x               out     light fractions of the best vector (N_base)
//   AV, YAV         out     its extinctions
//   v0, vd          in/out  kinematics, km/s
//   Nglobal_steps   out     chain steps of this fit (over all chains)
//   eff_ave         out     step-weighted mean acceptance fraction
//   Nl_eff          in      effective points, divides the reported chi2
//   i_PrintAgeMass  in      > 0: mean age, Z and mass lines every loop
//   N_par           in      N_base + 3
//   chainpar        in/out  chain positions, parameter index fastest
//   N_chains        in      number of chains
//   Temp_ini, Temp_fin  in  temperature of the first and of the last loop
//   fini_eps, ffin_eps  in  divisors of the parameter ranges: first and last steps
//   R_ini, R_fin    in      convergence threshold of the first and of the last loop
//   N_sim           in      steps per chain and engine cycle
//   Nmax_steps      in      step budget per engine call
//   i_Worst2Best    in      restart rule after each loop (1, 2, or none)
//   Gpar_min        in/out  best vector found (N_par)
//   GE_min          in/out  its energy
//   Gpar_ave        in/out  the engine's mean over chains of the chain means
//   cpar_min        out     best vector of each chain
//   CEne_min        out     its energy (N_chains)
//   IsKinFixed      in      1: the kinematics are held (no re-smoothing, no re-fit)
//   IsBurnInOver    out     the engine's convergence verdict of the last loop
//
// On return f_base holds the unsmoothed spectra (of_base) whatever the
// kinematic setting.
void Fit_Scubidu(core::State& st, Random& rng, int i_verbose_fits, int& idum, int N_loops,
                 float v0_low, float v0_upp, float vd_low, float vd_upp, float* x, float& AV,
                 float& YAV, float& v0, float& vd, int& Nglobal_steps, float& eff_ave,
                 int Nl_eff, int i_PrintAgeMass, int N_par, core::Array2<float>& chainpar,
                 int N_chains, float Temp_ini, float Temp_fin, float fini_eps, float ffin_eps,
                 float R_ini, float R_fin, int N_sim, int Nmax_steps, int i_Worst2Best,
                 float* Gpar_min, float& GE_min, float* Gpar_ave, core::Array2<float>& cpar_min,
                 float* CEne_min, int IsKinFixed, int& IsBurnInOver, core::Writer& msg);

}  // namespace korvandel::optimizer

#endif
