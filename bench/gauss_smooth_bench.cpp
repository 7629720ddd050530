// Kinematic smoothing of a whole base, as the fit loop re-smooths it at
// every loop: 50, 156 or 300 components of 3300 points (1 A steps),
// n_gauss = 31 as in the careful configuration; and of one component, as
// each trial of the kinematic searches smooths the model. The spectra are
// synthetic (a sloped continuum with a few hundred Gaussian absorption lines
// per component). Before timing, the smoothed base is checked bit for bit
// against the plain quadrature that evaluates every kernel node inline, on
// every vector path the CPU runs. The last argument of a benchmark is the
// path: 2 AVX-512, 1 AVX2, 0 SSE2 (skipped when the CPU lacks it).
//
// Also timed: calc_fsyn on 156 components (one model build).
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
#include "model/simd.hpp"
#include "model/synth.hpp"

using namespace korvandel;

namespace {

constexpr int kNb = 300;
constexpr int kNl = 3300;
constexpr int kNgauss = 31;
constexpr float kV0 = 45.f, kVd = 160.f;

struct Base {
  std::vector<float> l = std::vector<float>(kNl);
  core::Spectra f{kNb, kNl};
  Base() {
    for (int i = 0; i < kNl; ++i) l[i] = 3700.f + 1.0f * i;
    unsigned seed = 12345u;
    const auto uniform = [&seed]() {
      seed = seed * 1664525u + 1013904223u;
      return (seed >> 8) / 16777216.0f;
    };
    for (int j = 0; j < kNb; ++j) {
      float* s = f.row(j + 1);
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
  const float* component(int j) const { return f.row(j + 1); }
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
  core::Spectra out(kNb, kNl);
  std::vector<float> e(kNl);
  for (int path = 0; path <= static_cast<int>(model::simd::cpu_path()); ++path) {
    kernel.simd = static_cast<core::SimdPath>(path);
    model::GaussSmoothBase(kNl, b.l.data(), b.f, kNb, kV0, kVd, kNgauss, kNl, b.l.data(), out,
                           kernel, msg);
    for (int j = 0; j < kNb; ++j) {
      plain::gauss_smooth_plain(kNl, b.l.data(), b.component(j), kV0, kVd, kNgauss, e.data());
      if (!std::equal(e.begin(), e.end(), out.row(j + 1))) {
        std::fprintf(stderr, "GaussSmooth differs from the inline quadrature (component %d, %s)\n",
                     j + 1, model::simd::path_name(kernel.simd));
        return false;
      }
    }
  }
  return true;
}

// The kernel on the path of the benchmark's last argument, or null (skipped).
core::GaussKernel* kernel_on_path(benchmark::State& state, int arg) {
  static const bool checked = check_against_inline();
  if (!checked) {
    state.SkipWithError("output check failed");
    return nullptr;
  }
  const int path = static_cast<int>(state.range(arg));
  if (path > static_cast<int>(model::simd::cpu_path())) {
    state.SkipWithError("the CPU lacks this path");
    return nullptr;
  }
  static core::GaussKernel kernel;
  kernel.simd = static_cast<core::SimdPath>(path);
  state.SetLabel(model::simd::path_name(kernel.simd));
  return &kernel;
}

// The fit loop's re-smoothing: every component of the base in one call.
void BM_GaussSmoothWholeBase(benchmark::State& state) {
  core::GaussKernel* kernel = kernel_on_path(state, 1);
  if (!kernel) return;
  const Base& b = base();
  const int N = static_cast<int>(state.range(0));
  std::ostringstream sink;
  core::Writer msg(sink);
  static core::Spectra out(kNb, kNl);
  for (auto _ : state) {
    model::GaussSmoothBase(kNl, b.l.data(), b.f, N, kV0, kVd, kNgauss, kNl, b.l.data(), out,
                           *kernel, msg);
    benchmark::DoNotOptimize(out.row(1));
    benchmark::ClobberMemory();
  }
  state.counters["components"] = N;
  state.counters["points"] = kNl;
}
BENCHMARK(BM_GaussSmoothWholeBase)
    ->Args({50, 2})->Args({156, 2})->Args({300, 2})->Args({156, 1})->Args({156, 0})
    ->Unit(benchmark::kMillisecond);

// One component at a new (v0, vd) each time, as a trial of the kinematic
// searches smooths the model.
void BM_GaussSmoothOneComponent(benchmark::State& state) {
  core::GaussKernel* kernel = kernel_on_path(state, 0);
  if (!kernel) return;
  const Base& b = base();
  std::ostringstream sink;
  core::Writer msg(sink);
  std::vector<float> out(kNl);
  float vd = kVd;
  for (auto _ : state) {
    vd = vd < 200.f ? vd + 0.37f : kVd;
    model::GaussSmooth(kNl, b.l.data(), b.component(0), kV0, vd, kNgauss, kNl, b.l.data(),
                       out.data(), *kernel, msg);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_GaussSmoothOneComponent)->Arg(2)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_CalcFsyn(benchmark::State& state) {
  auto st = std::make_unique<core::State>();
  const Base& b = base();
  constexpr int kNfsyn = 156;
  st->obs.Nl_obs = kNl;
  st->base.N_base = kNfsyn;
  std::vector<float> x(kNfsyn), AV_j(kNfsyn);
  for (int i = 1; i <= kNl; ++i) {
    st->obs.l_obs(i) = b.l[i - 1];
    st->red_factor(i) = -0.4f * (1.2f - 0.0003f * (b.l[i - 1] - 3700.f));
  }
  for (int j = 1; j <= kNfsyn; ++j) {
    for (int i = 1; i <= kNl; ++i) st->base.f_base(j, i) = b.component(j - 1)[i - 1];
    x[j - 1] = 1.0f / kNfsyn;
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
