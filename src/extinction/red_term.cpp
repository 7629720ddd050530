#include "extinction/red_term.hpp"

#include <string>

#include "core/stop.hpp"
#include "extinction/laws.hpp"

namespace korvandel::extinction {

namespace {

// A(l)/A(V) interpolated linearly in 1/l between the points of a law file.
// Every adjacent pair that brackets l is a candidate and the last one gives
// the value, so the pairs are scanned from the end. A pair of equal
// wavelengths spans no interval and is passed over (it would give 0/0).
// No bracketing pair: 0, there is no extrapolation.
float q_from_file(float l, int N_file, const float* lf, const float* qf) {
  for (int k = N_file - 2; k >= 0; --k) {
    if (lf[k] <= l && l <= lf[k + 1] && lf[k] != lf[k + 1]) {
      const float xk = 10000.0f / lf[k];
      const float xk1 = 10000.0f / lf[k + 1];
      return qf[k] + (qf[k + 1] - qf[k]) * (10000.0f / l - xk) / (xk1 - xk);
    }
  }
  return 0.0f;
}

// Reads the law file ExtinctionLaw.<opt> into (l_fromfile, q_fromfile) and
// returns its number of points; stops when it cannot be opened or holds
// Nlaw_max points or more. A point is one record of two reals: a record
// holding one value is a read error, not a wavelength paired with the next
// record's first value.
int read_law_file(const std::string& opt, core::Array1<float>& l_fromfile,
                  core::Array1<float>& q_fromfile, core::Writer& msg) {
  msg.free("[Calc_red_term] --> Will try reading extinction law ", "from file ExtinctionLaw.",
           opt, " ... ");
  const std::string name = law_file_name(opt);  // 17 characters
  if (!core::can_open(name)) {
    msg.free("[Calc_red_term] OOPS! Bad red_law_option: ", opt);
    msg.free("[Calc_red_term] File ExtinctionLaw.", opt, " does not exist either!");
    msg.free("[Calc_red_term] Run aborted!");
    throw core::Stop("Calc_red_term: no law file " + name).at(name);
  }
  int N_file = -1;
  {
    core::InFile file(name, msg);
    for (int k = 1; k <= core::Nlaw_max; ++k) {
      if (!file.reader().read({&l_fromfile(k), &q_fromfile(k)}, core::AtEnd::Expected,
                              core::Spread::OneRecord)) {
        N_file = k - 1;
        break;
      }
    }
  }  // the file is closed here
  if (N_file < 0) {  // record Nlaw_max was read and the file had not ended
    msg.free("[Calc_red_term] OOOPS! Should not be here!");
    msg.free("[Calc_red_term] ", "Too many points in  your ExtinctionLaw file? Run aborted!");
    throw core::Stop("Calc_red_term: too many points in " + name).at(name, core::Nlaw_max);
  }
  return N_file;
}

}  // namespace

int built_in_law(std::string_view red_law_option) {
  // By exact 3-character match.
  const std::string opt = core::fixed(red_law_option, 3);
  if (opt == "CCM") return 1;
  if (opt == "CAL") return 2;
  if (opt.compare(0, 2, "HZ") == 0 && opt[2] >= '1' && opt[2] <= '5') return 3;
  if (opt == "GD1" || opt == "GD2" || opt == "GD3") return 4;
  return 0;
}

std::string law_file_name(std::string_view red_law_option) {
  return "ExtinctionLaw." + core::fixed(red_law_option, 3);
}

void Calc_red_term(std::string_view red_law_option, float l_norm, float R_V, int Nl,
                   const float* l, float* red_factor, float& q_norm,
                   core::Array1<float>& l_fromfile, core::Array1<float>& q_fromfile,
                   core::Writer& msg, int* N_file) {
  const std::string opt = core::fixed(red_law_option, 3);
  const int law = built_in_law(opt);
  if (N_file != nullptr) *N_file = 0;
  if (law != 0) {
    const int hz = opt[2] - '0';
    const auto A = [&](float lam) -> float {
      switch (law) {
        case 1: return cardelli_redlaw(lam, R_V);
        case 2: return calzetti_redlaw(lam);
        case 3: return hyperz_redlaw(lam, hz, msg);
        default: return gordontab4_redlaw(lam, opt, msg);
      }
    };
    q_norm = A(l_norm);
    for (int i = 0; i < Nl; ++i) {
      const float a = A(l[i]);  // A(l_i) as a single-precision real
      red_factor[i] = l[i] == l_norm ? 0.0f : -0.4f * (a - q_norm);
    }
    return;
  }

  // Any other name: the law file.
  const int N_read = read_law_file(opt, l_fromfile, q_fromfile, msg);
  if (N_file != nullptr) *N_file = N_read;
  const float* lf = l_fromfile.data();
  const float* qf = q_fromfile.data();
  q_norm = q_from_file(l_norm, N_read, lf, qf);
  for (int i = 0; i < Nl; ++i) {
    const float q = q_from_file(l[i], N_read, lf, qf);
    red_factor[i] = l[i] == l_norm ? 0.0f : -0.4f * (q - q_norm);
  }
  msg.free("[Calc_red_term] --> ", "Ok! Read Extinction Law file!");
}

void update_av_array(const core::YavStuff& yav, int N_base, float AV, float YAV, float* AV_j) {
  for (int j = 1; j <= N_base; ++j) {
    AV_j[j - 1] = yav.iYAV_flag(j) == 1 ? AV + YAV : AV;
  }
}

}  // namespace korvandel::extinction
