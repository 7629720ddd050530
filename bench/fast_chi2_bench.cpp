// The fast chi2: the precomputation of the series terms and the two modes of
// the evaluation, at N_base = 50, 156 and 300 with NRC_AV = 5 on a grid of
// 3300 points (smooth synthetic components, the reddening term of the
// Cardelli, Clayton & Mathis 1989 optical law with R_V = 3.1, normalised at
// 4020 A).
//
// Before timing, each problem checks the routines against their plain loops
// (tests/model/fast_chi2_plain.hpp): every C1/C2 entry at N_base = 50, and the
// full and reuse values at every N_base (also with light fractions that are
// exactly 0, and for a full evaluation that takes held terms), bit for bit,
// on every vector path the CPU runs. The second argument of a benchmark is
// the path: 2 AVX-512, 1 AVX2, 0 SSE2 (skipped when the CPU lacks it).
#include <benchmark/benchmark.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>

#include "model/fast_chi2.hpp"
#include "model/fast_chi2_plain.hpp"
#include "model/simd.hpp"
#include "core/state.hpp"

using namespace korvandel;

namespace {

constexpr int kNl = 3300;
constexpr int kTerms = 5;  // the series length of a careful fit at AV ~ 0.3 (5 + 6 AV, at most NRC_AV_Default)

// A(l)/A(V) of Cardelli, Clayton & Mathis (1989), optical range, eq. 3.
double ccm_optical(double l_angstrom, double R_V) {
  const double y = 1.0e4 / l_angstrom - 1.82;
  const double a = 1 + y * (0.17699 + y * (-0.50447 + y * (-0.02427 + y * (0.72085 +
                   y * (0.01979 + y * (-0.77530 + y * 0.32999))))));
  const double b = y * (1.41338 + y * (2.28305 + y * (1.07233 + y * (-5.38434 +
                   y * (-0.62251 + y * (5.30260 + y * -2.09002))))));
  return a + b / R_V;
}

struct Problem {
  std::unique_ptr<core::State> st = std::make_unique<core::State>();
  std::vector<float> x, AV_j;
  std::vector<float> x_zeros;  // x with 55 % of the fractions exactly 0
  std::ostringstream out;
  core::Writer msg{out};
};

void fail(const char* what, int N) {
  std::fprintf(stderr, "fast_chi2_bench: %s differs from the plain loops at N_base = %d\n", what,
               N);
  std::exit(1);
}

void check_against_plain_loops(Problem& p) {
  core::State& st = *p.st;
  const int N = st.base.N_base, M = st.rc_av_stuff.NRC_AV;
  if (N <= 50) {
    const model::PlainTerms t = model::plain_calc_RC_terms(st);
    for (int j = 1; j <= N; ++j)
      for (int m = 1; m <= M; ++m) {
        if (std::bit_cast<std::uint64_t>(st.rapidchi2.C1[model::C1_index(m, j)]) !=
            std::bit_cast<std::uint64_t>(t.C1[(j - 1) * M + m - 1]))
          fail("C1", N);
        for (int k = 1; k <= N; ++k)
          if (std::bit_cast<std::uint64_t>(st.rapidchi2.C2[model::C2_index(m, j, k)]) !=
              std::bit_cast<std::uint64_t>(t.C2[((j - 1) * N + k - 1) * M + m - 1]))
            fail("C2", N);
      }
  }
  std::vector<float> x2 = p.x;
  x2[N / 2] *= 1.7f;
  const float full = model::VeryFastF_chi2(st, p.x.data(), p.AV_j.data(), 0, p.msg);
  const float reuse = model::VeryFastF_chi2(st, x2.data(), p.AV_j.data(), 1, p.msg);
  if (std::bit_cast<std::uint32_t>(full) !=
      std::bit_cast<std::uint32_t>(model::plain_vfchi2(st, p.x.data(), p.AV_j.data())))
    fail("the full evaluation", N);
  if (std::bit_cast<std::uint32_t>(reuse) !=
      std::bit_cast<std::uint32_t>(model::plain_vfchi2(st, x2.data(), p.AV_j.data())))
    fail("the reuse mode", N);
  // Another extinction, then back: the second full evaluation at AV_j takes
  // the held terms; then the reuse mode with zero fractions.
  std::vector<float> AV_b = p.AV_j;
  AV_b[0] += 0.25f;
  model::VeryFastF_chi2(st, p.x.data(), AV_b.data(), 0, p.msg);
  const float back = model::VeryFastF_chi2(st, p.x_zeros.data(), p.AV_j.data(), 0, p.msg);
  const float zeros = model::VeryFastF_chi2(st, p.x_zeros.data(), p.AV_j.data(), 1, p.msg);
  const float plain_zeros = model::plain_vfchi2(st, p.x_zeros.data(), p.AV_j.data());
  if (std::bit_cast<std::uint32_t>(back) != std::bit_cast<std::uint32_t>(plain_zeros))
    fail("the full evaluation with held terms", N);
  if (std::bit_cast<std::uint32_t>(zeros) != std::bit_cast<std::uint32_t>(plain_zeros))
    fail("the reuse mode with zero fractions", N);
}

Problem& problem(int N) {
  static std::map<int, std::unique_ptr<Problem>> cache;
  auto& p = cache[N];
  if (p) return *p;
  p = std::make_unique<Problem>();
  core::State& st = *p->st;
  st.base.N_base = N;
  st.obs.Nl_obs = kNl;
  const double q_norm = ccm_optical(4020.0, 3.1);
  for (int i = 1; i <= kNl; ++i) {
    const double l = 3700.0 + (i - 1);
    st.obs.l_obs(i) = static_cast<float>(l);
    st.red_factor(i) = static_cast<float>(-0.4 * (ccm_optical(l, 3.1) - q_norm));
    double model = 0;
    for (int j = 1; j <= N; ++j) {
      const double f = 1.0 + (0.8 * j / N - 0.4) * (l - 4020.0) / 3300.0 +
                       0.1 * std::sin(l / (60.0 + 3.0 * j));
      st.base.f_base(j, i) = static_cast<float>(f);
      model += f / N * std::pow(10.0, 0.5 * st.red_factor(i));
    }
    st.obs.f_obs(i) = static_cast<float>(model * (1.0 + 0.02 * std::sin(7.0 * i)));
    st.obs.wei_obs(i) = static_cast<float>(1.0 / (0.02 * model));
  }
  st.rc_av_stuff.NRC_AV = kTerms;
  model::calc_RC_terms(st, p->msg);
  p->x.assign(N, 1.0f / N);
  p->AV_j.assign(N, 0.5f);
  for (int j = 0; j < N; j += 5) p->AV_j[j] = 0.8f;  // components with YAV
  p->x_zeros = p->x;
  for (int j = 0; j < N; ++j)
    if ((j * 37) % 100 < 55) p->x_zeros[j] = 0.0f;  // 55 % clipped to 0, scattered
  for (int path = 0; path <= static_cast<int>(model::simd::cpu_path()); ++path) {
    st.scratch.simd = static_cast<core::SimdPath>(path);
    model::calc_RC_terms(st, p->msg);
    check_against_plain_loops(*p);
  }
  return *p;
}

// The problem of the benchmark's first argument on the path of its second.
Problem* problem(benchmark::State& state) {
  const int path = static_cast<int>(state.range(1));
  if (path > static_cast<int>(model::simd::cpu_path())) {
    state.SkipWithError("the CPU lacks this path");
    return nullptr;
  }
  Problem& p = problem(static_cast<int>(state.range(0)));
  p.st->scratch.simd = static_cast<core::SimdPath>(path);
  model::calc_RC_terms(*p.st, p.msg);  // terms of this path (the same bits on every path)
  state.SetLabel(model::simd::path_name(p.st->scratch.simd));
  return &p;
}

// N_base 50, 156 and 300 on the widest path; 156 on the other two.
void sizes_and_paths(benchmark::internal::Benchmark* b) {
  for (const int N : {50, 156, 300}) b->Args({N, 2});
  b->Args({156, 1})->Args({156, 0});
}

void BM_calc_RC_terms(benchmark::State& state) {
  Problem* pp = problem(state);
  if (!pp) return;
  Problem& p = *pp;
  for (auto _ : state) {
    model::calc_RC_terms(*p.st, p.msg);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_calc_RC_terms)->Apply(sizes_and_paths)->Unit(benchmark::kMillisecond);

// Three extinction vectors, AV_j + 0, 0.001 and 0.002: taken in turn, every
// full evaluation forms its terms (the fast chi2 holds the last two).
std::vector<std::vector<float>> three_shifts(const std::vector<float>& AV_j) {
  std::vector<std::vector<float>> v(3, AV_j);
  for (int s = 1; s < 3; ++s)
    for (float& a : v[static_cast<std::size_t>(s)]) a += 0.001f * static_cast<float>(s);
  return v;
}

// Mode 0: the extinction terms, then the quadratic form, for the light
// fractions of the problem: all non-zero, or 55 % of them exactly 0, as for
// the extinction trials of a fit (only the rows of the non-zero fractions are
// formed).
void full_evaluations(benchmark::State& state, bool zero_fractions) {
  Problem* pp = problem(state);
  if (!pp) return;
  Problem& p = *pp;
  const std::vector<float>& x = zero_fractions ? p.x_zeros : p.x;
  const auto AV = three_shifts(p.AV_j);
  std::size_t s = 0;
  for (auto _ : state) {
    s = (s + 1) % 3;
    benchmark::DoNotOptimize(model::VeryFastF_chi2(*p.st, x.data(), AV[s].data(), 0, p.msg));
  }
}

void BM_VeryFastF_chi2_full(benchmark::State& state) { full_evaluations(state, false); }
BENCHMARK(BM_VeryFastF_chi2_full)->Apply(sizes_and_paths)->Unit(benchmark::kMicrosecond);

void BM_VeryFastF_chi2_full_zero_fractions(benchmark::State& state) {
  full_evaluations(state, true);
}
BENCHMARK(BM_VeryFastF_chi2_full_zero_fractions)
    ->Apply(sizes_and_paths)->Unit(benchmark::kMicrosecond);

// Mode 0 with a different extinction for every component (no shared factors).
void BM_VeryFastF_chi2_full_distinct_AV(benchmark::State& state) {
  const int N = static_cast<int>(state.range(0));
  Problem* pp = problem(state);
  if (!pp) return;
  Problem& p = *pp;
  std::vector<float> AV_j(N);
  for (int j = 0; j < N; ++j) AV_j[j] = 0.3f + 0.5f * j / N;
  const auto AV = three_shifts(AV_j);
  std::size_t s = 0;
  for (auto _ : state) {
    s = (s + 1) % 3;
    benchmark::DoNotOptimize(model::VeryFastF_chi2(*p.st, p.x.data(), AV[s].data(), 0, p.msg));
  }
}
BENCHMARK(BM_VeryFastF_chi2_full_distinct_AV)->Args({156, 2})->Unit(benchmark::kMicrosecond);

// Mode 1: a move of one light fraction, the extinction terms held.
void BM_VeryFastF_chi2_reuse(benchmark::State& state) {
  const int N = static_cast<int>(state.range(0));
  Problem* pp = problem(state);
  if (!pp) return;
  Problem& p = *pp;
  model::VeryFastF_chi2(*p.st, p.x.data(), p.AV_j.data(), 0, p.msg);
  int j = 0;
  for (auto _ : state) {
    p.x[j] = p.x[j] == 1.0f / N ? 1.1f / N : 1.0f / N;
    j = (j + 1) % N;
    benchmark::DoNotOptimize(model::VeryFastF_chi2(*p.st, p.x.data(), p.AV_j.data(), 1, p.msg));
  }
}
BENCHMARK(BM_VeryFastF_chi2_reuse)->Apply(sizes_and_paths)->Unit(benchmark::kMicrosecond);

// Mode 1 with 55 % of the light fractions exactly 0 (as the box leaves them
// near a fit: 56 of 126 non-zero on average in the NGC 3522 run).
void BM_VeryFastF_chi2_reuse_zero_fractions(benchmark::State& state) {
  const int N = static_cast<int>(state.range(0));
  Problem* pp = problem(state);
  if (!pp) return;
  Problem& p = *pp;
  model::VeryFastF_chi2(*p.st, p.x_zeros.data(), p.AV_j.data(), 0, p.msg);
  std::vector<float> x = p.x_zeros;
  int j = 0;
  for (auto _ : state) {
    while (x[j] == 0.0f) j = (j + 1) % N;  // move a non-zero fraction
    x[j] = x[j] == 1.0f / N ? 1.1f / N : 1.0f / N;
    j = (j + 1) % N;
    benchmark::DoNotOptimize(model::VeryFastF_chi2(*p.st, x.data(), p.AV_j.data(), 1, p.msg));
  }
}
BENCHMARK(BM_VeryFastF_chi2_reuse_zero_fractions)
    ->Apply(sizes_and_paths)->Unit(benchmark::kMicrosecond);

// A rejected AV move of the chains engine, per iteration: the full evaluation
// of the trial at a new AV, then the full evaluation that puts back the terms
// of the current position (its AV held from before the trial).
void BM_VeryFastF_chi2_rejected_AV_move(benchmark::State& state) {
  const int N = static_cast<int>(state.range(0));
  Problem* pp = problem(state);
  if (!pp) return;
  Problem& p = *pp;
  std::vector<float> trial = p.AV_j;
  model::VeryFastF_chi2(*p.st, p.x_zeros.data(), p.AV_j.data(), 0, p.msg);
  float dAV = 0.0f;
  for (auto _ : state) {
    dAV = dAV < 0.1f ? dAV + 0.001f : 0.001f;  // a new trial value every time
    for (int j = 0; j < N; ++j) trial[j] = p.AV_j[j] + dAV;
    benchmark::DoNotOptimize(
        model::VeryFastF_chi2(*p.st, p.x_zeros.data(), trial.data(), 0, p.msg));
    benchmark::DoNotOptimize(
        model::VeryFastF_chi2(*p.st, p.x_zeros.data(), p.AV_j.data(), 0, p.msg));
  }
}
BENCHMARK(BM_VeryFastF_chi2_rejected_AV_move)
    ->Apply(sizes_and_paths)->Unit(benchmark::kMicrosecond);

// The plain loops, for comparison.
void BM_plain_calc_RC_terms(benchmark::State& state) {
  Problem& p = problem(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(model::plain_calc_RC_terms(*p.st));
}
BENCHMARK(BM_plain_calc_RC_terms)->Arg(50)->Unit(benchmark::kMillisecond);

void BM_plain_VeryFastF_chi2(benchmark::State& state) {
  Problem& p = problem(static_cast<int>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(model::plain_vfchi2(*p.st, p.x.data(), p.AV_j.data()));
}
BENCHMARK(BM_plain_VeryFastF_chi2)->Arg(156)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
