// Fixtures of the input and spectral tests: a temporary directory that the
// test fills with its own small files, and the program's one State reset
// before each use.
#ifndef KORVANDEL_TESTS_INPUT_FIXTURES_HPP
#define KORVANDEL_TESTS_INPUT_FIXTURES_HPP

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

#include "core/state.hpp"
#include "core/state_fixture.hpp"
#include "core/stop.hpp"
#include "core/text_records.hpp"

namespace korvandel::testing {

// A fresh directory under the system's temporary directory, removed at the end.
class TempDir {
 public:
  TempDir() {
    // Short, so that a directory joined with a file name fits 100 characters.
    static int count = 0;
    path_ = std::filesystem::temp_directory_path() /
            ("kv" + std::to_string(::getpid()) + "_" + std::to_string(++count));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Writes `text` into the file `name` of the directory; returns its path.
  std::string write(const std::string& name, const std::string& text) const {
    const std::string p = file(name);
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  // The directory as a grid-file directory field: ending in '/', 100 characters.
  std::string dir_field() const { return core::fixed(path_.string() + "/", core::kNameLen); }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A component file of n points at l0, l0 + 1, ... with fluxes f0, f0 + 1, ...
inline std::string component(int n, float l0, float f0) {
  std::string s = "# model spectrum\n# lambda flux\n";
  for (int i = 0; i < n; ++i) {
    s += std::to_string(l0 + static_cast<float>(i)) + " " +
         std::to_string(f0 + static_cast<float>(i)) + "\n";
  }
  return s;
}

// The State shared by the tests of one program, reset as a run resets it.
inline core::State& fresh_state() {
  core::State& st = test_state();
  st.reset_for_run(1.0f);
  st.run.cfg = core::Config{};
  st.run.rec = core::RunRecord{};
  st.base.N_base = 0;
  st.obs.Nl_obs = 0;
  st.yav_stuff.iYAV_flag.fill(0);
  st.yav_stuff.N_YAV_components = 0;
  st.calcmass.fobs_norm = 0;
  return st;
}

// Standard output of a routine, captured.
struct Captured {
  std::ostringstream out;
  core::Writer msg{out};
  std::string text() const { return out.str(); }
};

// Runs fn(msg) and keeps what it wrote in `out`, also when it throws.
template <class Fn>
void capturing(std::string& out, Fn&& fn) {
  Captured c;
  try {
    fn(c.msg);
  } catch (...) {
    out = c.text();
    throw;
  }
  out = c.text();
}

}  // namespace korvandel::testing

#endif
