// Kinematic convolution: the spectrum of a population with line-of-sight
// velocity shift v0 and Gaussian velocity dispersion vd (km/s), by a kernel of
// n_gauss nodes over +-6 sigma and linear interpolation on an evenly spaced
// input grid.
//
// The nodes' rest-frame wavelengths and their brackets on the input grid
// depend only on the grids and (v0, vd): they are found once per block of 64
// output points, in double precision as the quadrature defines them, and
// serve every component smoothed by the call. The sums then run with lanes
// over output points (model/simd.hpp), each lane the single-precision sum of
// one point over the nodes in order, so the bits are those of the scalar
// quadrature on every path. On a grid whose steps are all powers of two the
// division by the step is the multiplication by its exact reciprocal.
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

// Components 1..N_comp of f_in, each smoothed as by GaussSmooth into the same
// row of f_out (the same bits), the brackets found once for all of them.
void GaussSmoothBase(int N_in, const float* l_in, const core::Spectra& f_in, int N_comp, float v0,
                     float vd, int n_gauss, int N_out, const float* l_out, core::Spectra& f_out,
                     core::GaussKernel& kernel, core::Writer& msg);

}  // namespace korvandel::model

#endif
