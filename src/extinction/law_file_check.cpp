#include "extinction/law_file_check.hpp"

#include <cmath>
#include <string>

#include "core/stop.hpp"
#include "extinction/red_term.hpp"

namespace korvandel::extinction {

namespace {

// log10 of the largest single-precision value, rounded down: with every
// |A(lambda)/A(V)| below kQmax the reddening 10^(0.4 (q - q_norm)) of one
// magnitude in V between any two points of the curve stays within it.
constexpr double kLog10FloatMax = 38.0;
constexpr double kQmax = kLog10FloatMax / 0.8;

// Whether a pair of adjacent points of the table brackets l, as the
// interpolation of Calc_red_term takes them.
bool bracketed(float l, int N_file, const float* lf) {
  for (int k = N_file - 2; k >= 0; --k) {
    if (lf[k] <= l && l <= lf[k + 1] && lf[k] != lf[k + 1]) return true;
  }
  return false;
}

[[noreturn]] void refuse(const std::string& name, core::Writer& msg) {
  msg.free("[Calc_red_term] Run aborted!");
  throw core::Stop("law file that gives no extinction curve").at(name);
}

}  // namespace

void refuse_unusable_law_file(std::string_view red_law_option, float l_norm, float l_ini,
                              float l_fin, int Nl, const float* l, int N_file,
                              const float* lf, const float* qf, core::Writer& msg) {
  const std::string name = law_file_name(red_law_option);
  if (N_file < 2) {
    msg.free("[Calc_red_term] OOPS! File ", name, " holds", N_file,
             " points: an extinction curve needs two at least");
    refuse(name, msg);
  }
  bool increasing = true;
  for (int k = 0; k < N_file; ++k) {
    if (!(lf[k] > 0) || !std::isfinite(lf[k])) {
      msg.free("[Calc_red_term] OOPS! File ", name, ", point", k + 1, ": lambda =", lf[k],
               " is not a positive wavelength");
      refuse(name, msg);
    }
    if (!(std::fabs(static_cast<double>(qf[k])) < kQmax)) {
      msg.free("[Calc_red_term] OOPS! File ", name, ", point", k + 1, ": A(lambda)/A(V) =",
               qf[k], " is not within +/-", static_cast<float>(kQmax),
               ": one magnitude in V would redden beyond single precision");
      refuse(name, msg);
    }
    if (k > 0 && lf[k] < lf[k - 1]) increasing = false;
  }
  // The wavelengths the run uses: l_norm, and the fitting range (each grid
  // point in it; its ends when no grid is given). A table in increasing order
  // covers the span of its first and last point.
  const auto covered = [&](float x) {
    if (increasing) return lf[0] <= x && x <= lf[N_file - 1] && lf[0] < lf[N_file - 1];
    return bracketed(x, N_file, lf);
  };
  float missed = l_norm;
  bool ok = covered(l_norm);
  if (ok && Nl == 0) {
    ok = covered(l_ini) && covered(l_fin);
    missed = covered(l_ini) ? l_fin : l_ini;
  }
  for (int i = 0; ok && i < Nl; ++i) {
    if (l[i] < l_ini || l[i] > l_fin) continue;
    ok = covered(l[i]);
    missed = l[i];
  }
  if (ok) return;
  msg.free("[Calc_red_term] OOPS! File ", name, " gives no extinction at lambda =", missed,
           ": its points from", lf[0], " to", lf[N_file - 1], " must cover l_norm =", l_norm,
           " and the fitting range", l_ini, " to", l_fin);
  refuse(name, msg);
}

}  // namespace korvandel::extinction
