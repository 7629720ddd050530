#include "optimizer/chain_lanes.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "model/simd.hpp"

using namespace korvandel;
using optimizer::add_position;
using optimizer::fraction_sum;
using optimizer::rescale_fractions;

namespace {

// n values from 1e-3 to 1 with exact zeros of both signs, a subnormal, a
// large value and, when asked, a NaN and an infinity among them.
std::vector<float> fractions(int n, unsigned seed, bool extremes) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> u(1e-3f, 1.0f);
  std::vector<float> x(static_cast<std::size_t>(n));
  for (float& v : x) v = u(gen);
  const float pick[] = {0.0f, -0.0f, 1e-40f, 3e4f, std::numeric_limits<float>::quiet_NaN(),
                        std::numeric_limits<float>::infinity()};
  const int n_pick = extremes ? 6 : 4;
  for (int k = 0; k < n / 4; ++k) {
    x[static_cast<std::size_t>(gen() % static_cast<unsigned>(n))] = pick[gen() % n_pick];
  }
  return x;
}

bool same_bits(const void* a, const void* b, std::size_t bytes) { return std::memcmp(a, b, bytes) == 0; }

// Lengths around every register width (4, 8, 16 floats; 2, 4, 8 doubles)
// (and of the sum's blocks of 64) and those of the program's bases.
const int kLengths[] = {0, 1, 2, 3, 5, 7, 8, 9, 15, 16, 17, 31, 33, 50, 63, 64, 65, 129, 150, 300};

template <class F>
void on_every_path(F f) {
  for (int p = static_cast<int>(model::simd::cpu_path()); p >= 0; --p) {
    const auto path = static_cast<core::SimdPath>(p);
    SCOPED_TRACE(model::simd::path_name(path));
    f(path);
  }
}

}  // namespace

// The rescaled fractions are those of the plain loop x / S * fn bit for bit,
// also where x * (fn / S) would differ, with subnormals, signed zeros, NaN
// and infinities, S = 0 and a buffer not aligned to any register; the
// entries past n are left alone.
TEST(ChainLanes, RescaleFractionsIsThePlainLoopBitForBit) {
  struct Case {
    float S, fn;
  } cases[] = {{1.0f, 1.0f}, {0.9999999f, 1.0f}, {3.7f, 0.31f}, {7e-3f, 1e-38f}, {0.0f, 1.0f},
               {1e30f, 1e-5f}};
  on_every_path([&](core::SimdPath path) {
    for (const int n : kLengths) {
      for (const Case& c : cases) {
        for (const bool extremes : {false, true}) {
          SCOPED_TRACE(::testing::Message() << "n=" << n << " S=" << c.S << " fn=" << c.fn);
          std::vector<float> x = fractions(n + 4, static_cast<unsigned>(n) + 7u, extremes);
          std::vector<float> want = x;
          for (int j = 1; j <= n; ++j) want[j] = want[j] / c.S * c.fn;
          rescale_fractions(path, x.data() + 1, n, c.S, c.fn);  // from element 1: unaligned
          EXPECT_TRUE(same_bits(x.data(), want.data(), x.size() * sizeof(float)));
        }
      }
    }
  });
}

// The running sums after many additions are those of the plain loop (the
// square in double, then the sum) bit for bit, from unaligned buffers; the
// entries past n are left alone.
TEST(ChainLanes, AddPositionIsThePlainLoopBitForBit) {
  on_every_path([&](core::SimdPath path) {
    for (const int n : kLengths) {
      for (const bool extremes : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "n=" << n << " extremes=" << extremes);
        const std::size_t m = static_cast<std::size_t>(n) + 3;
        std::vector<double> s(m, 0.25), s2(m, -0.5), ws(s), ws2(s2);
        for (unsigned step = 0; step < 20; ++step) {
          const std::vector<float> p = fractions(n + 3, 100u * step + static_cast<unsigned>(n), extremes);
          for (int j = 0; j < n; ++j) {
            const double v = p[static_cast<std::size_t>(j) + 1];
            ws[static_cast<std::size_t>(j) + 1] += v;
            ws2[static_cast<std::size_t>(j) + 1] += v * v;
          }
          add_position(path, p.data() + 1, n, s.data() + 1, s2.data() + 1);
        }
        EXPECT_TRUE(same_bits(s.data(), ws.data(), m * sizeof(double)));
        EXPECT_TRUE(same_bits(s2.data(), ws2.data(), m * sizeof(double)));
      }
    }
  });
}

// The sum that leaves out the zero terms is the plain sum from +0 in order,
// bit for bit: with no zeros, with most terms zeros of either sign, with
// terms that cancel to +0 before a -0, with only -0 terms (the plain sum is
// +0), with NaN and infinities.
TEST(ChainLanes, FractionSumIsThePlainSumBitForBit) {
  const auto plain = [](const std::vector<float>& x, int n) {
    float S = 0;
    for (int j = 0; j < n; ++j) S += x[static_cast<std::size_t>(j)];
    return S;
  };
  on_every_path([&](core::SimdPath path) {
    for (const int n : kLengths) {
      std::vector<std::vector<float>> inputs;
      inputs.push_back(fractions(n, 3u + static_cast<unsigned>(n), false));
      inputs.push_back(fractions(n, 5u + static_cast<unsigned>(n), true));
      std::vector<float> sparse = fractions(n, 9u + static_cast<unsigned>(n), false);
      for (std::size_t j = 0; j < sparse.size(); ++j) {
        if (j % 7 != 3) sparse[j] = j % 2 == 0 ? 0.0f : -0.0f;
      }
      inputs.push_back(sparse);
      std::vector<float> cancel(static_cast<std::size_t>(n), -0.0f);
      for (std::size_t j = 0; j + 1 < cancel.size(); j += 5) {
        cancel[j] = 0.375f;
        cancel[j + 1] = -0.375f;  // back to +0, then -0 terms
      }
      inputs.push_back(cancel);
      for (std::size_t i = 0; i < inputs.size(); ++i) {
        SCOPED_TRACE(::testing::Message() << "n=" << n << " input " << i);
        const float want = plain(inputs[i], n), got = fraction_sum(path, inputs[i].data(), n);
        EXPECT_TRUE(same_bits(&got, &want, sizeof got)) << got << " " << want;
      }
    }
  });
}
