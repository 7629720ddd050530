#include "model/gauss_smooth.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <vector>

#include "model/gauss_smooth_plain.hpp"
#include "model/simd.hpp"
#include "core/stop.hpp"

using namespace korvandel;
using model::GaussSmooth;

namespace {

// The reference spectrum: 60 points at 4000 + 2k A, flux 1 + 0.3 sin(k/3).
struct Wavy {
  std::vector<float> l, f;
  Wavy() {
    for (int k = 0; k < 60; ++k) {
      l.push_back(4000.f + 2.f * k);
      f.push_back(1.0f + 0.3f * std::sin(k / 3.0f));
    }
  }
};

// Sum over the n nodes of exp(-y^2/2) dy / sqrt(2 pi), in double: the
// factor by which the discrete kernel scales a flat spectrum.
double weight_sum(int n) {
  const double dy = 12.0 / (n - 1);
  double s = 0;
  for (int k = 0; k < n; ++k) {
    const double y = -6 + k * dy;
    s += std::exp(-y * y / 2);
  }
  return s * dy / std::sqrt(2 * M_PI);
}

class GaussSmoothTest : public ::testing::Test {
 protected:
  std::vector<float> smooth(const std::vector<float>& l, const std::vector<float>& f, float v0,
                            float vd, int n) {
    std::vector<float> out(l.size(), -99.f);
    GaussSmooth(static_cast<int>(l.size()), l.data(), f.data(), v0, vd, n,
                static_cast<int>(l.size()), l.data(), out.data(), kernel, msg);
    return out;
  }
  core::GaussKernel kernel;
  std::ostringstream text;
  core::Writer msg{text};
};

}  // namespace

// Reference outputs at k = 0, 1, 30, 58, 59, to 5 decimals (an independent
// evaluation of the same quadrature in double precision).
TEST_F(GaussSmoothTest, ReferenceTable) {
  const Wavy s;
  struct Row {
    float v0, vd;
    int n;
    double q[5];
  };
  const Row rows[] = {
      {100.f, 150.f, 21, {1.01415, 1.0562, 0.90381, 1.06952, 1.14796}},
      {0.f, 0.f, 5, {1.22342, 1.34351, 1.02375, 1.39413, 1.49104}},
      {-50.f, 300.f, 13, {1.08043, 1.13156, 0.8505, 1.11338, 1.16233}},
  };
  const int at[5] = {0, 1, 30, 58, 59};
  const double in[5] = {1.0, 1.09816, 0.83679, 1.13954, 1.21875};
  for (int k = 0; k < 5; ++k) ASSERT_NEAR(s.f[at[k]], in[k], 5e-6);
  for (const Row& r : rows) {
    const std::vector<float> out = smooth(s.l, s.f, r.v0, r.vd, r.n);
    for (int k = 0; k < 5; ++k) {
      EXPECT_NEAR(out[at[k]], r.q[k], 5e-6) << r.v0 << " " << r.vd << " " << r.n << " k=" << at[k];
    }
  }
  EXPECT_EQ(text.str(), "");
}

TEST_F(GaussSmoothTest, NoKinematicsAndPureShift) {
  const Wavy s;
  // n_gauss = 13: the kernel sums to 1 within 1e-8; all nodes sample l itself.
  std::vector<float> out = smooth(s.l, s.f, 0.f, 0.f, 13);
  for (int i = 0; i < 60; ++i) EXPECT_NEAR(out[i], s.f[i], 3e-7 * s.f[i]) << i;
  // n_gauss = 5: the input times the discrete weight sum, about 1.2234.
  EXPECT_NEAR(weight_sum(5), 1.2234, 1e-4);
  out = smooth(s.l, s.f, 0.f, 0.f, 5);
  for (int i = 0; i < 60; ++i) EXPECT_NEAR(out[i], s.f[i] * weight_sum(5), 1e-6) << i;

  // vd = 0, v0 > 0: the input sampled at l / (1 + v0/c), linearly interpolated.
  const float v0 = 300.f;
  out = smooth(s.l, s.f, v0, 0.f, 21);
  for (int i = 0; i < 60; ++i) {
    const double lp = s.l[i] / (1 + v0 / 299792.5);
    double expect;
    if (lp < s.l[0]) {
      expect = s.f[0];
    } else {
      const int m = static_cast<int>((lp - 4000) / 2);
      expect = s.f[m] + (lp - s.l[m]) * (s.f[m + 1] - s.f[m]) / 2;
    }
    EXPECT_NEAR(out[i], expect, 2e-6) << i;
  }
}

