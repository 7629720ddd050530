// Random numbers: the uniform generator ran2 (L'Ecuyer's combined
// multiplicative congruential generator with a Bays-Durham shuffle, in the
// form of Press et al., Numerical Recipes, 2nd ed., sec. 7.1) and the normal
// generator gasdev built on it (the polar form of the Box-Muller transform,
// Numerical Recipes sec. 7.2), which keeps its second deviate for the next call.
//
// The saved state of both lives in one Random object for the whole process
// (owned by the run loop and passed to every caller); the caller owns `idum`,
// the state of the first generator, and a value <= 0 re-seeds it.
#ifndef KORVANDEL_OPTIMIZER_RANDOM_HPP
#define KORVANDEL_OPTIMIZER_RANDOM_HPP

#include <array>

namespace korvandel::optimizer {

// The factor sqrt(-2 ln(rsq) / rsq) of the polar method that turns an
// accepted pair (v1, v2), rsq = v1^2 + v2^2, into two normal deviates.
float polar_fac(float rsq);

class Random {
 public:
  // Uniform deviate in (0, 1), never 1.
  float ran2(int& idum);
  // Standard normal deviate.
  float gasdev(int& idum);

 private:
  int idum2_ = 123456789;
  std::array<int, 32> iv_{};
  int iy_ = 0;
  int iset_ = 0;
  float gset_ = 0;
};

}  // namespace korvandel::optimizer

#endif
