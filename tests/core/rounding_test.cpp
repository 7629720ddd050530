// The conversions of reals to integers: truncation and the nearest integer,
// both saturated at the int range, NaN giving 0.
#include "core/rounding.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <limits>

namespace {

using korvandel::core::nearest_int;
using korvandel::core::trunc_int;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(Rounding, TruncationTowardZero) {
  struct Case {
    float x;
    int expected;
  };
  const Case cases[] = {
      {2.9f, 2},
      {-2.9f, -2},
      {0.0f, 0},
      {-0.5f, 0},
      {3221.999f, 3221},
      {2.0e9f, 2000000000},
      {2147483520.0f, 2147483520},  // the largest float below 2^31 fits
      {2147483648.0f, INT_MAX},     // 2^31 does not
      {-2147483648.0f, INT_MIN},
      {-3.0e9f, INT_MIN},
      {kInf, INT_MAX},
      {-kInf, INT_MIN},
      {kNaN, 0},  // a step of 0 over a cushion of 0 (0/0) gives no cushion point
  };
  for (const Case& c : cases) EXPECT_EQ(trunc_int(c.x), c.expected) << c.x;
}

TEST(Rounding, NearestIntegerHalvesAwayFromZero) {
  struct Case {
    double x;
    int expected;
  };
  const Case cases[] = {
      {2.5, 3},
      {-2.5, -3},
      {2.4999999, 2},
      {0.5, 1},
      {-0.5, -1},
      {0.4999999701976776, 0},  // the float below 0.5 stays below it
      {2.0e9, 2000000000},
      {3.0e9, INT_MAX},
      {-3.0e9, INT_MIN},
      {static_cast<double>(kInf), INT_MAX},
      {static_cast<double>(kNaN), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(nearest_int(c.x), c.expected) << c.x;
  // A single-precision product rounds as it stands: 7 * 0.5f is 3.5 exactly.
  EXPECT_EQ(nearest_int(7.0f * 0.5f), 4);
}

}  // namespace
