// The fixed-column writer, read back: the input is a list of fields of 10
// bytes each (kind and width, decimals, an 8-byte value). Each field is laid
// out after one blank, as I(w), F(w, d) or E(w, d) of a single- or
// double-precision value, and the record is checked column by column: its
// length, asterisks exactly where a value does not fit, and every other
// field read back by the list-directed reader to the value within the
// rounding of its layout.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "core/stop.hpp"
#include "fuzz/fuzz_util.hpp"

using namespace korvandel;

namespace {

struct OneField {
  core::Field::Kind kind;
  int w, d;
  bool single;
  long long i;
  double r;
};

// The field's text read back by the list-directed reader.
template <class T>
bool read_back(const std::string& text, T& v) {
  std::istringstream in(text + "\n");
  fuzz::Sink sink;
  core::Reader r(in, "record", sink.msg);
  try {
    r.read({&v});
  } catch (const core::Stop&) {
    return false;
  }
  return true;
}

void check_int(const OneField& s, const std::string& text) {
  const bool fits = static_cast<int>(std::to_string(s.i).size()) <= s.w;
  KORVANDEL_FUZZ_CHECK(fits == (text != std::string(static_cast<std::size_t>(s.w), '*')));
  if (!fits) return;
  int v = 0;
  KORVANDEL_FUZZ_CHECK(read_back(text, v));
  KORVANDEL_FUZZ_CHECK(v == s.i);
}

void check_fixed(const OneField& s, const std::string& text) {
  if (text == std::string(static_cast<std::size_t>(s.w), '*')) return;
  KORVANDEL_FUZZ_CHECK(std::isfinite(s.r));
  double v = 0;
  KORVANDEL_FUZZ_CHECK(read_back(text, v));
  const double tol = 0.5 * std::pow(10.0, -s.d) * (1 + 1e-9) + std::fabs(s.r) * 1e-15;
  KORVANDEL_FUZZ_CHECK(std::fabs(v - s.r) <= tol);
}

void check_exp(const OneField& s, const std::string& text) {
  const bool stars = text == std::string(static_cast<std::size_t>(s.w), '*');
  if (!std::isfinite(s.r)) {
    KORVANDEL_FUZZ_CHECK(stars);
    return;
  }
  // d.dd..E+xx takes d + 6 columns, one more with a minus sign; a two-digit
  // exponent always fits.
  const int need = s.d + 6 + (std::signbit(s.r) ? 1 : 0);
  const double a = std::fabs(s.r);
  const bool two_digits = a == 0 || (a >= 1e-99 && a < 9e99);  // no carry into 1E+100
  if (two_digits) KORVANDEL_FUZZ_CHECK(stars == (need > s.w));
  if (stars) return;
  const std::size_t e = text.find('E');
  if (e == std::string::npos) return;  // a three-digit exponent: d.dd..+xxx
  double v = 0;
  KORVANDEL_FUZZ_CHECK(read_back(text, v));
  // One digit before the point, non-zero unless the value is 0.
  const std::size_t first = text.find_first_not_of(" -");
  KORVANDEL_FUZZ_CHECK(first != std::string::npos && text[first + 1] == '.');
  KORVANDEL_FUZZ_CHECK((text[first] == '0') == (s.r == 0));
  // Half a unit of the last digit written, and the rounding of the text read
  // back into a double (16 or more digits are finer than a double's).
  const int expo = std::stoi(text.substr(e + 1));
  const double tol = 0.5 * std::pow(10.0, expo - s.d) * (1 + 1e-9) + std::fabs(s.r) * 1e-15;
  KORVANDEL_FUZZ_CHECK(std::fabs(v - s.r) <= tol);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<OneField> fields;
  for (std::size_t k = 0; k + 10 <= size && fields.size() < 16; k += 10) {
    OneField s{};
    const unsigned b = data[k];
    s.kind = b % 3 == 0 ? core::Field::Kind::Int
                        : (b % 3 == 1 ? core::Field::Kind::Fixed : core::Field::Kind::Exp);
    s.w = 1 + static_cast<int>((b / 3) % 40);
    s.d = data[k + 1] % 16;
    s.single = (data[k + 1] & 0x80) != 0;
    std::int64_t bits = 0;
    std::memcpy(&bits, data + k + 2, 8);
    s.i = static_cast<std::int32_t>(bits);  // the program writes 32-bit integers
    if (s.single) {
      float f = 0;
      std::memcpy(&f, data + k + 2, 4);
      s.r = f;
    } else {
      std::memcpy(&s.r, data + k + 2, 8);
    }
    fields.push_back(s);
  }
  if (fields.empty()) return 0;

  core::Layout layout;
  std::vector<core::Value> values;
  std::size_t width = 0;
  for (const OneField& s : fields) {
    layout.push_back(core::X(1));
    if (s.kind == core::Field::Kind::Int) {
      layout.push_back(core::I(s.w));
      values.emplace_back(s.i);
    } else {
      layout.push_back(s.kind == core::Field::Kind::Fixed ? core::F(s.w, s.d) : core::E(s.w, s.d));
      if (s.single) {
        values.emplace_back(static_cast<float>(s.r));
      } else {
        values.emplace_back(s.r);
      }
    }
    width += 1 + static_cast<std::size_t>(s.w);
  }
  const std::string rec = core::format_records(layout, values);

  // One record, every field in its columns.
  KORVANDEL_FUZZ_CHECK(rec.size() == width + 1 && rec.back() == '\n');
  KORVANDEL_FUZZ_CHECK(rec.find('\n') == width);
  std::size_t col = 0;
  for (const OneField& s : fields) {
    KORVANDEL_FUZZ_CHECK(rec[col] == ' ');
    const std::string text = rec.substr(col + 1, static_cast<std::size_t>(s.w));
    col += 1 + static_cast<std::size_t>(s.w);
    if (s.kind == core::Field::Kind::Int) {
      check_int(s, text);
    } else if (s.kind == core::Field::Kind::Fixed) {
      check_fixed(s, text);
    } else {
      check_exp(s, text);
    }
  }
  return 0;
}
