// The observed spectrum: the first byte sets the grid file's error and flag
// columns, the header record and the verbosity; the rest is the file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/records.hpp"
#include "core/stop.hpp"
#include "fuzz/fuzz_util.hpp"
#include "input/obs_spectrum.hpp"

using namespace korvandel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned b = data[0];
  fuzz::write_file("obs.txt", fuzz::as_text(data + 1, size - 1));
  core::State& st = fuzz::state();
  core::GridHeader h;
  h.obs_dir = fuzz::scratch_field();
  h.IsErrSpecAvailable = b & 1;
  h.IsFlagSpecAvailable = (b & 1) != 0 ? (b >> 1) & 1 : 0;
  h.llow_SN = 4000;
  h.lupp_SN = 4100;
  st.run.cfg.IsObsHeaderLine = (b >> 2) & 1;
  st.run.cfg.i_verbose = (b >> 3) & 1;
  st.run.rec.arq_obs = core::fixed("obs.txt", core::kNameLen);
  fuzz::Sink sink;
  try {
    input::read_observed_spectrum(st, h, sink.msg);
    const int N = st.run.NOl_obs;
    KORVANDEL_FUZZ_CHECK(N >= 0 && N <= core::Nl_max);
    // What the reader accepts increases strictly.
    for (int i = 1; i < N; ++i) KORVANDEL_FUZZ_CHECK(st.work.ol_obs(i) < st.work.ol_obs(i + 1));
  } catch (const core::Stop&) {
  }
  return 0;
}
