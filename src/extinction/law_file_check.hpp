// What a law file must give for a fit to mean anything: at least two
// points, every wavelength positive (the interpolation runs in 1/lambda),
// values of A(lambda)/A(V) for which the reddening of one magnitude in V
// between any two points stays within single precision, and a curve at l_norm and over the whole
// fitting range [l_ini, l_fin]. Where no pair of points brackets a
// wavelength the law is 0 there, and the model would be reddened by an
// extinction curve that the file does not hold.
#ifndef KORVANDEL_EXTINCTION_LAW_FILE_CHECK_HPP
#define KORVANDEL_EXTINCTION_LAW_FILE_CHECK_HPP

#include <string_view>

#include "core/text_records.hpp"

namespace korvandel::extinction {

// The table of the law file of red_law_option as Calc_red_term read it
// (N_file points lf, qf). `l` holds the Nl points of
// the fitting grid (Nl 0: the range [l_ini, l_fin] is tested at its ends and
// at l_norm only). Stops, after its message lines, when the table fails one
// of the tests above; the stop names the file (and the message the point at
// fault, where there is one).
void refuse_unusable_law_file(std::string_view red_law_option, float l_norm, float l_ini,
                              float l_fin, int Nl, const float* l, int N_file,
                              const float* lf, const float* qf, core::Writer& msg);

}  // namespace korvandel::extinction

#endif
