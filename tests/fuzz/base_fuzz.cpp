// The base list and its component spectra: the input holds the list and
// three component files, c1.txt, c2.txt and c3.txt, parted by "\n@@\n"; the
// list's first byte sets the fast-grid flag and the built-in power law.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/records.hpp"
#include "core/stop.hpp"
#include "fuzz/fuzz_util.hpp"
#include "input/base.hpp"

using namespace korvandel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned b = data[0];
  const auto p = fuzz::parts(fuzz::as_text(data + 1, size - 1), 4);
  const std::string list = fuzz::write_file("base.list", p[0]);
  for (int j = 1; j <= 3; ++j) fuzz::write_file("c" + std::to_string(j) + ".txt", p[j]);
  core::State& st = fuzz::state();
  core::GridHeader h;
  h.base_dir = fuzz::scratch_field();
  st.run.rec.arq_base = core::fixed(list, core::kNameLen);
  st.run.cfg.i_FastBC03_FLAG = b & 1;
  st.run.cfg.i_FitPowerLaw = (b >> 1) & 1;
  st.run.cfg.i_verbose = (b >> 2) & 1;
  fuzz::Sink sink;
  try {
    input::read_base(st, h, sink.msg);
    const int N_base = st.base.N_base;
    KORVANDEL_FUZZ_CHECK(N_base >= 0 && N_base <= core::Nb_max);
    KORVANDEL_FUZZ_CHECK(st.run.Nl_base >= 0 && st.run.Nl_base <= core::Nl_max);
    // When no stellar mass is positive, all become 1.
    bool any_positive = N_base == 0;
    for (int j = 1; j <= N_base; ++j) any_positive = any_positive || st.run.Mstars(j) > 0;
    KORVANDEL_FUZZ_CHECK(any_positive);
  } catch (const core::Stop&) {
  }
  return 0;
}