TEST_F(GaussSmoothTest, NegativeDispersionActsAsPositive) {
  const Wavy s;
  EXPECT_EQ(smooth(s.l, s.f, 40.f, -100.f, 21), smooth(s.l, s.f, 40.f, 100.f, 21));
}

// A flat spectrum stays flat, ends included (they are extended with their
// end values), scaled by the kernel's discrete sum.
TEST_F(GaussSmoothTest, FlatInputGivesFlatOutput) {
  std::vector<float> l, f(40, 2.5f);
  for (int k = 0; k < 40; ++k) l.push_back(5000.f + 1.5f * k);
  for (int n : {5, 7, 9, 21}) {
    const std::vector<float> out = smooth(l, f, 250.f, 900.f, n);
    for (int i = 0; i < 40; ++i) EXPECT_NEAR(out[i], 2.5 * weight_sum(n), 2e-6) << n << " " << i;
  }
  EXPECT_NEAR(weight_sum(7), 1.0144, 1e-4);
  EXPECT_NEAR(weight_sum(9), 1.0003, 1e-4);
}

// Rounding can put the arithmetic interval index on the last point itself
// when the rest-frame wavelength is at or just below it: here the first step
// is one ulp short of the others, so (l' - l(1))/dl + 1 reaches N_in before
// l' reaches l(N_in). The flux there is f_in(N_in); a read past the end
// would pick up the sentinel after the last point.
TEST_F(GaussSmoothTest, IndexHeldAtTheLastPoint) {
  std::vector<float> l, f;
  for (int k = 0; k < 31; ++k) {
    l.push_back(6000.f + 0.5f * k);
    f.push_back(static_cast<float>(k));
  }
  l[1] = std::nextafter(l[1], 0.f);
  l.push_back(6015.5f);  // sentinel beyond N_in = 31
  f.push_back(1e9f);
  ASSERT_GE(static_cast<int>((6014.99 - 6000.0) / (l[1] - l[0]) + 1), 31);

  std::vector<float> lo;
  for (float x = 6014.98f; x <= 6015.f; x = std::nextafter(x, 1e9f)) lo.push_back(x);
  for (int path = static_cast<int>(model::simd::cpu_path()); path >= 0; --path) {
    kernel.simd = static_cast<core::SimdPath>(path);
    SCOPED_TRACE(model::simd::path_name(kernel.simd));
    std::vector<float> out(lo.size(), -1.f);
    GaussSmooth(31, l.data(), f.data(), 0.f, 0.f, 13, static_cast<int>(lo.size()), lo.data(),
                out.data(), kernel, msg);
    for (std::size_t i = 0; i < lo.size(); ++i) {
      EXPECT_GE(out[i], 29.95f) << lo[i];
      EXPECT_LE(out[i], 30.00001f) << lo[i];
    }
    EXPECT_NEAR(out.back(), 30.0, 1e-5);  // at l(N_in) itself
  }
}

