#include "optimizer/parvec.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <vector>

#include "core/stop.hpp"

using korvandel::optimizer::Generate_PopVector;
using korvandel::optimizer::Random;
using korvandel::optimizer::Unpack_par2xAVYAVfn;
using korvandel::core::Stop;
using korvandel::core::Writer;

namespace {

struct Pop {
  std::vector<float> x;
  float next;  // the uniform drawn right after the vector: where the stream stands
};

Pop generate(int seed, int N, float x_pop_max) {
  Random rng;
  int idum = seed;
  std::ostringstream out;
  Writer msg(out);
  Pop p{std::vector<float>(static_cast<std::size_t>(N)), 0};
  Generate_PopVector(rng, idum, N, x_pop_max, p.x.data(), msg);
  p.next = rng.ran2(idum);
  return p;
}

// The population draw as stated, written out independently: an order table
// of reals searched with std::find, the pieces formed in long double and
// tested against the cap either before rounding (`exact_cap`, the rule) or
// after it.
Pop reference(int seed, int N, float x_pop_max, bool exact_cap = true) {
  Random rng;
  int idum = seed;
  std::vector<float> order(static_cast<std::size_t>(N), -99.0f);
  for (auto& slot : order) {
    for (;;) {
      const float r = rng.ran2(idum);
      const float k = static_cast<float>(static_cast<int>(r * static_cast<float>(N) + 1.0f));
      if (std::find(order.begin(), order.end(), k) == order.end()) {
        slot = k;
        break;
      }
    }
  }
  Pop p{std::vector<float>(static_cast<std::size_t>(N)), 0};
  float S = 0;
  for (int i = 0; i + 1 < N; ++i) {
    const auto k = static_cast<std::size_t>(order[static_cast<std::size_t>(i)]) - 1;
    for (;;) {
      const long double piece =
          static_cast<long double>(1.0f - S) * static_cast<long double>(rng.ran2(idum));
      p.x[k] = static_cast<float>(piece);
      if (exact_cap ? piece <= x_pop_max : p.x[k] <= x_pop_max) break;
    }
    S += p.x[k];
  }
  p.x[static_cast<std::size_t>(order.back()) - 1] = 1.0f - S;
  p.next = rng.ran2(idum);
  return p;
}

}  // namespace

TEST(UnpackPar, SplitsTheVectorIntoItsPieces) {
  const float par[] = {0.25f, 0.5f, 0.75f, 1.5f, 0.3f, 0.1f, 1.0f};
  std::ostringstream out;
  Writer msg(out);
  float x[4] = {}, AV = 0, YAV = 0, fn = 0;
  Unpack_par2xAVYAVfn(7, par, x, AV, YAV, fn, msg);
  EXPECT_EQ(std::vector<float>(x, x + 4), std::vector<float>(par, par + 4));
  EXPECT_EQ(AV, 0.3f);
  EXPECT_EQ(YAV, 0.1f);
  EXPECT_EQ(fn, 1.0f);

  Unpack_par2xAVYAVfn(4, par, x, AV, YAV, fn, msg);  // one light fraction
  EXPECT_EQ(x[0], 0.25f);
  EXPECT_EQ(AV, 0.5f);
  EXPECT_EQ(YAV, 0.75f);
  EXPECT_EQ(fn, 1.5f);
  EXPECT_EQ(out.str(), "");
}

TEST(UnpackPar, StopsWithoutLightFractions) {
  const float par[] = {0.1f, 0.2f, 1.0f};
  std::ostringstream out;
  Writer msg(out);
  float x[1], AV, YAV, fn;
  EXPECT_THROW(Unpack_par2xAVYAVfn(3, par, x, AV, YAV, fn, msg), Stop);
  EXPECT_EQ(out.str(), "[Unpack_par2xAVYAVfn] N_base <= 0!! N_base =  0  N_par =  3\n");
}

