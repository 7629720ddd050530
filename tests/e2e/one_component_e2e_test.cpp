// The built program fitting a noiseless mock with a base of one component,
// the mock's own spectrum reddened by a known AV, the kinematics held at the
// truth ("FXK") and AV free, with the shipped careful configuration on a
// 0.5 A grid. With so few parameters in the convergence test the chance of
// moving the worst-converged one is at its cap: every parameter, fn included,
// must keep moving, and the fit must find AV and reach the chi2 of a fit with
// AV held at the truth. The seeds are ones on which chains that stopped
// moving fn ended 1.3 to 2.1 times above that chi2 and up to 0.002 mag off
// in AV; moving every parameter they end within 2 % and 0.0003 mag.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "e2e/e2e_util.hpp"
#include "e2e/grid_fixture.hpp"
#include "e2e/mock_inputs.hpp"

using namespace korvandel::testing;

namespace {

namespace fs = std::filesystem;

constexpr double kAV = 0.30;  // the mock's extinction (mag)

struct Fit {
  double chi2 = NAN, AV = NAN;
};

Fit read_fit(const std::string& text) {
  Fit f;
  for (const std::string& line : split_lines(text)) {
    if (line.find(" [chi2/Nl_eff]") != std::string::npos) f.chi2 = std::stod(line);
    if (line.find("[AV_min  (mag)]") != std::string::npos) f.AV = std::stod(line);
  }
  return f;
}

// The careful configuration, with the box of AV given.
std::string careful(const std::string& AV_low, const std::string& AV_upp) {
  std::string c = read_file((fs::path(KORVANDEL_SOURCE_DIR) / "examples/configs/careful.txt").string());
  auto set = [&c](const std::string& from, const std::string& to) {
    const std::size_t p = c.find(from);
    ASSERT_NE(p, std::string::npos) << from;
    c.replace(p, from.size(), to);
  };
  set("-1.0           [AV_low]", AV_low + "           [AV_low]");
  set("4.0            [AV_upp]", AV_upp + "            [AV_upp]");
  return c;
}

// One "FXK" run at the mock's kinematics, seed `seed`.
Fit fit(const std::string& config, int seed) {
  MockInputs mock;
  mock.n_base = 1;
  mock.x = {1.0};
  mock.AV = kAV;
  TempDir dir;
  for (const auto& [name, text] : mock_files(mock)) dir.write(name, text);
  dir.write("run.cfg", config);
  fs::create_directories(dir.path() / "out");
  GridSpec g;
  g.idum_orig = std::to_string(seed);
  g.dl = "0.5";
  g.run_mode = "FXK";
  g.runs = {run_line(mock.obs_name, "run.cfg", "fit.out", "60.0", "150.0")};
  dir.write("grid.in", grid_text(g));
  const ProgramRun r = run_program(dir.path(), "grid.in", 120);
  EXPECT_TRUE(r.exited());
  EXPECT_EQ(r.exit_status, 0) << r.err;
  return read_fit(read_file(dir / "out/fit.out"));
}

class OneComponent : public ::testing::TestWithParam<int> {};

TEST_P(OneComponent, FindsTheExtinctionAndTheChi2OfTheTruth) {
  const int seed = GetParam();
  const Fit held = fit(careful("0.3", "0.3"), seed);
  const Fit free = fit(careful("-1.0", "4.0"), seed);
  ASSERT_FALSE(std::isnan(held.chi2));
  ASSERT_FALSE(std::isnan(free.chi2));
  EXPECT_NEAR(free.AV, kAV, 0.001);
  EXPECT_LE(free.chi2, 1.2 * held.chi2) << "AV held at the truth: " << held.chi2;
}

INSTANTIATE_TEST_SUITE_P(Seeds, OneComponent, ::testing::Values(8, 20, 24, 25, 26));

}  // namespace
