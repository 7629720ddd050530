// The elementwise work of a chain step, in vector lanes: the rescaling of the
// light fractions of a trial and the running sums of the chain's positions.
//
// Every lane does one element's operations in the scalar order, rounded the
// same way (a division, then a product, each rounded to single; a product and
// a sum in double), so every vector path gives the bits of the plain loops.
// The path is the State's (st.scratch.simd), as for the fast chi2.
#ifndef KORVANDEL_OPTIMIZER_CHAIN_LANES_HPP
#define KORVANDEL_OPTIMIZER_CHAIN_LANES_HPP

#include "core/state.hpp"

namespace korvandel::optimizer {

// x[0] + x[1] + ... + x[n - 1] in single precision, in that order, starting
// from +0, with the terms equal to 0 left out: the same bits as the plain
// sum. Adding a zero of either sign to s gives s unless s is -0, and a sum
// that starts at +0 never is -0: in round-to-nearest a sum is -0 only when
// both terms are, and a nonzero result never rounds to zero (gradual
// underflow; the program never sets flush-to-zero). A NaN is kept.
float fraction_sum(core::SimdPath path, const float* x, int n);

// x[j] = x[j] / S * fn for j < n, in single precision.
void rescale_fractions(core::SimdPath path, float* x, int n, float S, float fn);

// sum[j] += p[j] and sum2[j] += p[j] * p[j] for j < n, in double.
void add_position(core::SimdPath path, const float* p, int n, double* sum, double* sum2);

}  // namespace korvandel::optimizer

#endif