TEST(GeneratePopVector, FollowsTheStatedSequenceOfDraws) {
  struct Case {
    int seed, N;
    float x_pop_max;
  };
  // Caps from none (1) to tight, so that collisions and rejections both occur.
  for (const Case c : {Case{-1, 1, 0.5f}, Case{-1, 2, 1.0f}, Case{-3, 5, 0.3f}, Case{-17, 12, 0.2f},
                       Case{-4242, 45, 0.05f}, Case{-8, 150, 1.0f}, Case{-9, 300, 0.02f}}) {
    const Pop got = generate(c.seed, c.N, c.x_pop_max);
    const Pop ref = reference(c.seed, c.N, c.x_pop_max);
    EXPECT_EQ(got.x, ref.x) << "seed " << c.seed << " N " << c.N;
    EXPECT_EQ(got.next, ref.next) << "seed " << c.seed << " N " << c.N;
    double sum = 0;
    for (float v : got.x) sum += v;
    EXPECT_NEAR(sum, 1.0, 1e-5) << "seed " << c.seed << " N " << c.N;
  }
}

TEST(GeneratePopVector, SingleComponentTakesEverythingAfterOneOrderDraw) {
  Random replay;
  int idr = -5;
  replay.ran2(idr);  // the one order draw, always k = 1
  const Pop p = generate(-5, 1, 0.1f);
  EXPECT_EQ(p.x, std::vector<float>{1.0f});
  EXPECT_EQ(p.next, replay.ran2(idr));
}

TEST(GeneratePopVector, LastComponentIsNotCapped) {
  const Pop p = generate(-2, 2, 0.1f);
  const float lo = std::min(p.x[0], p.x[1]), hi = std::max(p.x[0], p.x[1]);
  EXPECT_LE(lo, 0.1f);
  EXPECT_GE(hi, 0.9f);
}

TEST(GeneratePopVector, CapIsTestedOnTheProductBeforeRounding) {
  // Look for a second piece whose product (1 - S) r rounds down onto a
  // single-precision value: with x_pop_max equal to that rounded value the
  // draw must be refused (the exact product exceeds the cap), while a test
  // on the rounded piece would accept it.
  bool found = false;
  for (int seed = -1; seed >= -20000 && !found; --seed) {
    const Pop loose = reference(seed, 3, 1.0f);
    // Try every piece of the accepted vector as the cap.
    for (float cap : loose.x) {
      const Pop exact = reference(seed, 3, cap, true);
      const Pop rounded = reference(seed, 3, cap, false);
      if (exact.x != rounded.x) {
        found = true;
        const Pop got = generate(seed, 3, cap);
        EXPECT_EQ(got.x, exact.x) << "seed " << seed;
        EXPECT_EQ(got.next, exact.next) << "seed " << seed;
        break;
      }
    }
  }
  ASSERT_TRUE(found) << "no seed shows the difference; widen the search";
}

TEST(GeneratePopVector, RefusesMoreThan300Components) {
  EXPECT_NO_THROW(generate(-1, 300, 1.0f));
  std::ostringstream out;
  Writer msg(out);
  Random rng;
  int idum = -1;
  std::vector<float> x(301);
  EXPECT_THROW(Generate_PopVector(rng, idum, 301, 1.0f, x.data(), msg), Stop);
  EXPECT_EQ(out.str(), " [Generate_PopVector] N > N_max!  301 300\n");
  EXPECT_EQ(idum, -1) << "nothing drawn";
}

TEST(GeneratePopVector, CapThatRejectsEveryDrawStopsInsteadOfLooping) {
  for (float cap : {0.0f, -0.5f, 1e-12f}) {
    std::ostringstream out;
    Writer msg(out);
    Random rng;
    int idum = -1;
    float x[4];
    EXPECT_THROW(Generate_PopVector(rng, idum, 4, cap, x, msg), Stop) << cap;
    EXPECT_NE(out.str().find("[Generate_PopVector] No piece of the population vector is accepted"),
              std::string::npos)
        << out.str();
  }
}
