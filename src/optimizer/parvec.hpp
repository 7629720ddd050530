// The parameter vector (x_1 .. x_N_base, AV, YAV, fn) and random population
// vectors for the starting chains.
#ifndef KORVANDEL_OPTIMIZER_PARVEC_HPP
#define KORVANDEL_OPTIMIZER_PARVEC_HPP

#include "core/text_records.hpp"
#include "optimizer/random.hpp"

namespace korvandel::optimizer {

// x(1..N_par-3) = par(1..N_par-3), AV, YAV, fn the last three entries. Stops
// with a message when N_par - 3 <= 0.
void Unpack_par2xAVYAVfn(int N_par, const float* par, float* x, float& AV, float& YAV, float& fn,
                         core::Writer& msg);

// A random population vector x(1..N) summing to 1: a random order of the
// components, then stick breaking in that order with every piece but the last
// capped at x_pop_max. Stops with a message when N > 300.
void Generate_PopVector(Random& rng, int& idum, int N, float x_pop_max, float* x,
                        core::Writer& msg);

}  // namespace korvandel::optimizer

#endif
