// Mean cost of one step of the chains engine, and of the fast chi2 that every
// step evaluates, on a synthetic mix of N_base components on 3300 points with
// NRC_AV = 10 terms of the AV series.
//
// BM_EngineStep runs whole engine calls (7 chains, N_sim = 3 N_par steps per
// cycle, three cycles, temperature 1, no convergence) and reports the time per
// chain step, cycle ends and exit included; the chains go on from call to call. BM_FastChi2Reuse and
// BM_FastChi2Full time one fast-chi2 evaluation of a light-fraction move
// (extinction terms reused) and of an extinction move to a new extinction
// (all terms recomputed; three extinctions in turn defeat the held terms):
// the step of the engine costs about one reuse evaluation, plus a full one for
// the 2 / N_par of the moves that change AV or YAV (two when rejected).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <vector>

#include "model/fast_chi2.hpp"
#include "optimizer/chains.hpp"
#include "optimizer/chains_fixture.hpp"
#include "optimizer/random.hpp"
#include "core/state.hpp"

namespace {

using namespace korvandel;

constexpr int kPoints = 3300;
constexpr int kChains = 7;

// The problem of the last size asked for (one State at a time: each holds the
// full fixed-size records).
core::State& problem(int N_base) {
  static std::unique_ptr<core::State> st;
  static int built = 0;
  if (!st || built != N_base) {
    st.reset();
    st = std::make_unique<core::State>();
    chains_fixture::MixProblem mix;
    mix.N_base = N_base;
    mix.Nl = kPoints;
    mix.NRC_AV = 10;
    chains_fixture::build_mix_problem(*st, mix);
    chains_fixture::default_engine_settings(*st);
    chains_fixture::seed_chains(*st, kChains);
    built = N_base;
  }
  return *st;
}

// One short engine call on two copies of the problem with the same seed: the
// chains must come out bit for bit the same before anything is timed.
bool replays(core::State& st, int N_base) {
  auto copy = std::make_unique<core::State>(st);
  optimizer::EngineSettings call = chains_fixture::engine_settings(*copy);
  call.N_chains = kChains;
  call.N_sim = N_base + 3;
  call.Nmax_steps = 1;
  call.R_Threshold = 0.0f;
  std::ostringstream sink;
  core::Writer msg(sink);
  optimizer::Random ra, rb;
  int ia = -99, ib = -99;
  optimizer::scubiducadevoce(*copy, ra, ia, call, copy->run.chains, msg);
  auto again = std::make_unique<core::State>(st);
  call.eps = again->scratch.eps.data();
  optimizer::scubiducadevoce(*again, rb, ib, call, again->run.chains, msg);
  const std::size_t n = static_cast<std::size_t>(N_base + 3) * sizeof(float);
  for (int c = 1; c <= kChains; ++c) {
    if (std::memcmp(copy->run.chains.chainpar.col(c), again->run.chains.chainpar.col(c), n) != 0)
      return false;
  }
  return ia == ib && copy->run.chains.GE_min == again->run.chains.GE_min;
}

void BM_EngineStep(benchmark::State& state) {
  const int N_base = static_cast<int>(state.range(0));
  core::State& st = problem(N_base);
  // Second argument: the worst-R pick (probability 0.2) on or off. With it,
  // a fifth of the moves go to the worst-converging parameter, often AV, whose
  // moves need the full evaluation.
  st.scubi.i_PickWorstR = static_cast<int>(state.range(1));
  if (!replays(st, N_base)) {
    state.SkipWithError("the same seed did not give the same chains");
    return;
  }
  optimizer::EngineSettings call = chains_fixture::engine_settings(st);
  call.N_chains = kChains;
  call.N_sim = 3 * (N_base + 3);
  call.Nmax_steps = 2 * call.N_sim;  // three cycles
  call.Temp = 1.0f;
  call.R_Threshold = 0.0f;  // never converged: a fixed number of steps
  optimizer::Random rng;
  int idum = -1;
  std::ostringstream sink;
  core::Writer msg(sink);
  double steps = 0;
  for (auto _ : state) {
    const optimizer::EngineOutcome r =
        optimizer::scubiducadevoce(st, rng, idum, call, st.run.chains, msg);
    steps += static_cast<double>(r.N_steps) * call.N_chains;
    benchmark::DoNotOptimize(st.run.chains.GE_min);
  }
  state.counters["step"] =
      benchmark::Counter(steps, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void fast_chi2(benchmark::State& state, int mode) {
  const int N_base = static_cast<int>(state.range(0));
  core::State& st = problem(N_base);
  std::ostringstream sink;
  core::Writer msg(sink);
  const int N_par = N_base + 3;
  const float* par = st.run.chains.chainpar.col(1);
  if (mode == 1) {
    model::fpar_vfchi2(st, N_par, par, 0, msg);  // the held terms are par's
    for (auto _ : state) {
      benchmark::DoNotOptimize(model::fpar_vfchi2(st, N_par, par, mode, msg));
    }
    return;
  }
  // Three vectors of different AV in turn: the fast chi2 holds the terms of
  // its last two extinction vectors, so every evaluation forms its terms.
  std::vector<std::vector<float>> trials(3, std::vector<float>(par, par + N_par));
  for (int t = 0; t < 3; ++t) trials[t][N_base] = 0.1f + 0.2f * static_cast<float>(t);
  int t = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(model::fpar_vfchi2(st, N_par, trials[t].data(), 0, msg));
    t = (t + 1) % 3;
  }
}

void BM_FastChi2Reuse(benchmark::State& state) { fast_chi2(state, 1); }
void BM_FastChi2Full(benchmark::State& state) { fast_chi2(state, 0); }

BENCHMARK(BM_EngineStep)
    ->ArgsProduct({{50, 150, 300}, {0, 1}})
    ->ArgNames({"N_base", "worstR"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FastChi2Reuse)->Arg(50)->Arg(150)->Arg(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FastChi2Full)->Arg(50)->Arg(150)->Arg(300)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
