// Sigma clipping of the observed spectrum against the best model: points
// whose residual exceeds a limit lose their weight, in a single pass with the
// limit fixed before the pass; clipping that would leave too few points is
// undone.
#ifndef KORVANDEL_SPECTRAL_CLIP_HPP
#define KORVANDEL_SPECTRAL_CLIP_HPP

#include <string>

#include "core/state.hpp"
#include "core/text_records.hpp"

namespace korvandel::spectral {

// Clips the points of st.obs (1..Nl_obs) with a positive weight whose residual
// is above the limit of `clip_method_option`:
//   "NSIGMA": |w (f_syn - f_obs)| > sig_clip_threshold;
//   "RELRES": |w (f_syn - f_obs)| > sig_clip_threshold * sigma of w (f_syn - f_obs);
//   "ABSRES": |f_syn - f_obs| > sig_clip_threshold * sigma of (f_syn - f_obs);
//   "NOCLIP": nothing.
// sigma is taken over the weighted points; with fewer than two of them it has
// no value and nothing is clipped. A clipped point gets weight 0 and f_mask
// -1; Nl_eff drops and Ntot_cliped grows by one. An unknown method becomes
// "NOCLIP" after two message lines. When 49 or fewer points would be left the
// weights are restored (the -1 marks stay), Nl_eff = NOl_eff, Ntot_cliped = 0
// and i_CLIP_BUG_FLAG = 1. st.scratch.clip_wei holds the weights on entry.
// Arrays point at element 1.
void Clip_Spectrum(core::State& st, std::string& clip_method_option, const float* f_syn,
                   float sig_clip_threshold, float* f_mask, int NOl_eff, int& Nl_eff,
                   int& Ntot_cliped, int& i_CLIP_BUG_FLAG, core::Writer& msg);

}  // namespace korvandel::spectral

#endif
