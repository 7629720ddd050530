#include "model/simd.hpp"

#include <gtest/gtest.h>

#include "run/state_fixture.hpp"

using namespace korvandel;

// The kernels start on the widest path the CPU runs, or on the narrower one
// that the build pins (KORVANDEL_SIMD_PATH), which the golden outputs are
// then checked on.
TEST(SimdPath, DefaultIsTheWidestTheCpuRunsOrThePinnedOne) {
  const run::SimdPath cpu = model::simd::cpu_path();
  run::SimdPath expected = cpu;
#ifdef KORVANDEL_SIMD_PIN
  if (static_cast<int>(cpu) > KORVANDEL_SIMD_PIN) expected = static_cast<run::SimdPath>(KORVANDEL_SIMD_PIN);
#endif
  EXPECT_EQ(run::default_simd_path(), expected);
  run::GaussKernel kernel;
  EXPECT_EQ(kernel.simd, expected);
  EXPECT_EQ(korvandel::testing::test_state().scratch.simd, expected);  // (tests put it back)
  RecordProperty("path", model::simd::path_name(expected));
}
