// The list-directed reader on any text: the first byte chooses the shape of
// the requests (the items, whether the end of the file is expected, whether
// a request's values must stand on one record), the rest is the file.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "core/stop.hpp"
#include "fuzz/fuzz_util.hpp"

using namespace korvandel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned shape = data[0];
  std::istringstream in{std::string(fuzz::as_text(data + 1, size - 1))};
  fuzz::Sink sink;
  core::Reader r(in, "fuzz.in", sink.msg);
  const core::AtEnd at_end = (shape & 1) != 0 ? core::AtEnd::Expected : core::AtEnd::Stop;
  const core::Spread spread = (shape & 2) != 0 ? core::Spread::OneRecord : core::Spread::Records;
  int i = 0;
  float f = 0;
  double d = 0;
  std::string t100, t3;
  try {
    int last = 0;
    for (unsigned k = 0; k < 2000; ++k) {
      bool more = true;
      switch (((shape >> 2) + k) % 6) {
        case 0:
          more = r.read({&i, &f, &d}, at_end, spread);
          break;
        case 1:
          more = r.read({&f, &f}, at_end, spread);
          break;
        case 2:
          more = r.read({core::text(t100, 100), &f, &i, core::text(t3, 3)}, at_end, spread);
          break;
        case 3:
          more = r.skip(at_end);
          break;
        case 4:
          t100 = r.field(1 + shape % 120);
          KORVANDEL_FUZZ_CHECK(t100.size() == 1 + shape % 120);
          break;
        default:
          r.first_char();
      }
      // Record numbers only grow; every text read fills its field.
      KORVANDEL_FUZZ_CHECK(r.record() >= last);
      last = r.record();
      KORVANDEL_FUZZ_CHECK(t3.size() == 0 || t3.size() == 3);
      if (!more) break;
    }
  } catch (const core::Stop&) {
  }
  return 0;
}
