#include "optimizer/random.hpp"

#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>

namespace korvandel::optimizer {

namespace {

constexpr int IM1 = 2147483563, IM2 = 2147483399, IMM1 = IM1 - 1;
constexpr int IA1 = 40014, IA2 = 40692, IQ1 = 53668, IQ2 = 52774, IR1 = 12211, IR2 = 3791;
constexpr int NTAB = 32, NDIV = 1 + IMM1 / NTAB;  // NDIV = 67108862
// AM is the single-precision constant with bit pattern 3000 0001 (hex), one
// unit above the nearest single to 1/IM1: (2^23 + 1) * 2^-54.
constexpr std::uint64_t kAmMantissa = (1u << 23) + 1;
static_assert(std::bit_cast<std::uint32_t>(static_cast<float>(kAmMantissa) * 0x1p-54f) ==
              0x30000001u);
// RNMX = 1 - 2^-23, bit pattern 3F7F FFFE.
constexpr float RNMX = 1.0f - 0x1p-23f;
static_assert(std::bit_cast<std::uint32_t>(RNMX) == 0x3F7FFFFEu);

// One step of a multiplicative congruential generator in Schrage's form,
// which never overflows 32 bits.
inline int schrage(int x, int a, int q, int r, int m) {
  const int k = x / q;
  x = a * (x - k * q) - k * r;
  if (x < 0) x += m;
  return x;
}

}  // namespace

float Random::ran2(int& idum) {
  if (idum <= 0) {
    // max(-idum, 1); -INT_MIN wraps to INT_MIN in 32 bits, which gives 1.
    idum = idum == INT_MIN ? 1 : (-idum > 1 ? -idum : 1);
    idum2_ = idum;
    for (int j = NTAB + 8; j >= 1; --j) {  // 40 warm-up steps, the last 32 fill the table
      idum = schrage(idum, IA1, IQ1, IR1, IM1);
      if (j <= NTAB) iv_[static_cast<std::size_t>(j - 1)] = idum;
    }
    iy_ = iv_[0];
  }
  // In locals: idum may alias the members, which would make every store
  // reload them.
  const int x1 = schrage(idum, IA1, IQ1, IR1, IM1);
  const int x2 = schrage(idum2_, IA2, IQ2, IR2, IM2);
  const auto j = static_cast<std::size_t>(iy_ / NDIV);  // 0 .. 31
  int iy = iv_[j] - x2;
  if (iy < 1) iy += IMM1;
  iv_[j] = x1;
  idum = x1;
  idum2_ = x2;
  iy_ = iy;
  // AM * iy formed exactly (55 significant bits fit in 64, so also in a
  // signed 64-bit integer, which converts in one instruction) and rounded
  // once to single precision; the scaling by 2^-54 is exact (the result is
  // at least 2^-31, far from the subnormals), so a product does it rather
  // than a call of ldexp.
  const auto am_iy = static_cast<std::int64_t>(kAmMantissa * static_cast<std::uint64_t>(iy));
  const float r = static_cast<float>(am_iy) * 0x1p-54f;
  return r <= RNMX ? r : RNMX;
}

float polar_fac(float rsq) {
  // Two rounding points only: ln(rsq) is taken in double and rounded to
  // single; -2 ln / rsq and its square root are then formed in double from
  // the single-precision values, and the root is rounded once, to fac.
  const float ln_rsq = static_cast<float>(std::log(static_cast<double>(rsq)));
  return static_cast<float>(std::sqrt(-2.0 * static_cast<double>(ln_rsq) / static_cast<double>(rsq)));
}

float Random::gasdev(int& idum) {
  if (iset_ != 0) {
    iset_ = 0;
    return gset_;
  }
  float v1, v2, rsq;
  do {
    const float r1 = ran2(idum);
    v1 = 2.0f * r1 - 1.0f;
    const float r2 = ran2(idum);
    v2 = 2.0f * r2 - 1.0f;
    // v1*v1 rounded to single; v2*v2 added to it unrounded and the sum
    // rounded once: a fused multiply-add, spelled out because the build
    // never contracts on its own. (Rounding v2*v2 first changes about one
    // deviate in seven in its last bit.)
    rsq = std::fma(v2, v2, v1 * v1);
  } while (rsq >= 1.0f || rsq <= 0.0f);
  const float fac = polar_fac(rsq);
  gset_ = v1 * fac;
  iset_ = 1;
  return v2 * fac;
}

}  // namespace korvandel::optimizer
