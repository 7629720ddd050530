// Reader of two-column spectrum files (wavelength, flux) that may begin with
// comment records marked by '#' in their first column.
#ifndef KORVANDEL_SPECTRAL_READ_SPECTRUM_HPP
#define KORVANDEL_SPECTRAL_READ_SPECTRUM_HPP

#include <string_view>

#include "core/text_records.hpp"

namespace korvandel::spectral {

// Reads at most Nl_max data records of `arq` into l(1..N), f(1..N).
void ReadSpecWithHeader(std::string_view arq, int Nl_max, int& N, float* l, float* f,
                        core::Writer& msg);

}  // namespace korvandel::spectral

#endif
