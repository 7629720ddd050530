// Resampling of a spectrum onto another wavelength grid: the flux density
// averaged over each output bin, every input bin weighted by its overlap with
// the output bin; and two index-copy schemes for model grids sampled at 1 A.
#ifndef KORVANDEL_SPECTRAL_REBIN_HPP
#define KORVANDEL_SPECTRAL_REBIN_HPP

#include "core/text_records.hpp"

namespace korvandel::spectral {

// i_FastBC03_FLAG: 0 general scheme; 1 "FastBC03" (input point j at j + 2974 A);
// 2 "FastBR04" (j + 3000 A). Arrays point at element 1.
void RebinSpec(int i_FastBC03_FLAG, int N_in, const float* l_in, const float* f_in, int N_out,
               const float* l_out, float* f_out, core::Writer& msg);

}  // namespace korvandel::spectral

#endif
