// Reader of two-column spectrum files (wavelength, flux) that may begin with
// comment records marked by '#' in their first column.
#ifndef KORVANDEL_SPECTRAL_READ_SPECTRUM_HPP
#define KORVANDEL_SPECTRAL_READ_SPECTRUM_HPP

#include <string_view>

#include "core/text_records.hpp"

namespace korvandel::spectral {

// Reads at most Nl_max data records of `arq` into l(1..N), f(1..N). When
// `records` is given, records(i) is the number of the record (1 for the
// first of the file) on which point i ends, for messages that name it.
void ReadSpecWithHeader(std::string_view arq, int Nl_max, int& N, float* l, float* f,
                        core::Writer& msg, int* records = nullptr);

}  // namespace korvandel::spectral

#endif
