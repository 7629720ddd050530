// Kinematic smoothing of a whole base, as the fit loop re-smooths it at
// every loop: 156 components of 3300 points, n_gauss = 21. The spectra are
// synthetic (a sloped continuum with a few hundred Gaussian absorption lines
// per component). Before timing, the smoothed base is checked bit for bit
// against the plain quadrature that evaluates every kernel node inline.
//
// Also timed: calc_fsyn on the same base (one model build).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <vector>

#include "model/gauss_smooth.hpp"
#include "model/gauss_smooth_plain.hpp"
#include "model/synth.hpp"

using namespace korvandel;

namespace {

constexpr int kNb = 156;
constexpr int kNl = 3300;
constexpr int kNgauss = 21;
constexpr float kV0 = 45.f, kVd = 160.f;

struct Base {
  std::vector<float> l = std::vector<float>(kNl);
  std::vector<float> f = std::vector<float>(static_cast<std::size_t>(kNb) * kNl);
  Base() {
    for (int i = 0; i < kNl; ++i) l[i] = 3700.f + 1.0f * i;
    unsigned seed = 12345u;
    const auto uniform = [&seed]() {
      seed = seed * 1664525u + 1013904223u;
      return (seed >> 8) / 16777216.0f;
    };
    for (int j = 0; j < kNb; ++j) {
      float* s = &f[static_cast<std::size_t>(j) * kNl];
      for (int i = 0; i < kNl; ++i) s[i] = 1.0f + 0.2f * (j % 7) * (l[i] - 5350.f) / 1650.f;
      for (int n = 0; n < 300; ++n) {
        const float lc = 3700.f + 3300.f * uniform(), depth = 0.5f * uniform();
        const float width = 0.8f + 3.0f * uniform();
        for (int i = 0; i < kNl; ++i) {
          const float d = (l[i] - lc) / width;
          if (std::fabs(d) < 6.f) s[i] *= 1.0f - depth * std::exp(-0.5f * d * d);
        }
      }
    }
  }
  const float* component(int j) const { return &f[static_cast<std::size_t>(j) * kNl]; }
};

const Base& base() {
  static const Base b;
  return b;
}

bool check_against_inline() {
  const Base& b = base();
  core::GaussKernel kernel;
  std::ostringstream sink;
  core::Writer msg(sink);
  std::vector<float> a(kNl), e(kNl);
  for (int j = 0; j < kNb; ++j) {
    model::GaussSmooth(kNl, b.l.data(), b.component(j), kV0, kVd, kNgauss, kNl, b.l.data(), a.data(),
                       kernel, msg);
    plain::gauss_smooth_plain(kNl, b.l.data(), b.component(j), kV0, kVd, kNgauss, e.data());
    if (a != e) {
      std::fprintf(stderr, "GaussSmooth differs from the inline quadrature (component %d)\n",
                   j + 1);
      return false;
    }
  }
  return true;
}

void BM_GaussSmoothWholeBase(benchmark::State& state) {
  if (!check_against_inline()) {
    state.SkipWithError("output check failed");
    return;
  }
  const Base& b = base();
  core::GaussKernel kernel;
  std::ostringstream sink;
  core::Writer msg(sink);
  std::vector<float> out(static_cast<std::size_t>(kNb) * kNl);
  for (auto _ : state) {
    for (int j = 0; j < kNb; ++j) {
      model::GaussSmooth(kNl, b.l.data(), b.component(j), kV0, kVd, kNgauss, kNl, b.l.data(),
                         &out[static_cast<std::size_t>(j) * kNl], kernel, msg);
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.counters["components"] = kNb;
  state.counters["points"] = kNl;
}
BENCHMARK(BM_GaussSmoothWholeBase)->Unit(benchmark::kMillisecond);

void BM_CalcFsyn(benchmark::State& state) {
  auto st = std::make_unique<core::State>();
  const Base& b = base();
  st->obs.Nl_obs = kNl;
  st->base.N_base = kNb;
  std::vector<float> x(kNb), AV_j(kNb);
  for (int i = 1; i <= kNl; ++i) {
    st->obs.l_obs(i) = b.l[i - 1];
    st->red_factor(i) = -0.4f * (1.2f - 0.0003f * (b.l[i - 1] - 3700.f));
  }
  for (int j = 1; j <= kNb; ++j) {
    for (int i = 1; i <= kNl; ++i) st->base.f_base(j, i) = b.component(j - 1)[i - 1];
    x[j - 1] = 1.0f / kNb;
    AV_j[j - 1] = j % 3 == 0 ? 0.7f : 0.4f;  // AV, and AV + YAV for a third of them
  }
  std::vector<float> f(kNl);
  for (auto _ : state) {
    model::calc_fsyn(*st, x.data(), AV_j.data(), f.data());
    benchmark::DoNotOptimize(f.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_CalcFsyn)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
