// Time marks of the timing report.
#include "core/timing.hpp"

#include <gtest/gtest.h>

#include <ctime>

using namespace korvandel::core;

namespace {

TEST(Timing, MarkHoldsWallClockAndCpuSeconds) {
  const auto before = static_cast<int>(std::time(nullptr));
  volatile double sink = 0;
  for (int i = 0; i < 20000000; ++i) sink = sink + 1e-9 * i;  // some CPU time
  const TimeMark m = time_mark();
  const auto after = static_cast<int>(std::time(nullptr));
  EXPECT_GE(m.wall, before);
  EXPECT_LE(m.wall, after);
  EXPECT_GT(m.usr, 0.0f);
  EXPECT_GE(m.sys, 0.0f);
  EXPECT_EQ(m.tot, m.usr + m.sys);
}

TEST(Timing, ElapsedIsTheFieldByFieldDifference) {
  const TimeMark start{100, 3.5f, 3.0f, 0.5f};
  const TimeMark end{160, 10.0f, 8.75f, 1.25f};
  const TimeMark d = elapsed(start, end);
  EXPECT_EQ(d.wall, 60);
  EXPECT_EQ(d.tot, 6.5f);
  EXPECT_EQ(d.usr, 5.75f);
  EXPECT_EQ(d.sys, 0.75f);
  // A stage that did not run has two zero marks: time 0.
  const TimeMark z = elapsed(TimeMark{}, TimeMark{});
  EXPECT_EQ(z.wall, 0);
  EXPECT_EQ(z.tot, 0.0f);
}

}  // namespace
