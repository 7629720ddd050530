// Helpers of the fuzz harnesses: a scratch directory of the process for the
// files a reader opens, a writer whose text is kept only for the input at
// hand, the one State of the process, and the parts of an input that stand
// for several files.
//
// A harness takes one input (LLVMFuzzerTestOneInput) and returns 0. A stop
// of the program (core::Stop, after its message) is an expected outcome;
// anything else that escapes, a sanitizer report or a failed check of the
// harness is a finding.
#ifndef KORVANDEL_TESTS_FUZZ_FUZZ_UTIL_HPP
#define KORVANDEL_TESTS_FUZZ_FUZZ_UTIL_HPP

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/state.hpp"
#include "core/text_records.hpp"

namespace korvandel::fuzz {

// A failed check of a harness: a crash that libFuzzer keeps as a finding.
#define KORVANDEL_FUZZ_CHECK(cond)                                              \
  do {                                                                          \
    if (!(cond)) {                                                              \
      std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #cond, __FILE__, \
                   __LINE__);                                                   \
      std::abort();                                                             \
    }                                                                           \
  } while (0)

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The process's scratch directory, ending in '/': short, so that it and a
// file name fit a 100-character name field. It is removed when the process
// exits normally (a crash leaves it, beside the input kept).
inline const std::string& scratch_dir() {
  struct Dir {
    std::string name;
    Dir() {
      const char* tmp = std::getenv("TMPDIR");
      name = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kvfzXXXXXX";
      if (::mkdtemp(name.data()) == nullptr) std::abort();
      name += "/";
    }
    ~Dir() {
      std::error_code ec;
      std::filesystem::remove_all(name, ec);
    }
  };
  static const Dir dir;
  return dir.name;
}

// Writes `text` into the scratch file `name`; returns its full name.
inline std::string write_file(const std::string& name, std::string_view text) {
  const std::string path = scratch_dir() + name;
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  return path;
}

// The scratch directory as a directory field of the grid file.
inline std::string scratch_field() { return core::fixed(scratch_dir(), core::kNameLen); }

// Messages of one input, kept in memory and dropped with it.
struct Sink {
  std::ostringstream out;
  core::Writer msg{out};
};

// The State, allocated once for the process as the program does.
inline core::State& state() {
  static const std::unique_ptr<core::State> st = std::make_unique<core::State>();
  return *st;
}

// The input cut at each "\n@@\n" into at most n parts (the last one takes
// the rest); missing parts are empty.
inline std::vector<std::string_view> parts(std::string_view text, std::size_t n) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < n) {
    const std::size_t p = text.find("\n@@\n");
    if (p == std::string_view::npos) break;
    out.push_back(text.substr(0, p + 1));
    text.remove_prefix(p + 4);
  }
  out.push_back(text);
  out.resize(n);
  return out;
}

}  // namespace korvandel::fuzz

#endif
