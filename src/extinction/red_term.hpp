// The reddening term of a run: red_factor(i) = -0.4 (A(l_i)/A(V) - q_norm) on
// the fitting grid, so that a component with V-band extinction A is reddened
// by 10^(A red_factor(i)), a factor that is 1 at l_norm; and the
// per-component extinctions built from (AV, YAV).
#ifndef KORVANDEL_EXTINCTION_RED_TERM_HPP
#define KORVANDEL_EXTINCTION_RED_TERM_HPP

#include <cmath>
#include <string>
#include <string_view>

#include "core/arrays.hpp"
#include "core/state.hpp"
#include "core/text_records.hpp"

namespace korvandel::extinction {

// red_law_option: a built-in law ("CCM", "CAL", "HZ1".."HZ5", "GD1".."GD3")
// or, for any other 3 characters, the law file "ExtinctionLaw." + those
// characters; the file's table is held in l_fromfile, q_fromfile (Nlaw_max),
// and its number of points goes to *N_file when N_file is given (0 for a
// built-in law).
void Calc_red_term(std::string_view red_law_option, float l_norm, float R_V, int Nl,
                   const float* l, float* red_factor, float& q_norm,
                   core::Array1<float>& l_fromfile, core::Array1<float>& q_fromfile,
                   core::Writer& msg, int* N_file = nullptr);

// The built-in law that red_law_option names (its first 3 characters,
// exactly): 1 CCM, 2 CAL, 3 HZ1..HZ5, 4 GD1..GD3; 0 for any other name, which
// names the law file law_file_name(red_law_option).
int built_in_law(std::string_view red_law_option);
std::string law_file_name(std::string_view red_law_option);

// The reddening of a component of V-band extinction AV at a point of
// reddening term red_factor: 10^(AV red_factor), the exponent and the power
// in double from the single-precision values, rounded once to single.
inline float reddening_power(float AV, float red_factor) {
  return static_cast<float>(
      std::pow(10.0, static_cast<double>(AV) * static_cast<double>(red_factor)));
}

// AV_j(j) = AV, or AV + YAV for the components whose iYAV_flag is 1.
void update_av_array(const core::YavStuff& yav, int N_base, float AV, float YAV, float* AV_j);

}  // namespace korvandel::extinction

#endif
