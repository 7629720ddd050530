// A fit with the whole 156-component MILES base, byte for byte: the mock
// mock01 of the shared data (three MILES components, AV 0.30, v0 +60 km/s,
// vd 150 km/s, noiseless) fitted with the test configuration's short
// schedule. Every change to the engine that is meant to keep results (a
// faster kernel, a cap that only small bases reach) must leave this results
// file unchanged; a change meant to alter results rewrites the fingerprint
// with KORVANDEL_UPDATE_GOLDEN=1, as for the other goldens.
//
// The golden is a 64-bit FNV-1a fingerprint of the results file (its timing
// line masked), not the file itself: the file holds the observed fluxes of
// the shared data, which the repository does not carry. Skipped when the
// shared data are absent.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>

#include "e2e/config_fixture.hpp"
#include "e2e/e2e_util.hpp"

using namespace korvandel::testing;

namespace {

namespace fs = std::filesystem;

std::string fnv1a64(std::string_view text) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return std::string(buf) + "\n";
}

TEST(E2eFullBase, MilesMockFitUnchangedByteForByte) {
  const fs::path data = KORVANDEL_SHARED_DATA;
  if (!fs::exists(data / "miles" / "base_miles156.txt") ||
      !fs::exists(data / "mocks" / "mock01.txt")) {
    GTEST_SKIP() << "no shared data";
  }
  TempDir dir;
  // Short relative names: directory records hold at most 100 characters.
  fs::create_directory_symlink(fs::absolute(data), dir.path() / "data");
  fs::create_directory(dir.path() / "out");
  dir.write("run.cfg", config_text());
  std::ostringstream grid;
  grid << "1\ndata/miles/ssp/\ndata/mocks/\ndata/galaxies/\nout/\n"
       << "-20240612\n4730.0\n4780.0\n3800.0\n7000.0\n1.0\n1.0\nFIT\n1\n1\n"
       << "mock01.txt  run.cfg  'data/miles/base_miles156.txt'  mask_emission_lines.txt"
       << "  CCM  0.0  150.0  fit.out\n";
  dir.write("grid.in", grid.str());

  const ProgramRun r = run_program(dir.path(), "grid.in", 300);
  ASSERT_TRUE(r.exited()) << r.err;
  ASSERT_EQ(r.exit_status, 0) << r.out;
  const std::string text = read_file(dir / "out/fit.out");
  // 156 components in the table: the whole base was read and fitted.
  ASSERT_NE(text.find("  156                                    [N_base]"), std::string::npos)
      << text.substr(0, 2000);
  EXPECT_TRUE(matches_golden("full_base_mock01.fnv1a64", fnv1a64(mask_results_timing(text))));
}

}  // namespace
