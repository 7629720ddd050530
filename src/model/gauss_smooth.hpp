// Kinematic convolution: the spectrum of a population with line-of-sight
// velocity shift v0 and Gaussian velocity dispersion vd (km/s), by a kernel of
// n_gauss nodes over +-6 sigma and linear interpolation on an evenly spaced
// input grid.
#ifndef KORVANDEL_MODEL_GAUSS_SMOOTH_HPP
#define KORVANDEL_MODEL_GAUSS_SMOOTH_HPP

#include "core/state.hpp"
#include "core/text_records.hpp"

namespace korvandel::model {

// l_in must be evenly spaced and increasing, with N_in >= 2: the step is
// taken from its first two points. f_out must not share storage with f_in;
// the wavelength arrays may be the same. Stops with a message when n_gauss <= 4. `kernel` holds the nodes and
// weights between calls.
void GaussSmooth(int N_in, const float* l_in, const float* f_in, float v0, float vd, int n_gauss,
                 int N_out, const float* l_out, float* f_out, core::GaussKernel& kernel,
                 core::Writer& msg);

}  // namespace korvandel::model

#endif
