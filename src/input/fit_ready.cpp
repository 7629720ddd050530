#include "input/fit_ready.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "core/stop.hpp"

namespace korvandel::input {

namespace {

// The largest single-precision value: the fit's chi2 (fpar_slowchi2,
// fpar_vfchi2) is rounded to single precision, so a sum beyond it is an
// infinite energy for every trial vector and the chains cannot move.
constexpr double kFloatMax = std::numeric_limits<float>::max();

// Why the points of the user's range [l_ini, l_fin] are not used, in the
// order in which the weights of run preparation test them.
struct PointCount {
  int in_range = 0;
  int flagged = 0;       // flag above 1, or no positive error in the spectrum
  int masked = 0;        // a mask weight of 0 or less
  int beyond_base = 0;   // outside the base grid less the cushion
  int faint = 0;         // flux not above fobs_threshold
  int tiny_error = 0;    // an error that vanishes in units of fobs_norm
};

PointCount count_points(const core::State& st, const core::GridHeader& h) {
  const core::Run& r = st.run;
  const core::Work& w = st.work;
  const bool has_base_grid = r.Nl_base >= 1;
  const float base_lo = has_base_grid ? w.ol_base(1) + r.cfg.dl_cushion : 0.0f;
  const float base_hi = has_base_grid ? w.ol_base(r.Nl_base) - r.cfg.dl_cushion : 0.0f;
  PointCount n;
  for (int i = 1; i <= r.NOl_obs; ++i) {
    const float l = w.ol_obs(i);
    if (l < h.l_ini || l > h.l_fin) continue;
    ++n.in_range;
    const float m = w.f_mask(i);
    if (m == -2.0f) {
      ++n.flagged;
    } else if (m <= 0) {
      ++(has_base_grid && (l < base_lo || l > base_hi) ? n.beyond_base : n.masked);
    } else if (w.of_obs(i) <= r.cfg.fobs_threshold) {
      ++n.faint;
    } else if (!(w.oerr_obs(i) > 0)) {
      ++n.tiny_error;
    }
  }
  return n;
}

// Fewer usable points than free parameters: the chi2 has no unique minimum
// (with no point at all it is 0 for every model). The stop names the input
// that removed most of the points.
void refuse_too_few_points(const core::State& st, const core::GridHeader& h, core::Writer& msg) {
  const core::Run& r = st.run;
  const int n_free = free_parameters(st, h);
  if (r.NOl_eff >= n_free) return;
  const PointCount n = count_points(st, h);
  msg.free(" [MAIN] OOPS! Only", r.NOl_eff, " usable points for", n_free,
           " free parameters: of the", n.in_range, " points from l_ini to l_fin,", n.flagged,
           " are flagged or have no positive error,", n.masked, " are masked,", n.beyond_base,
           " lie beyond the base less dl_cushion,", n.faint, " are not above fobs_threshold =",
           r.cfg.fobs_threshold, " and", n.tiny_error,
           " have an error that vanishes in units of fobs_norm");
  msg.free(" [MAIN] Run aborted!");
  // A fitting range of fewer points than parameters is the grid file's.
  if (n.in_range < n_free) throw core::Stop("fitting range shorter than the parameters");
  std::string file = core::join_dir(h.obs_dir, r.rec.arq_obs);
  const int from_obs = n.flagged + n.tiny_error;
  if (n.masked > from_obs && n.masked >= n.beyond_base && n.masked >= n.faint) {
    file = core::join_dir(h.mask_dir, r.rec.arq_masks);
  } else if (n.beyond_base > from_obs && n.beyond_base >= n.faint) {
    // The base itself covers the range: the cushion takes it away.
    const bool covers = r.Nl_base >= 1 && st.work.ol_base(1) <= h.l_ini &&
                        h.l_fin <= st.work.ol_base(r.Nl_base);
    file = covers ? r.rec.arq_config : r.rec.arq_base;
  } else if (n.faint > from_obs) {
    file = r.rec.arq_config;
  }
  throw core::Stop("too few usable points").at(file);
}

// The chi2 of the data against a zero model, sum of (f_obs / err_obs)^2 over
// the usable points: every model near the data has a chi2 of that order, so
// it must stay within single precision.
void refuse_data_beyond_float(const core::State& st, const core::GridHeader& h, core::Writer& msg) {
  const core::Run& r = st.run;
  const core::Work& w = st.work;
  double sum = 0, worst = -1;
  int at = 0;
  for (int i = 1; i <= r.NOl_obs; ++i) {
    if (!(st.obs.wei_obs(i) > 0)) continue;
    const double t = static_cast<double>(w.of_obs(i)) * static_cast<double>(st.obs.wei_obs(i));
    const double term = std::isfinite(t) ? t * t : t;
    sum += term;
    if (!(term <= worst)) {
      worst = term;
      at = i;
    }
  }
  if (sum <= kFloatMax) return;
  const float m = w.f_mask(at);
  msg.free(" [MAIN] OOPS! The chi2 of the data is beyond single precision: at lambda =",
           w.ol_obs(at), " the flux", w.of_obs(at), " and the error", w.err_obs(at),
           " (in units of fobs_norm, the error divided by the mask weight", m,
           ") give a chi2 term above", static_cast<float>(kFloatMax));
  msg.free(" [MAIN] Run aborted!");
  // The mask file is at fault when its weight takes a point that would fit
  // beyond single precision.
  const double unmasked = static_cast<double>(w.of_obs(at)) / static_cast<double>(w.oerr_obs(at));
  const bool by_mask = m > 1.0f && unmasked * unmasked * r.NOl_eff <= kFloatMax;
  throw core::Stop("chi2 of the data beyond single precision")
      .at(by_mask ? core::join_dir(h.mask_dir, r.rec.arq_masks)
                  : core::join_dir(h.obs_dir, r.rec.arq_obs));
}

// The input that holds component j: its spectrum file, or for the built-in
// power law the configuration that asks for it.
std::string component_file(const core::State& st, int j) {
  const std::string& f = st.run.base_file[static_cast<std::size_t>(j - 1)];
  return f.empty() ? st.run.rec.arq_config : f;
}

// Every component on the fitting grid: finite, nowhere negative, and with a
// chi2 of the component alone that single precision holds at every point
// the kinematic kernel may carry its largest value to (the number of usable
// points times the largest weight and the largest flux, squared).
void refuse_bad_components(const core::State& st, core::Writer& msg) {
  const core::Run& r = st.run;
  const int N = r.NOl_obs;
  double w_max = 0;
  for (int i = 1; i <= N; ++i) w_max = std::fmax(w_max, st.obs.wei_obs(i));
  for (int j = 1; j <= st.base.N_base; ++j) {
    const float* f = st.obase.of_base.row(j);
    const std::string& name = r.component_j[static_cast<std::size_t>(j - 1)];
    const float fnorm = st.calcmass.fbase_norm(j);
    int at_max = 0;
    double f_max = 0;
    for (int i = 1; i <= N; ++i) {
      const float v = f[i - 1];
      if (!std::isfinite(v)) {
        msg.free(" [MAIN] OOPS! Base component", j, " ", core::rtrim(name),
                 " has no finite flux on the fitting grid: at lambda =", st.work.ol_obs(i),
                 " its flux in units of its flux at l_norm,", fnorm,
                 " is beyond single precision");
      } else if (v < 0 || fnorm < 0) {
        const float flux = v * fnorm;  // as resampled, single precision
        msg.free(" [MAIN] OOPS! Base component", j, " ", core::rtrim(name),
                 " has a negative flux on the fitting grid: at lambda =", st.work.ol_obs(i),
                 " its resampled flux is", flux, " and at l_norm", fnorm);
      }
      if (!(v >= 0) || !std::isfinite(v) || fnorm < 0) {
        msg.free(" [MAIN] Run aborted!");
        throw core::Stop("base component that no population can be").at(component_file(st, j));
      }
      if (v > f_max) {
        f_max = v;
        at_max = i;
      }
    }
    const double scale = w_max * f_max;
    if (static_cast<double>(r.NOl_eff) * scale * scale <= kFloatMax) continue;
    msg.free(" [MAIN] OOPS! Base component", j, " ", core::rtrim(name), " reaches", f_max,
             " times its flux at l_norm at lambda =", st.work.ol_obs(at_max),
             ": with weights up to", static_cast<float>(w_max), " over", r.NOl_eff,
             " points its chi2 is beyond single precision");
    msg.free(" [MAIN] Run aborted!");
    throw core::Stop("base component beyond single precision").at(component_file(st, j));
  }
}

}  // namespace

int free_parameters(const core::State& st, const core::GridHeader& h) {
  const bool yav_on = st.yav_stuff.N_YAV_components != 0;
  const bool kin_fitted = h.run_mode != "FXK";
  return st.base.N_base + 1 + (yav_on ? 1 : 0) + (kin_fitted ? 2 : 0);
}

void refuse_unfittable_run(const core::State& st, const core::GridHeader& h, core::Writer& msg) {
  refuse_too_few_points(st, h, msg);
  refuse_data_beyond_float(st, h, msg);
  refuse_bad_components(st, msg);
}

}  // namespace korvandel::input
