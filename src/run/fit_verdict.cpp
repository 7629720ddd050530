#include "run/fit_verdict.hpp"

#include <cmath>
#include <sstream>

namespace korvandel::run {

namespace {

// The speed of light, km/s: the Doppler factor 1 + v/c of the kinematic
// kernel has no meaning for |v| at or beyond it.
constexpr double kClight = 299792.458;

// "name = value outside low ... upp", or empty when low <= value <= upp.
std::string outside(const char* name, float value, float low, float upp) {
  if (low <= value && value <= upp) return "";
  std::ostringstream s;
  s << name << " = " << value << " outside " << low << " ... " << upp;
  return s.str();
}

// Whether the kernel v0 +/- 6 vd of the kinematic convolution reaches the
// speed of light.
bool beyond_light(float v0, float vd) {
  return !(std::fabs(static_cast<double>(v0)) + 6.0 * std::fabs(static_cast<double>(vd)) < kClight);
}

// `reason` appended to `why`, "; " between reasons.
void add_reason(std::string& why, const std::string& reason) {
  if (reason.empty()) return;
  why += (why.empty() ? "" : "; ") + reason;
}

}  // namespace

std::string why_outcome_unusable(const core::State& st, const core::GridHeader& h) {
  const core::Run& r = st.run;
  const core::Config& c = r.cfg;
  std::string why;
  const auto add = [&why](const std::string& reason) { add_reason(why, reason); };
  if (h.run_mode != "FXK") {
    add(outside("v0", r.v0, c.v0_low, c.v0_upp));
    add(outside("vd", r.vd, c.vd_low, c.vd_upp));
  }
  // The kinematics of the start (the first loop smooths the base with them)
  // and of the end.
  const float v0_ini = r.rec.v0_ini, vd_ini = r.rec.vd_ini;
  if (beyond_light(v0_ini, vd_ini)) {
    std::ostringstream s;
    s << "the start values (v0 = " << v0_ini << ", vd = " << vd_ini
      << " km/s) put the kernel v0 +/- 6 vd beyond the speed of light";
    add(s.str());
  }
  if (beyond_light(r.v0, r.vd) && (r.v0 != v0_ini || r.vd != vd_ini)) {
    std::ostringstream s;
    s << "the kernel of the fit (v0 = " << r.v0 << ", vd = " << r.vd
      << " km/s) reaches the speed of light";
    add(s.str());
  }
  for (int j = 1; j <= st.base.N_base; ++j) {
    if (!(r.x(j) <= c.fn_upp)) {
      std::ostringstream s;
      s << "x_j = " << r.x(j) << " of component " << j << " above fn_upp = " << c.fn_upp;
      add(s.str());
      break;
    }
  }
  add(outside("AV", r.AV, c.AV_low, c.AV_upp));
  if (st.yav_stuff.N_YAV_components != 0) add(outside("YAV", r.YAV, c.YAV_low, c.YAV_upp));
  return why;
}

std::string why_fit_unusable(const core::State& st, const core::GridHeader& h,
                             const output::Results& res) {
  std::string why;
  if (!std::isfinite(res.chi2_Nl)) add_reason(why, "chi2/Nl_eff has no finite value");
  if (!(res.sum_x > 0)) add_reason(why, "no light is fitted (sum of x_j = 0)");
  add_reason(why, why_outcome_unusable(st, h));
  return why;
}

}  // namespace korvandel::run
