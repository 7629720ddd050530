/*
 * Tests the resampling of a flux onto another wavelength grid, by the general scheme that weights
 * input bins by overlap and by the two fast schemes that copy by index. The general scheme is held
 * against bins worked out by hand, then bit for bit against rebin_plain, which visits every pair
 * of bins. The fast schemes, flags 1 and 2, are run on grids that suit them, on requests that must
 * go to the general scheme instead, and on input grids that must end in core::Stop.
 */
#include "spectral/rebin.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "input/input_fixtures.hpp"
#include "spectral/rebin_plain.hpp"

using namespace korvandel;
using korvandel::testing::Captured;
using korvandel::testing::rebin_plain;

namespace {

// Each point is computed from its index rather than by repeated addition, so rounding does not
// build up along the grid.
std::vector<float> grid(float start, float step, int n) {
  std::vector<float> l(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) l[static_cast<std::size_t>(i)] = start + step * static_cast<float>(i);
  return l;
}

std::vector<float> rebin(int flag, const std::vector<float>& l_in, const std::vector<float>& f_in,
                         const std::vector<float>& l_out, std::string* out = nullptr) {
  Captured c;
  // The filler -7 makes an output point that was never written stand out from a genuine zero flux.
  std::vector<float> f_out(l_out.size(), -7.0f);
  spectral::RebinSpec(flag, static_cast<int>(l_in.size()), l_in.data(), f_in.data(),
                      static_cast<int>(l_out.size()), l_out.data(), f_out.data(), c.msg);
  if (out) *out = c.text();
  return f_out;
}

// Stricter than ==, which takes +0 and -0 as equal.
bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

TEST(RebinSpec, SameGridGivesTheInput) {
  // Uneven steps make every bin a different width. Input and output edges still coincide, so each
  // output bin overlaps just its own input bin.
  const std::vector<float> l = {4000.0f, 4001.3f, 4002.1f, 4004.0f, 4004.5f};
  const std::vector<float> f = {1.5f, -2.0f, 3.25f, 0.0f, 7.0f};
  const std::vector<float> out = rebin(0, l, f, l);
  for (std::size_t i = 0; i < l.size(); ++i) EXPECT_FLOAT_EQ(out[i], f[i]) << i;
}

TEST(RebinSpec, HalfAngstromInputOntoOneAngstromOutput) {
  const std::vector<float> l_in = grid(4000.0f, 0.5f, 21);  // 4000 .. 4010
  std::vector<float> f_in(l_in.size());
  for (std::size_t j = 0; j < f_in.size(); ++j) f_in[j] = static_cast<float>(j * j % 7) + 1.0f;
  const std::vector<float> l_out = grid(4001.0f, 1.0f, 9);  // on every second input point
  const std::vector<float> out = rebin(0, l_in, f_in, l_out);
  for (std::size_t i = 0; i < l_out.size(); ++i) {
    // The output bin at 4001 runs from 4000.5 to 4001.5. It takes half of the input bin at 4000.5,
    // all of the one at 4001 and half of the one at 4001.5, or 0.25, 0.5 and 0.25 of its width.
    const std::size_t j = 2 + 2 * i;  // the input point under l_out(i)
    EXPECT_FLOAT_EQ(out[i], 0.25f * f_in[j - 1] + 0.5f * f_in[j] + 0.25f * f_in[j + 1]) << i;
  }
}

TEST(RebinSpec, MissingCoverageCountsAsZeroFlux) {
  const std::vector<float> l_in = grid(5000.0f, 1.0f, 11);  // bins cover 4999.5 .. 5010.5
  const std::vector<float> f_in(l_in.size(), 4.0f);
  // 1 A output bins from 4999 .. 5000 on: the first is half covered, the one
  // of 5010.5 too, the ones beyond 5011 not at all.
  const std::vector<float> l_out = grid(4999.5f, 1.0f, 14);
  // The sum is divided by the full output width, not by the covered part: the first bin gets 4 x
  // 0.5 / 1 = 2.
  const std::vector<float> out = rebin(0, l_in, f_in, l_out);
  EXPECT_FLOAT_EQ(out[0], 2.0f);
  for (int i = 1; i <= 10; ++i) EXPECT_FLOAT_EQ(out[static_cast<std::size_t>(i)], 4.0f) << i;
  EXPECT_FLOAT_EQ(out[11], 2.0f);
  EXPECT_EQ(out[12], 0.0f);
  EXPECT_EQ(out[13], 0.0f);
}

TEST(RebinSpec, OneWalkGivesTheBitsOfThePlainLoop) {
  // Irregular increasing grids, finer, coarser, shifted and partly or wholly
  // outside the input; every output value must have the same bits.
  std::mt19937 gen(20240611);
  // All sizes, steps and fluxes come from this one sequence, so adding or reordering a draw
  // changes every later trial.
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  for (int trial = 0; trial < 400; ++trial) {
    // A grid may have a single point. Its bin then has zero width, for which rebin_plain returns 0
    // as output and finds no overlap as input.
    const int n_in = 1 + static_cast<int>(u(gen) * 300.0f);
    const int n_out = 1 + static_cast<int>(u(gen) * 300.0f);
    const float step_in = 0.05f + 3.0f * u(gen);
    const float step_out = step_in * (0.1f + 10.0f * u(gen));
    const float jitter = u(gen) < 0.5f ? 0.0f : 0.9f;  // regular or irregular steps
    std::vector<float> l_in(static_cast<std::size_t>(n_in)), l_out(static_cast<std::size_t>(n_out));
    std::vector<float> f_in(l_in.size());
    float x = 3000.0f + 100.0f * u(gen);
    for (int j = 0; j < n_in; ++j) {
      l_in[static_cast<std::size_t>(j)] = x;
      f_in[static_cast<std::size_t>(j)] = 10.0f * u(gen) - 2.0f;
      // With jitter 0.9 a step shrinks to no less than about a tenth of its nominal size, so the
      // wavelengths keep increasing.
      x += step_in * (1.0f - jitter * u(gen));
    }
    const float span = l_in.back() - l_in.front();
    // The output starts up to 0.8 of the widened span before or after the first input point. The
    // added 10 keeps a shift possible when the input has one point and span is 0.
    x = l_in.front() + (u(gen) * 1.6f - 0.8f) * (span + 10.0f);
    for (int i = 0; i < n_out; ++i) {
      l_out[static_cast<std::size_t>(i)] = x;
      x += step_out * (1.0f - jitter * u(gen));
    }
    const std::vector<float> fast = rebin(0, l_in, f_in, l_out);
    std::vector<float> plain(l_out.size());
    rebin_plain(n_in, l_in.data(), f_in.data(), n_out, l_out.data(), plain.data());
    for (int i = 0; i < n_out; ++i) {
      ASSERT_TRUE(same_bits(fast[static_cast<std::size_t>(i)], plain[static_cast<std::size_t>(i)]))
          << "trial " << trial << " point " << i << ": " << fast[static_cast<std::size_t>(i)]
          << " vs " << plain[static_cast<std::size_t>(i)];
    }
  }
}

TEST(RebinSpec, FastSchemesCopyByIndexOnTheirModelGrids) {
  struct Case {
    int flag, offset;
    float l_first;
    int n_out;
  };
  const Case cases[] = {
      {1, 2974, 3321.5f, 200},  // 3321.5 takes the value at 3321 A, no interpolation
      {2, 3000, 3500.25f, 300},
  };
  for (const Case& k : cases) {
    const std::vector<float> l_in = grid(static_cast<float>(k.offset + 1), 1.0f, 6900);
    std::vector<float> f_in(l_in.size());
    // The flux encodes its own 1-based index, so a copy from a neighbouring point cannot pass.
    for (std::size_t j = 0; j < f_in.size(); ++j) f_in[j] = 0.5f * static_cast<float>(j + 1);
    const std::vector<float> l_out = grid(k.l_first, 1.0f, k.n_out);
    std::string out;
    const std::vector<float> f = rebin(k.flag, l_in, f_in, l_out, &out);
    EXPECT_EQ(out, "");
    for (int i = 0; i < k.n_out; ++i) {
      // The cast truncates: 3321.5 becomes 3321, and 3321 - 2974 gives j = 347, whose flux is
      // 173.5.
      const int j = static_cast<int>(l_out[static_cast<std::size_t>(i)]) - k.offset;
      ASSERT_EQ(f[static_cast<std::size_t>(i)], f_in[static_cast<std::size_t>(j - 1)]) << i;
    }
  }
}

TEST(RebinSpec, FastSchemesOutsideTheirConditionsFallBackToTheGeneralScheme) {
  const std::vector<float> l_in = grid(2975.0f, 1.0f, 6900);
  std::vector<float> f_in(l_in.size());
  for (std::size_t j = 0; j < f_in.size(); ++j) f_in[j] = static_cast<float>(j % 13);
  struct Case {
    int flag;
    float l_first, step;
    int n_out;
    const char* message;
  };
  // The first two rows keep the step of 1 and fail on wavelength range. The last two run from 4000
  // to 4098, and there the step is what gets reported.
  const Case cases[] = {
      {1, 3200.0f, 1.0f, 100, ""},   // int(l_out(1)) not above 3221: silent
      {2, 3500.0f, 1.0f, 4001, ""},  // l_out(N_out) = 7500 beyond 6996: silent
      {1, 4000.0f, 2.0f, 50,
       " [RebinSpec] Tried FastBC03-rebinning but dl NE 1 Angs. Going for slow rebinning!   1"
       "   2.000\n"},
      {2, 4000.0f, 2.0f, 50,
       " [RebinSpec] Tried FastBC03-rebinning but dl NE 1 Angs. Going for slow rebinning!   2"
       "   2.000\n"},
  };
  for (const Case& k : cases) {
    const std::vector<float> l_out = grid(k.l_first, k.step, k.n_out);
    std::string out;
    // With step 2 the bin at 4002 runs from 4001 to 4003 over fluxes 12, 0 and 1, giving (6 + 0 +
    // 0.5) / 2 = 3.25, where a copy of the middle point would give 0.
    const std::vector<float> f = rebin(k.flag, l_in, f_in, l_out, &out);
    EXPECT_EQ(out, k.message);
    std::vector<float> plain(l_out.size());
    rebin_plain(static_cast<int>(l_in.size()), l_in.data(), f_in.data(), k.n_out, l_out.data(),
                plain.data());
    EXPECT_EQ(f, plain);
  }
}

TEST(RebinSpec, FastSchemeOnAnotherGridStops) {
  // Half an Angstrom off the BC03/STELIB grid: int(l_in(j)) is one less.
  const std::vector<float> l_in = grid(2974.5f, 1.0f, 6900);
  const std::vector<float> f_in(l_in.size(), 1.0f);
  Captured c;
  const std::vector<float> l_out = grid(3321.5f, 1.0f, 10);
  std::vector<float> f_out(10, -7.0f);
  // Called directly because the rebin helper would lose f_out when the exception leaves it. For
  // 3321.5 the index is 347, but l_in(347) is 3320.5, which truncates to 3320 instead of 3321.
  EXPECT_THROW(spectral::RebinSpec(1, 6900, l_in.data(), f_in.data(), 10, l_out.data(),
                                   f_out.data(), c.msg),
               core::Stop);
  EXPECT_EQ(c.text(),
            " [RebinSpec] BUG in FastBC03 scheme!  1 3321.5 347 3320.5\n"
            " [RebinSpec] Try setting i_FastBC03_FLAG = 0 in arq_config\n");
  EXPECT_EQ(f_out[0], 1.0f);   // copied before the check
  EXPECT_EQ(f_out[1], -7.0f);  // never reached

  // An input grid too short for the index is the same failure.
  Captured c2;
  // For flag 2 the index is 3321 - 3000 = 321, past the 300 points given. There is no input
  // wavelength to report, so the message ends with the index.
  const std::vector<float> short_in = grid(3001.0f, 1.0f, 300);  // j = 321 is beyond it
  EXPECT_THROW(spectral::RebinSpec(2, 300, short_in.data(), f_in.data(), 10, l_out.data(),
                                   f_out.data(), c2.msg),
               core::Stop);
  EXPECT_EQ(c2.text(),
            " [RebinSpec] BUG in FastBR04 scheme!  1 3321.5 321\n"
            " [RebinSpec] Try setting i_FastBC03_FLAG = 0 in arq_config\n");
}
