// The reduced-base refit: after the main fits most components carry little or
// no light. The refit ranks the components by a given light vector, keeps the
// relevant ones (the brightest holding all but EX0s_Threshold of the light,
// "CUMUL", or those above EX0s_Threshold / N_base of it, "SMALL"), runs the
// fit loop on that smaller base and maps the result back onto the full base,
// where the dropped components get zero light.
//
// Array arguments given as pointers point at element 1 (p[i - 1] is p(i)).
// The saved full base, the reduced chain arrays and the reduced vectors live
// in st.scratch.
#ifndef KORVANDEL_OPTIMIZER_REDUCED_BASE_HPP
#define KORVANDEL_OPTIMIZER_REDUCED_BASE_HPP

#include <string_view>

#include "optimizer/random.hpp"
#include "core/arrays.hpp"
#include "core/state.hpp"
#include "core/text_records.hpp"

namespace korvandel::optimizer {

// Arguments 1 to 15 and 17 to 33 as for Fit_Scubidu, which receives them; the
// reduced fit always gets 0 as its i_PrintAgeMass (argument 16 is not read).
//   N_par           in/out  full N_base + 3 on entry and on return
//   chainpar        in/out  start positions on the full base; results on return
//                           (dropped components 0)
//   N_sim, Nmax_steps in/out scaled to the reduced base when i_ScaleNsteps = 1
//   cpar_min        out     entries of dropped components are not touched
//   x_prev          in      light fractions that choose the reduced base (N_base);
//                           read before any output is written, so it may be
//                           one of the output vectors
//   EX0_method      in      "CUMUL" or "SMALL" (5 characters)
//   EX0s_Threshold  in      light threshold of the method
//   N_base_min      in      minimum size of the reduced base; a base with fewer
//                           components keeps them all
//   IsKinFixed      in/out  set to 1 when the reduced base is large and
//                           i_FreezeKinLargeBase = 1
//   IsBurnInOver    out     the reduced fit's verdict
//   N_base_Relevant out     size of the reduced base
//   i_ScaleNsteps   in      1: scale N_sim and Nmax_steps by (n + 3) / (N_base + 3)
//   i_FreezeKinLargeBase in 1: freeze the kinematics for a large reduced base
//   frac_FreezeKin  in      fraction of N_base above which the reduced base is large
void EX0s_Fit_Scubi(core::State& st, Random& rng, int i_verbose_fits, int& idum, int N_loops,
                    float v0_low, float v0_upp, float vd_low, float vd_upp, float* x, float& AV,
                    float& YAV, float& v0, float& vd, int& Nglobal_steps, float& eff_ave,
                    int Nl_eff, int i_PrintAgeMass_ignored, int& N_par,
                    core::Array2<float>& chainpar, int N_chains, float Temp_ini, float Temp_fin,
                    float fini_eps, float ffin_eps, float R_ini, float R_fin, int& N_sim,
                    int& Nmax_steps, int i_Worst2Best, float* Gpar_min, float& GE_min,
                    float* Gpar_ave, core::Array2<float>& cpar_min, float* CEne_min,
                    const float* x_prev, std::string_view EX0_method, float EX0s_Threshold,
                    int N_base_min, int& IsKinFixed, int& IsBurnInOver, int& N_base_Relevant,
                    int i_ScaleNsteps, int i_FreezeKinLargeBase, float frac_FreezeKin,
                    core::Writer& msg);

}  // namespace korvandel::optimizer

#endif
