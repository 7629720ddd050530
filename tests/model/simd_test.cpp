#include "model/simd.hpp"

#include <gtest/gtest.h>

#include "core/state_fixture.hpp"

using namespace korvandel;

// The kernels start on the widest path the CPU runs, or on the narrower one
// that the build pins (KORVANDEL_SIMD_PATH), which the golden outputs are
// then checked on.
TEST(SimdPath, DefaultIsTheWidestTheCpuRunsOrThePinnedOne) {
  const core::SimdPath cpu = model::simd::cpu_path();
  core::SimdPath expected = cpu;
#ifdef KORVANDEL_SIMD_PIN
  if (static_cast<int>(cpu) > KORVANDEL_SIMD_PIN) expected = static_cast<core::SimdPath>(KORVANDEL_SIMD_PIN);
#endif
  EXPECT_EQ(core::default_simd_path(), expected);
  core::GaussKernel kernel;
  EXPECT_EQ(kernel.simd, expected);
  EXPECT_EQ(korvandel::testing::test_state().scratch.simd, expected);  // (tests put it back)
  RecordProperty("path", model::simd::path_name(expected));
}
