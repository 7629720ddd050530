// An extinction-law file, ExtinctionLaw.FUZ in the working directory, and
// the reddening term it gives on a small grid; the first byte moves the
// normalisation wavelength. The law file is opened by its bare name, so the
// harness works in the scratch directory while it reads, and goes back to
// the directory it was started in (where libFuzzer keeps its files) after.
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/stop.hpp"
#include "extinction/red_term.hpp"
#include "fuzz/fuzz_util.hpp"

using namespace korvandel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int started_in = ::open(".", O_RDONLY | O_DIRECTORY);
  if (started_in < 0 || size == 0) return 0;
  struct InScratch {
    InScratch() { KORVANDEL_FUZZ_CHECK(::chdir(fuzz::scratch_dir().c_str()) == 0); }
    ~InScratch() { KORVANDEL_FUZZ_CHECK(::fchdir(started_in) == 0); }
  } in_scratch;
  fuzz::write_file("ExtinctionLaw.FUZ", fuzz::as_text(data + 1, size - 1));
  core::State& st = fuzz::state();
  const float l[6] = {1000.0f, 3000.0f, 4020.0f, 5500.0f, 9000.0f, 30000.0f};
  float red[6] = {0, 0, 0, 0, 0, 0};
  float q_norm = 0;
  const float l_norm = 1000.0f + 100.0f * static_cast<float>(data[0]);
  fuzz::Sink sink;
  try {
    extinction::Calc_red_term("FUZ", l_norm, 3.1f, 6, l, red, q_norm, st.scratch.l_fromfile,
                              st.scratch.q_fromfile, sink.msg);
    // The term is 0 at l_norm itself, whatever the table holds.
    for (int i = 0; i < 6; ++i) {
      if (l[i] == l_norm) KORVANDEL_FUZZ_CHECK(red[i] == 0.0f);
    }
  } catch (const core::Stop&) {
  }
  return 0;
}
