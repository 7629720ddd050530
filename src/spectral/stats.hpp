// Small numerical routines shared by the run preparation, the fit and the
// results: the flux at the normalisation wavelength, window statistics, mean
// and variance, median and heapsort (Press et al., Numerical Recipes, 2nd ed.,
// secs. 14.1, 8.3, 14.1), and two figures of merit of a model.
//
// Array arguments point at element 1: p[i - 1] is p(i).
#ifndef KORVANDEL_SPECTRAL_STATS_HPP
#define KORVANDEL_SPECTRAL_STATS_HPP

#include "core/arrays.hpp"
#include "core/state.hpp"
#include "core/text_records.hpp"

namespace korvandel::spectral {

// f_norm = flux of (l, f) at l_norm, by linear interpolation in the first
// bracketing pair l(i) <= l_norm <= l(i+1). Stops with a message when l_norm is
// outside the grid.
void calc_Fnorm(int N, const float* l, const float* f, float l_norm, float& f_norm,
                core::Writer& msg);

// Mean, standard deviation and median of f(i) over llow <= l(i) <= lupp;
// all 0 when fewer than two points qualify. `scratch` holds Nl_max reals.
void stats_f(int N, const float* l, const float* f, float llow, float lupp, float& ave,
             float& sig, float& med, core::Array1<float>& scratch);

// Mean and standard deviation of f(i) over the window, points with w(i) > 0
// only; both 0 when fewer than two points qualify.
void stats4sn(int N, const float* l, const float* f, const float* w, float llow, float lupp,
              float& ave, float& sig, core::Array1<float>& scratch);

// Mean and variance (divisor n - 1) by the compensated two-pass formula;
// n >= 2.
void avevar(const float* data, int n, float& ave, float& var);

// Median of x(1..n); x is left sorted. n >= 2.
void mdian1(float* x, int n, float& xmed);

// Ascending heapsort of ra(1..n) in place. n >= 2.
void sort(int n, float* ra);

// Sum of |x(i)|, i = 1..N.
float sum_of_x(const float* x, int N);

// Mean absolute relative deviation of f_obs from f_syn over the points of
// `obs` with a positive weight, in percent.
float f_adev(const core::Obs& obs, const float* f_syn);

}  // namespace korvandel::spectral

#endif
