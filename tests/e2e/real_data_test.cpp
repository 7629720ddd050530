// The built program on real spectra: the SDSS spectrum of NGC 3522 and a
// mock made from the MILES components, each fitted with the 12-component
// MILES base and the validation configuration (bench/validation/), one second
// or so per run. The recovered kinematics, extinction and light-weighted mean
// log age are compared with the mock's truth file and, for NGC 3522, with a
// fit by penalised pixel fitting (same MILES models at their native
// resolution, Cardelli, Clayton & Mathis extinction): v0 = 6 km/s,
// vd = 101 km/s, AV = 0.22, <log t> = 9.90. The tolerances are a few times the
// spread of the recovered values over random seeds; a fault in the model
// (extinction law, kinematic convolution, normalisation) or in the search
// moves them much further. Skipped when the shared data are absent.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/e2e_util.hpp"

using namespace korvandel::testing;

namespace {

namespace fs = std::filesystem;

// What the table of the validation script reads from a results file.
struct Fit {
  double v0 = NAN, vd = NAN, AV = NAN, chi2 = NAN;
  double logt_L = NAN;  // sum x_j log10(age_j) / sum x_j
};

double field(const std::string& line, std::size_t from, std::size_t to) {
  if (line.size() < to) return NAN;
  const std::string s = line.substr(from, to - from);
  if (s.find('*') != std::string::npos) return NAN;
  return std::stod(s);
}

Fit read_fit(const std::string& text) {
  Fit r;
  bool table = false;
  double sx = 0, sxt = 0;
  for (const std::string& line : split_lines(text)) {
    auto ends = [&](const char* label) { return line.find(label) != std::string::npos; };
    if (line.rfind("# j     x_j(%)", 0) == 0) {
      table = true;
      continue;
    }
    if (table) {
      if (line.find_first_not_of(' ') == std::string::npos) {
        table = false;
        continue;
      }
      // Component line: x_j F10.4 in columns 6-15, age_j E12.6 in 49-60.
      const double x = field(line, 5, 15), age = field(line, 48, 60);
      sx += x;
      if (x != 0) sxt += x * std::log10(age);
      continue;
    }
    if (ends("[v0_min  (km/s)]")) r.v0 = std::stod(line);
    if (ends("[vd_min  (km/s)]")) r.vd = std::stod(line);
    if (ends("[AV_min  (mag)]")) r.AV = std::stod(line);
    if (ends(" [chi2/Nl_eff]")) r.chi2 = std::stod(line);
  }
  r.logt_L = sx > 0 ? sxt / sx : NAN;
  return r;
}

struct Case {
  const char* name;
  const char* obs_dir;  // inside the shared data
  const char* obs;
  // Reference values and tolerances.
  double v0, dv0, vd, dvd, AV, dAV, logt, dlogt;
  double chi2_max;  // chi2/Nl_eff above this is a failed fit
};

// mock02 (truth file): v0 -120, vd 220, AV 0.10, <log t>_L 9.760, S/N 80, all
// four components in the 12-component base. The fitted vd sits about 3 km/s
// low: the linear interpolation inside the kinematic kernel on the 1 A grid
// adds some 20-30 km/s of broadening in quadrature. NGC 3522: the SDSS
// errors exceed the pixel-to-pixel scatter, so a good fit has chi2/Nl_eff
// about 0.6.
const Case kCases[] = {
    {"mock02", "mocks", "mock02.txt", -120.0, 4.0, 220.0, 10.0, 0.10, 0.05, 9.760, 0.06, 1.05},
    {"ngc3522", "galaxies", "ngc3522_sdss.txt", 6.0, 5.0, 101.0, 8.0, 0.22, 0.08, 9.90, 0.10, 0.8},
};

class RealData : public ::testing::TestWithParam<Case> {};

TEST_P(RealData, RecoversKinematicsExtinctionAndMeanAge) {
  const fs::path data = KORVANDEL_SHARED_DATA;
  if (!fs::exists(data / "miles" / "base_miles_small.txt")) GTEST_SKIP() << "no shared data";
  const Case& c = GetParam();
  TempDir dir;
  // Short relative names: directory records hold at most 100 characters.
  fs::create_directory_symlink(fs::absolute(data), dir.path() / "data");
  fs::create_directory(dir.path() / "out");
  dir.write("careful.cfg",
            read_file((fs::path(KORVANDEL_SOURCE_DIR) / "bench/validation/config_careful.txt").string()));
  std::ostringstream grid;
  grid << "1\ndata/miles/ssp/\ndata/" << c.obs_dir << "/\ndata/galaxies/\nout/\n"
       << "-20240612\n4730.0\n4780.0\n3800.0\n7000.0\n1.0\n1.0\nFIT\n1\n1\n"
       << c.obs << "  careful.cfg  'data/miles/base_miles_small.txt'  mask_emission_lines.txt"
       << "  CCM  0.0  150.0  fit.out\n";
  dir.write("grid.in", grid.str());

  const ProgramRun r = run_program(dir.path(), "grid.in", 120);
  ASSERT_TRUE(r.exited()) << r.err;
  ASSERT_EQ(r.exit_status, 0) << r.out;
  const Fit f = read_fit(read_file(dir / "out/fit.out"));

  EXPECT_NEAR(f.v0, c.v0, c.dv0);
  EXPECT_NEAR(f.vd, c.vd, c.dvd);
  EXPECT_NEAR(f.AV, c.AV, c.dAV);
  EXPECT_NEAR(f.logt_L, c.logt, c.dlogt);
  EXPECT_LT(f.chi2, c.chi2_max);
}

INSTANTIATE_TEST_SUITE_P(SmallBase, RealData, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
