// The reduced-base refit: after the main fits most components carry little or
// no light. The refit ranks the components by a given light vector, keeps the
// relevant ones (the brightest holding all but EX0s_Threshold of the light,
// "CUMUL", or those above EX0s_Threshold / N_base of it, "SMALL"), runs the
// fit loop on that smaller base and maps the result back onto the full base,
// where the dropped components get zero light.
//
// Arrays given as pointers point at element 1 (p[i - 1] is p(i)). The saved
// full base, the reduced chains and the ranking live in st.scratch.
#ifndef KORVANDEL_OPTIMIZER_REDUCED_BASE_HPP
#define KORVANDEL_OPTIMIZER_REDUCED_BASE_HPP

#include <string_view>

#include "core/state.hpp"
#include "core/text_records.hpp"
#include "optimizer/fit_loop.hpp"
#include "optimizer/random.hpp"

namespace korvandel::optimizer {

// How the reduced base is chosen.
struct ReducedBase {
  const float* x_prev = nullptr;  // light fractions that choose it (N_base); read before
                                  // any output is written, so it may be an output vector
  std::string_view EX0_method;    // "CUMUL" or "SMALL" (5 characters)
  float EX0s_Threshold = 0;       // light threshold of the method
  int N_base_min = 0;             // minimum size; a base with fewer components keeps them all
  int i_ScaleNsteps = 0;          // 1: N_sim and Nmax_steps scaled by (n + 3) / (N_base + 3)
  int i_FreezeKinLargeBase = 0;   // 1: the kinematics are held for a large reduced base
  float frac_FreezeKin = 0;       // fraction of N_base above which the reduced base is large
};

// What the refit reports besides its chains and its model.
struct ReducedFitOutcome {
  FitOutcome fit;                 // the fit on the reduced base
  int N_base_Relevant = 0;        // size of the reduced base
  int IsKinFixed = 0;             // the kinematic setting of that fit (1 also when the
                                  // reduced base was large enough to freeze them)
  int N_sim = 0, Nmax_steps = 0;  // the step counts of that fit
};

// Refits `chains` on the reduced base chosen by `reduced`, with `schedule` and
// `settings` as for Fit_Scubidu (settings.N_par: the full N_base + 3), and
// puts the result back on the full base: chainpar, Gpar_min and Gpar_ave get
// 0 for the dropped components; their entries of cpar_min are not touched.
// The reduced fit writes no age and mass lines (settings.i_PrintAgeMass is
// not read). On return the full base, its extinction flags, the parameter box
// and the help-move settings are as they were on entry.
ReducedFitOutcome EX0s_Fit_Scubi(core::State& st, Random& rng, int& idum, const Schedule& schedule,
                                 const FitSettings& settings, const ReducedBase& reduced,
                                 core::ChainSet& chains, FitModel model, core::Writer& msg);

}  // namespace korvandel::optimizer

#endif
