// Resampling of a whole base onto the fitting grid, as the run preparation
// does it: the 156 MILES components (4300 points at 0.9 A, read with
// ReadSpecWithHeader) onto a 1 A grid of 3300 points, with the general
// scheme. Before timing, every resampled component is checked bit for bit
// against the plain loop over all input bins for every output bin.
//
// Timed: the whole base with the one-walk scheme, one component with the
// one-walk scheme and one component with the plain loop. Without the shared
// data the program says so and exits without running any benchmark.
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "core/text_records.hpp"
#include "spectral/read_spectrum.hpp"
#include "spectral/rebin.hpp"
#include "spectral/rebin_plain.hpp"

using namespace korvandel;

namespace {

constexpr int kNlMax = 14000;
constexpr int kNout = 3300;

struct Miles {
  int n_in = 0;
  std::vector<float> l_in = std::vector<float>(kNlMax);
  std::vector<std::vector<float>> f;  // one spectrum per component
  std::vector<float> l_out = std::vector<float>(kNout);

  // Reads the components named by the base list file.
  bool load(const std::filesystem::path& data) {
    const auto list = data / "miles" / "base_miles156.txt";
    if (!std::filesystem::exists(list)) return false;
    std::ostringstream sink;
    core::Writer msg(sink);
    core::InFile file(list.string(), msg);
    int n_base = 0;
    file.reader().get(n_base);
    const std::string dir = (data / "miles" / "ssp").string() + "/";
    for (int j = 0; j < n_base; ++j) {
      std::string name = core::fixed("", core::kNameLen), comp = core::fixed("", 15);
      float age = 0, Z = 0, Mstars = 0, aFe = 0;
      int iYAV = 0;
      file.reader().read({core::text(name, core::kNameLen), &age, &Z, core::text(comp, 15), &Mstars,
                          &iYAV, &aFe});
      f.emplace_back(kNlMax);
      spectral::ReadSpecWithHeader(dir + std::string(core::rtrim(name)), kNlMax, n_in, l_in.data(),
                                   f.back().data(), msg);
    }
    for (int i = 0; i < kNout; ++i) l_out[i] = 3700.0f + static_cast<float>(i);
    return true;
  }
};

Miles& miles() {
  static Miles m;
  return m;
}

// Both schemes give the same bits for every component.
bool same_as_plain() {
  const Miles& m = miles();
  std::ostringstream sink;
  core::Writer msg(sink);
  std::vector<float> fast(kNout), plain(kNout);
  for (const std::vector<float>& f : m.f) {
    spectral::RebinSpec(0, m.n_in, m.l_in.data(), f.data(), kNout, m.l_out.data(), fast.data(),
                        msg);
    testing::rebin_plain(m.n_in, m.l_in.data(), f.data(), kNout, m.l_out.data(), plain.data());
    if (std::memcmp(fast.data(), plain.data(), sizeof(float) * kNout) != 0) return false;
  }
  return true;
}

void BM_RebinWholeBase(benchmark::State& state) {
  const Miles& m = miles();
  std::ostringstream sink;
  core::Writer msg(sink);
  std::vector<float> out(kNout);
  for (auto _ : state) {
    for (const std::vector<float>& f : m.f) {
      spectral::RebinSpec(0, m.n_in, m.l_in.data(), f.data(), kNout, m.l_out.data(), out.data(),
                          msg);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.counters["components"] = static_cast<double>(m.f.size());
}

void BM_RebinOneComponent(benchmark::State& state) {
  const Miles& m = miles();
  std::ostringstream sink;
  core::Writer msg(sink);
  std::vector<float> out(kNout);
  for (auto _ : state) {
    spectral::RebinSpec(0, m.n_in, m.l_in.data(), m.f[0].data(), kNout, m.l_out.data(),
                        out.data(), msg);
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_RebinOneComponentPlainLoop(benchmark::State& state) {
  const Miles& m = miles();
  std::vector<float> out(kNout);
  for (auto _ : state) {
    testing::rebin_plain(m.n_in, m.l_in.data(), m.f[0].data(), kNout, m.l_out.data(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (!miles().load(KORVANDEL_SHARED_DATA)) {
    std::cout << "rebin_bench: no MILES base under " << KORVANDEL_SHARED_DATA
              << "; nothing to time\n";
    return 0;
  }
  std::cout << "rebin_bench: " << miles().f.size() << " components of " << miles().n_in
            << " points onto " << kNout << " points\n";
  if (!same_as_plain()) {
    std::cerr << "rebin_bench: the one-walk scheme differs from the plain loop\n";
    return 1;
  }
  benchmark::RegisterBenchmark("BM_RebinWholeBase", BM_RebinWholeBase)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_RebinOneComponent", BM_RebinOneComponent)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_RebinOneComponentPlainLoop", BM_RebinOneComponentPlainLoop)
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