// Finding the brackets once per block of points and summing with lanes over
// points gives the bits of the plain quadrature that evaluates every node
// inline at every output point, on every vector path: grids whose steps are
// powers of two (the division is then a multiplication) and others, point
// counts that leave partial blocks and vectors, shifts and dispersions that
// push nodes past both ends, and a kernel of 1500 nodes.
TEST_F(GaussSmoothTest, SameBitsAsInlineQuadratureOnEveryPath) {
  struct Grid {
    float l0, dl;
    int n;
  };
  struct Case {
    float v0, vd;
    int n;
  };
  const Grid grids[] = {{4000.f, 2.f, 60}, {3800.f, 1.f, 203}, {5000.3f, 0.9f, 131},
                        {6000.f, 0.5f, 64}};
  const Case cases[] = {{100.f, 150.f, 21}, {-80.f, 250.f, 7}, {30.f, -400.f, 1500},
                        {2000.f, 500.f, 31}, {0.f, 0.f, 13}};
  const core::SimdPath saved = kernel.simd;
  for (int path = static_cast<int>(model::simd::cpu_path()); path >= 0; --path) {
    kernel.simd = static_cast<core::SimdPath>(path);
    SCOPED_TRACE(model::simd::path_name(kernel.simd));
    for (const Grid& g : grids) {
      std::vector<float> l(g.n), f(g.n);
      // A jagged spectrum (fluxes near 0 beside steps of 1) keeps the last
      // bit of each interpolated increment in its sum.
      for (int k = 0; k < g.n; ++k) {
        l[k] = g.l0 + g.dl * static_cast<float>(k);
        f[k] = k % 2 ? 1.0f + 0.3f * std::sin(static_cast<float>(k) / 3.0f)
                     : 1e-4f * static_cast<float>(k % 7);
      }
      for (const Case c : cases) {
        SCOPED_TRACE(::testing::Message() << "grid " << g.l0 << "+" << g.dl << " x" << g.n
                                          << ", v0 " << c.v0 << " vd " << c.vd << " n " << c.n);
        std::vector<float> expected(g.n);
        plain::gauss_smooth_plain(g.n, l.data(), f.data(), c.v0, c.vd, c.n, expected.data());
        EXPECT_EQ(smooth(l, f, c.v0, c.vd, c.n), expected);
      }
    }
  }
  kernel.simd = saved;
}

// The whole base in one call: each component's bits as smoothed alone.
TEST_F(GaussSmoothTest, WholeBaseGivesEachComponentsBits) {
  const int N = 150, n_comp = 5;
  core::Spectra in(8, 200), out(8, 200);
  std::vector<float> l(N);
  for (int i = 0; i < N; ++i) l[i] = 4500.f + 1.0f * static_cast<float>(i);
  for (int j = 1; j <= 8; ++j)
    for (int i = 1; i <= 200; ++i)
      in(j, i) = 1.0f + 0.2f * std::sin(static_cast<float>(i * j) / 7.0f);
  out.fill(-5.0f);
  const core::SimdPath saved = kernel.simd;
  for (int path = static_cast<int>(model::simd::cpu_path()); path >= 0; --path) {
    kernel.simd = static_cast<core::SimdPath>(path);
    SCOPED_TRACE(model::simd::path_name(kernel.simd));
    model::GaussSmoothBase(N, l.data(), in, n_comp, 35.f, 180.f, 31, N, l.data(), out, kernel, msg);
    for (int j = 1; j <= 8; ++j) {
      std::vector<float> alone(N, -5.0f);
      if (j <= n_comp)
        GaussSmooth(N, l.data(), in.row(j), 35.f, 180.f, 31, N, l.data(), alone.data(), kernel, msg);
      EXPECT_EQ(std::vector<float>(out.row(j), out.row(j) + N), alone) << "component " << j;
      EXPECT_EQ(out(j, N + 1), -5.0f);  // nothing past the output points
    }
  }
  kernel.simd = saved;
  EXPECT_EQ(text.str(), "");
}

TEST_F(GaussSmoothTest, TooFewNodesStops) {
  const Wavy s;
  std::vector<float> out(60, -7.f);
  EXPECT_THROW(GaussSmooth(60, s.l.data(), s.f.data(), 0.f, 100.f, 4, 60, s.l.data(), out.data(),
                           kernel, msg),
               core::Stop);
  EXPECT_EQ(text.str(), " [GaussSmooth] nu too small!  4\n");
  for (float v : out) EXPECT_EQ(v, -7.f);
}
