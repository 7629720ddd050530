#include "optimizer/parvec.hpp"

#include <array>

#include "core/stop.hpp"

namespace korvandel::optimizer {

namespace {

constexpr int N_max = 300;  // components of a population vector (Nb_max)

// Redraws allowed for one piece of the stick breaking. Every draw is accepted
// with probability at least x_pop_max (the remainder 1 - S never exceeds 1),
// so for any x_pop_max above 1e-4 the chance of reaching this bound is below
// e^-100; a cap at or below zero, or one smaller than the remainder times the
// smallest deviate of ran2, rejects every draw and would loop for ever.
constexpr long kMaxRedraws = 1000000;

}  // namespace

void Unpack_par2xAVYAVfn(int N_par, const float* par, float* x, float& AV, float& YAV, float& fn,
                         core::Writer& msg) {
  const int N_base = N_par - 3;
  if (N_base <= 0) {
    msg.free("[Unpack_par2xAVYAVfn] N_base <= 0!! N_base = ", N_base, "  N_par = ", N_par);
    throw core::Stop("Unpack_par2xAVYAVfn: N_base <= 0");
  }
  for (int j = 1; j <= N_base; ++j) x[j - 1] = par[j - 1];
  AV = par[N_base];
  YAV = par[N_base + 1];
  fn = par[N_par - 1];
}

void Generate_PopVector(Random& rng, int& idum, int N, float x_pop_max, float* x,
                        core::Writer& msg) {
  if (N > N_max) {
    msg.free(" [Generate_PopVector] N > N_max! ", N, N_max);
    throw core::Stop("Generate_PopVector: N > N_max");
  }

  if (N < 1) return;  // no component: nothing to draw

  // A random order of the components. The table holds component numbers as
  // reals (-99 where not yet filled) and a candidate is refused when it equals
  // any entry. The candidates are whole numbers in 1 .. N, so that test is
  // the same as asking whether the component is placed already, which a mark
  // per component answers without scanning the table.
  std::array<float, N_max> order;
  std::array<bool, N_max + 1> placed{};
  for (int i = 0; i < N; ++i) order[static_cast<std::size_t>(i)] = -99.0f;
  const float fN = static_cast<float>(N);
  for (int i = 0; i < N; ++i) {
    for (;;) {
      const float r = rng.ran2(idum);
      // r*N and + 1 each rounded to single precision, then truncated toward
      // zero; with r <= 1 - 2^-23 this stays below N + 1.
      const float kr = r * fN + 1.0f;
      const int k = static_cast<int>(kr);
      if (!placed[static_cast<std::size_t>(k)]) {
        placed[static_cast<std::size_t>(k)] = true;
        order[static_cast<std::size_t>(i)] = static_cast<float>(k);
        break;
      }
    }
  }

  // Stick breaking in that order: each piece a uniform fraction of what is
  // left, redrawn while it exceeds x_pop_max; the last piece takes the rest.
  float S = 0.0f;
  for (int i = 0; i < N - 1; ++i) {
    const int k = static_cast<int>(order[static_cast<std::size_t>(i)]);
    const float left = 1.0f - S;  // rounded to single
    long draws = 0;
    for (;;) {
      const float r = rng.ran2(idum);
      // The product of the two singles is exact in double: the cap is tested
      // on it before it is rounded; the piece keeps the single rounding.
      const double piece = static_cast<double>(left) * static_cast<double>(r);
      x[k - 1] = static_cast<float>(piece);
      if (piece <= static_cast<double>(x_pop_max)) break;
      if (++draws >= kMaxRedraws) {
        msg.free(" [Generate_PopVector] No piece of the population vector is accepted with x_pop_max = ",
                 x_pop_max, " after ", static_cast<int>(kMaxRedraws), " draws!");
        throw core::Stop("Generate_PopVector: x_pop_max rejects every draw");
      }
    }
    S = S + x[k - 1];  // single-precision running sum, in the random order
  }
  const int k_last = static_cast<int>(order[static_cast<std::size_t>(N - 1)]);
  x[k_last - 1] = 1.0f - S;
}

}  // namespace korvandel::optimizer
