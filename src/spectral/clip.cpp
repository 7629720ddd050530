#include "spectral/clip.hpp"

#include <cmath>

#include "spectral/stats.hpp"

namespace korvandel::spectral {

using core::A;
using core::I;
using core::Lit;
using core::X;

void Clip_Spectrum(core::State& st, std::string& clip_method_option, const float* f_syn,
                   float sig_clip_threshold, float* f_mask, int NOl_eff, int& Nl_eff,
                   int& Ntot_cliped, int& i_CLIP_BUG_FLAG, core::Writer& msg) {
  core::Obs& obs = st.obs;
  core::Array1<float>& saved = st.scratch.clip_wei;  // residuals, then the weights on entry
  const std::string method = core::fixed(clip_method_option, 6);

  const bool relres = method == "RELRES";
  const bool weighted = method == "NSIGMA" || relres;  // residuals in units of the error
  bool pass = false;
  float limit = sig_clip_threshold;
  if (method == "NSIGMA") {
    Ntot_cliped = 0;
    pass = true;
  } else if (relres || method == "ABSRES") {
    // The scatter of the residuals over the weighted points, judged from zero
    // (the mean is not used).
    int n = 0;
    for (int i = 1; i <= obs.Nl_obs; ++i) {
      const float w = obs.wei_obs(i);
      if (w > 0) {
        const float r = f_syn[i - 1] - obs.f_obs(i);
        saved(++n) = relres ? r * w : r;
      }
    }
    Ntot_cliped = 0;
    // With fewer than two weighted points the scatter has no value: no pass.
    if (n >= 2) {
      float ave = 0, var = 0;
      avevar(saved.data(), n, ave, var);
      const float sigma = std::sqrt(var);  // single precision
      limit = sig_clip_threshold * sigma;
      pass = true;
    }
  } else if (method != "NOCLIP") {
    msg.write({Lit("[Clip_Spectrum] Bad clip_method_option: "), A()}, {method});
    msg.text("[Clip_Spectrum] Assuming method = NOCLIP");
    clip_method_option = "NOCLIP";
  }

  if (pass) {
    // One pass with the limit fixed before it.
    for (int i = 1; i <= obs.Nl_obs; ++i) {
      const float w = obs.wei_obs(i);
      saved(i) = w;
      if (!(w > 0)) continue;
      const float r = f_syn[i - 1] - obs.f_obs(i);
      const float residual = std::fabs(weighted ? w * r : r);
      if (residual > limit) {
        obs.wei_obs(i) = 0;
        f_mask[i - 1] = -1;
        ++Ntot_cliped;
        --Nl_eff;
      }
    }
  }

  if (Nl_eff <= 49) {
    msg.write({Lit("[Clip_Spectrum] Too few points to model!"), Lit(" clipping aborted "), I(5)},
              {Nl_eff});
    // Only a pass changes weights; the -1 marks of f_mask stay.
    if (pass) {
      for (int i = 1; i <= obs.Nl_obs; ++i) obs.wei_obs(i) = saved(i);
    }
    Nl_eff = NOl_eff;
    Ntot_cliped = 0;
    i_CLIP_BUG_FLAG = 1;
  }

  // 0.2 in single precision (slightly above 0.2), the product not rounded.
  if (static_cast<double>(Ntot_cliped) > static_cast<double>(0.2f) * NOl_eff) {
    msg.write({Lit("[Clip_Spectrum] WARNING ! > 20% of original data"),
               Lit(" are being clipped-out... "), I(5), X(3), I(5)},
              {Ntot_cliped, NOl_eff});
  }
}

}  // namespace korvandel::spectral
