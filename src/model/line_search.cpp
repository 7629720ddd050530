#include "model/line_search.hpp"

#include <cmath>
#include <utility>

#include "extinction/red_term.hpp"
#include "model/gauss_smooth.hpp"
#include "model/synth.hpp"

namespace korvandel::model {

namespace {

// Numerical Recipes sec. 10.1, in single precision.
constexpr float GOLD = 1.618034f;   // ratio of successive bracket expansions
constexpr float GLIMIT = 100.0f;    // largest parabolic step, in units of the last interval
constexpr float TINY = 1.0e-20f;    // floor of the parabola's denominator
constexpr float R = 0.618034f;      // golden-section ratio
constexpr float C = 0.381966f;      // 1 - R

// Golden-section steps allowed. Each step shrinks the bracket by R, so any
// bracket within the range of single precision meets the relative tolerance
// in fewer than 400 steps, unless it closes in on 0: there |x1| + |x2|
// shrinks with the bracket and the test can never be met (with a flat
// objective and an end at 0 the points even stall among the denormals).
// The bound ends that case with the best point found.
constexpr int kMaxReductions = 1000;

// The bracket search has no natural end for a function that keeps
// decreasing (or stays flat) outward; after this many expansions it returns
// the last triple, which then does not bracket a minimum.
constexpr int kMaxExpansions = 100;

}  // namespace

bool mnbrak(float& ax, float& bx, float& cx, float& fa, float& fb, float& fc, const Objective& f) {
  fa = f(ax);
  fb = f(bx);
  if (fb > fa) {  // go downhill from ax to bx
    std::swap(ax, bx);
    std::swap(fa, fb);
  }
  cx = bx + GOLD * (bx - ax);
  fc = f(cx);
  for (int expansion = 0; fb >= fc && expansion < kMaxExpansions; ++expansion) {
    // Parabolic extrapolation through (ax, bx, cx); TINY keeps the
    // denominator away from 0, with the sign of q - r (0 counted positive).
    const float r = (bx - ax) * (fb - fc);
    const float q = (bx - cx) * (fb - fa);
    const float qr = q - r;
    const float d = qr >= 0.0f ? std::fmax(std::fabs(qr), TINY) : -std::fmax(std::fabs(qr), TINY);
    float u = bx - ((bx - cx) * q - (bx - ax) * r) / (2.0f * d);
    const float ulim = bx + GLIMIT * (cx - bx);
    float fu;
    if ((bx - u) * (u - cx) > 0.0f) {  // u between bx and cx
      fu = f(u);
      if (fu < fc) {  // minimum between bx and cx
        ax = bx;
        fa = fb;
        bx = u;
        fb = fu;
        return true;
      }
      if (fu > fb) {  // minimum between ax and u
        cx = u;
        fc = fu;
        return true;
      }
      u = cx + GOLD * (cx - bx);  // the parabola did not help: magnify
      fu = f(u);
    } else if ((cx - u) * (u - ulim) > 0.0f) {  // u between cx and its limit
      fu = f(u);
      if (fu < fc) {
        bx = cx;
        cx = u;
        u = cx + GOLD * (cx - bx);
        fb = fc;
        fc = fu;
        fu = f(u);
      }
    } else if ((u - ulim) * (ulim - cx) >= 0.0f) {  // limit the parabolic step
      u = ulim;
      fu = f(u);
    } else {  // parabola rejected: default magnification
      u = cx + GOLD * (cx - bx);
      fu = f(u);
    }
    ax = bx;
    bx = cx;
    cx = u;
    fa = fb;
    fb = fc;
    fc = fu;
  }
  return fb < fc;  // false: the expansions ran out first
}

bool golden(float ax, float bx, float cx, const Objective& f, float tol, float& xmin, float& fmin) {
  float x0 = ax;
  float x3 = cx;
  float x1, x2;
  if (std::fabs(cx - bx) > std::fabs(bx - ax)) {  // the new point goes in the larger segment
    x1 = bx;
    x2 = bx + C * (cx - bx);
  } else {
    x2 = bx;
    x1 = bx - C * (bx - ax);
  }
  float f1 = f(x1);
  float f2 = f(x2);
  const auto open = [&] { return std::fabs(x3 - x0) > tol * (std::fabs(x1) + std::fabs(x2)); };
  for (int step = 0; open() && step < kMaxReductions; ++step) {
    if (f2 < f1) {
      x0 = x1;
      x1 = x2;
      x2 = R * x1 + C * x3;
      f1 = f2;
      f2 = f(x2);
    } else {
      x3 = x2;
      x2 = x1;
      x1 = R * x2 + C * x0;
      f2 = f1;
      f1 = f(x1);
    }
  }
  const bool converged = !open();
  if (f1 < f2) {
    xmin = x1;
    fmin = f1;
  } else {
    xmin = x2;  // ties keep x2
    fmin = f2;
  }
  return converged;
}

namespace {

// chi2 of f_gs smoothed at (v0, vd) onto the grid of obs, into `fsyn`.
double smoothed_chi2(core::State& st, float v0, float vd, core::Array1<float>& fsyn,
                     core::Writer& msg) {
  const core::GoldenSearchAux& gs = st.goldensearch_aux;
  const core::Obs& obs = st.obs;
  GaussSmooth(gs.Nl_gs, gs.l_gs.data(), gs.f_gs.data(), v0, vd, st.n_gauss, obs.Nl_obs,
              obs.l_obs.data(), fsyn.data(), st.scratch.gauss, msg);
  // The slow chi2's sum, so that the search at the held values reproduces
  // the chi2 of the current model.
  return weighted_chi2(obs, fsyn.data());
}

}  // namespace

double fun_vd_chi2(core::State& st, float vd, core::Writer& msg) {
  return smoothed_chi2(st, st.goldensearch_aux.v0_gs, vd, st.scratch.fun_vd, msg);
}

double fun_v0_chi2(core::State& st, float v0, core::Writer& msg) {
  return smoothed_chi2(st, v0, st.goldensearch_aux.vd_gs, st.scratch.fun_v0, msg);
}

// With m_i = 10^(AV r_i) f_ssp(i) over the points of positive weight, the
// least-squares scale is x_ssp = sum w^2 m f_obs / sum w^2 m^2 and chi2 =
// sum ((f_obs - x_ssp m) w)^2, all in single precision. When no point has a
// positive weight, or the component vanishes on all of them (den = 0), there
// is nothing to scale: x_ssp = 0 and chi2 is that of a zero model, the plain
// sum of (f_obs w)^2 (0 with no weighted point).
float f_ssp_chi2_av(core::State& st, float AV) {
  const core::Obs& obs = st.obs;
  const float* f_ssp = st.ssp_chi2_stuff.f_ssp.data();
  float* m = st.scratch.ssp_m.data();
  float num = 0.0f;
  float den = 0.0f;
  for (int i = 1; i <= obs.Nl_obs; ++i) {
    const float w = obs.wei_obs(i);
    if (!(w > 0.0f)) continue;
    m[i - 1] = extinction::reddening_power(AV, st.red_factor(i)) * f_ssp[i - 1];
    const float w2 = w * w;
    num = num + w2 * m[i - 1] * obs.f_obs(i);  // single-precision sums, i ascending:
    den = den + w2 * (m[i - 1] * m[i - 1]);    // (w^2 m) f_obs and w^2 m^2, as written
  }
  const float x_ssp = den != 0.0f ? num / den : 0.0f;
  st.ssp_chi2_stuff.x_ssp = x_ssp;
  float chi2 = 0.0f;
  for (int i = 1; i <= obs.Nl_obs; ++i) {
    const float w = obs.wei_obs(i);
    if (!(w > 0.0f)) continue;
    const float r = (obs.f_obs(i) - x_ssp * m[i - 1]) * w;
    chi2 = chi2 + r * r;  // single-precision sum, i ascending
  }
  return chi2;
}

}  // namespace korvandel::model
