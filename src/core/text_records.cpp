#include "core/text_records.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <istream>
#include <limits>
#include <optional>
#include <ostream>
#include <stdexcept>

#include "core/files.hpp"
#include "core/stop.hpp"

namespace korvandel::core {

// ---------------------------------------------------------------- texts

std::string fixed(std::string_view s, std::size_t n) {
  std::string out(s.substr(0, n));
  out.resize(n, ' ');
  return out;
}

std::string_view rtrim(std::string_view s) {
  std::size_t n = s.size();
  while (n > 0 && s[n - 1] == ' ') --n;
  return s.substr(0, n);
}

std::string name_field(std::string_view s) {
  std::string out(s);
  if (out.size() < kNameLen) out.resize(kNameLen, ' ');
  return out;
}

std::size_t dir_length(std::string_view dir) {
  // The first i with blanks at i and i + 1, where the end of the field counts
  // as blanks: an all-blank field gives 0, a field without a pair its length
  // up to a single trailing blank.
  for (std::size_t i = 0; i < dir.size(); ++i) {
    if (dir[i] == ' ' && (i + 1 == dir.size() || dir[i + 1] == ' ')) return i;
  }
  return dir.size();
}

std::string_view dir_part(std::string_view dir) { return dir.substr(0, dir_length(dir)); }

std::string join_dir(std::string_view dir, std::string_view name) {
  std::string joined(dir_part(dir));
  joined += rtrim(name);
  return name_field(joined);
}

// ---------------------------------------------------------------- layouts

namespace {
Field make(Field::Kind kind, int w = 0, int d = 0) {
  Field f{kind, w, d, {}, {}};
  return f;
}
}  // namespace

Field Lit(std::string_view text) {
  Field f = make(Field::Kind::Lit);
  f.text = std::string(text);
  return f;
}
Field X(int n) { return make(Field::Kind::Blanks, n); }
Field A() { return make(Field::Kind::Text); }
Field A(int w) { return make(Field::Kind::TextW, w); }
Field I(int w) { return make(Field::Kind::Int, w); }
Field F(int w, int d) { return make(Field::Kind::Fixed, w, d); }
Field E(int w, int d) { return make(Field::Kind::Exp, w, d); }
Field Rep(int n, Layout fields) {
  Field f = make(Field::Kind::Group, n);
  f.group = std::move(fields);
  return f;
}

namespace {

std::string stars(int w) { return std::string(static_cast<std::size_t>(std::max(w, 0)), '*'); }

std::string right(std::string s, int w) {
  if (static_cast<int>(s.size()) > w) return stars(w);
  return std::string(static_cast<std::size_t>(w) - s.size(), ' ') + s;
}

std::string printf_real(const char* conv, int d, double v) {
  // The C library rounds the exact binary value to nearest, ties to even,
  // which is what Fortran run-time libraries do for F and E output.
  char fmt[16];
  std::snprintf(fmt, sizeof fmt, "%%%s.%d%s", d == 0 ? "#" : "", d, conv);
  char buf[512];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

}  // namespace

std::string format_I(long long v, int w) { return right(std::to_string(v), w); }

std::string format_F(double v, int w, int d) {
  if (!std::isfinite(v)) return stars(w);
  std::string s = printf_real("f", d, v);
  // The zero before the point is dropped when the field has no room for it.
  if (static_cast<int>(s.size()) > w && d > 0) {
    if (s.rfind("0.", 0) == 0) {
      s.erase(0, 1);
    } else if (s.rfind("-0.", 0) == 0) {
      s.erase(1, 1);
    }
  }
  return right(s, w);
}

std::string format_E(double v, int w, int d) {
  if (!std::isfinite(v)) return stars(w);
  std::string s = printf_real("E", d, v);  // d.ddddE+xx, one digit before the point
  const std::size_t e = s.find('E');
  if (e != std::string::npos && s.size() - e - 2 > 2) s.erase(e, 1);  // 1.0+100
  return right(s, w);
}

std::string format_A(std::string_view s, int w) {
  if (static_cast<int>(s.size()) >= w) return std::string(s.substr(0, static_cast<std::size_t>(w)));
  return std::string(static_cast<std::size_t>(w) - s.size(), ' ') + std::string(s);
}

namespace {

class Emitter {
 public:
  explicit Emitter(std::span<const Value> values) : values_(values) {}

  std::string run(const Layout& layout) {
    std::size_t restart = 0;
    for (std::size_t k = 0; k < layout.size(); ++k) {
      if (layout[k].kind == Field::Kind::Group) restart = k;
    }
    std::size_t from = 0;
    for (;;) {
      const std::size_t used_before = next_;
      const bool complete = walk(layout, from);
      end_record();
      if (!complete || next_ >= values_.size()) break;
      if (next_ == used_before) {
        throw std::logic_error("layout has no field for the remaining values");
      }
      from = restart;
    }
    return std::move(out_);
  }

 private:
  // Writes the fields from `start` on; false when a field needs a value and
  // the values have run out (the record ends there).
  bool walk(const Layout& fields, std::size_t start) {
    for (std::size_t k = start; k < fields.size(); ++k) {
      const Field& f = fields[k];
      switch (f.kind) {
        case Field::Kind::Lit:
          put(f.text);
          break;
        case Field::Kind::Blanks:
          pending_ += static_cast<std::size_t>(std::max(f.w, 0));
          break;
        case Field::Kind::Group:
          for (int r = 0; r < f.w; ++r) {
            if (!walk(f.group, 0)) return false;
          }
          break;
        default:
          if (next_ >= values_.size()) return false;
          put(render(f, values_[next_++]));
      }
    }
    return true;
  }

  static std::string render(const Field& f, const Value& v) {
    using K = Field::Kind;
    if (f.kind == K::Text || f.kind == K::TextW) {
      if (v.kind() != Value::Kind::Text) throw std::logic_error("text field given a number");
      return f.kind == K::Text ? std::string(v.as_text()) : format_A(v.as_text(), f.w);
    }
    if (v.kind() == Value::Kind::Text) throw std::logic_error("numeric field given a text");
    if (f.kind == K::Int) {
      if (v.kind() != Value::Kind::Int) throw std::logic_error("integer field given a real");
      return format_I(v.as_int(), f.w);
    }
    const double r = v.kind() == Value::Kind::Int ? static_cast<double>(v.as_int()) : v.as_real();
    return f.kind == K::Fixed ? format_F(r, f.w, f.d) : format_E(r, f.w, f.d);
  }

  // Blank columns are only written when something follows them on the record.
  void put(std::string_view s) {
    line_.append(pending_, ' ');
    pending_ = 0;
    line_ += s;
  }
  void end_record() {
    out_ += line_;
    out_ += '\n';
    line_.clear();
    pending_ = 0;
  }

  std::span<const Value> values_;
  std::size_t next_ = 0;
  std::size_t pending_ = 0;
  std::string line_;
  std::string out_;
};

std::string shortest(const Value& v) {
  const double r = v.as_real();
  if (std::isnan(r)) return "NaN";
  if (std::isinf(r)) return r < 0 ? "-Infinity" : "Infinity";
  char buf[64];
  const auto res = v.single() ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(r))
                              : std::to_chars(buf, buf + sizeof buf, r);
  return std::string(buf, res.ptr);
}

}  // namespace

std::string format_records(const Layout& layout, std::span<const Value> values) {
  return Emitter(values).run(layout);
}

std::string free_format(std::span<const Value> values) {
  std::string line;
  for (const Value& v : values) {
    switch (v.kind()) {
      case Value::Kind::Text:
        line += v.as_text();
        break;
      case Value::Kind::Int:
        line += ' ';
        line += std::to_string(v.as_int());
        break;
      case Value::Kind::Real:
        line += ' ';
        line += shortest(v);
        break;
    }
  }
  return line;
}

// ---------------------------------------------------------------- writer

void Writer::write(const Layout& layout, std::span<const Value> values) {
  if (os_ == nullptr) return;
  *os_ << format_records(layout, values);
  check();
}

void Writer::free_line(std::span<const Value> values) {
  if (os_ == nullptr) return;
  *os_ << free_format(values) << '\n';
  check();
}

void Writer::text(std::string_view line) {
  if (os_ == nullptr) return;
  *os_ << line << '\n';
  check();
}

void Writer::flush() {
  if (os_ == nullptr) return;
  os_->flush();
  check();
}

Writer& Writer::diagnostics() {
  // Without a side channel diagnostics go nowhere: a writer with no stream
  // and no handler, shared and never changed.
  static Writer discard;
  return diag_ != nullptr ? *diag_ : discard;
}

void Writer::check() {
  if (!os_->good() && on_failure_) on_failure_();
}

// ---------------------------------------------------------------- output file

// The buffer of an output file: records collected in memory and written to
// the file descriptor with write(2), whose failures are kept (errno) rather
// than lost as in a std::filebuf. Counts the records that reached the file,
// so that a failure names the record that did not.
class OutFile::Buffer : public std::streambuf {
 public:
  explicit Buffer(int fd) : fd_(fd) { setp(buf_, buf_ + sizeof buf_); }

  int error() const { return error_; }
  // The first record that did not reach the file (1-based).
  int failed_record() const { return static_cast<int>(records_ + 1); }

  // Writes out what the buffer holds; false (and error() set) on a failure.
  bool drain() {
    if (error_ != 0) return false;
    const char* p = pbase();
    std::size_t n = static_cast<std::size_t>(pptr() - pbase());
    while (n > 0) {
      const ssize_t k = ::write(fd_, p, n);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) {
        error_ = k < 0 ? errno : EIO;
        return false;
      }
      records_ += std::count(p, p + k, '\n');
      p += k;
      n -= static_cast<std::size_t>(k);
    }
    setp(buf_, buf_ + sizeof buf_);
    return true;
  }

 protected:
  int_type overflow(int_type c) override {
    if (!drain()) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override { return drain() ? 0 : -1; }

 private:
  int fd_;
  int error_ = 0;
  long long records_ = 0;
  char buf_[1 << 16];
};

namespace {

// The file that writing to `name` replaces: `name`, or the file a symbolic
// link of that name points to.
std::string write_target(const std::string& name) {
  std::error_code ec;
  if (!std::filesystem::is_symlink(name, ec)) return name;
  const std::filesystem::path to = std::filesystem::weakly_canonical(name, ec);
  return ec ? name : to.string();
}

}  // namespace

OutFile::OutFile(std::string_view name, Writer& msg)
    : name_(rtrim(name)),
      target_(write_target(name_)),
      stream_(nullptr),
      writer_(stream_),
      msg_(&msg) {
  // What opening the file for writing would refuse: a directory, a file that
  // may not be written, a name without a file part.
  std::error_code ec;
  const std::filesystem::path target(target_);
  if (target.filename().empty() || std::filesystem::is_directory(target, ec)) {
    fail("create", std::filesystem::is_directory(target, ec) ? EISDIR : ENOENT, 0);
  }
  if (::access(target_.c_str(), F_OK) == 0 && ::access(target_.c_str(), W_OK) != 0) {
    fail("create", errno, 0);
  }
  fd_ = create_hidden_beside(target_, temp_);
  if (fd_ < 0) {
    const int error = errno;
    temp_.clear();
    fail("create", error, 0);
  }
  buffer_ = std::make_unique<Buffer>(fd_);
  stream_.rdbuf(buffer_.get());
  writer_.on_failure([this] { fail("write", buffer_->error(), buffer_->failed_record()); });
}

OutFile::~OutFile() { discard(); }

void OutFile::close() {
  if (fd_ < 0) return;
  if (!buffer_->drain()) fail("write", buffer_->error(), buffer_->failed_record());
  // The data on the disk before the name points to it; a file system that
  // cannot sync (EINVAL) has nothing to report.
  if (::fsync(fd_) != 0 && errno != EINVAL && errno != ENOTSUP) fail("write", errno, 0);
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) fail("write", errno, 0);
  if (::rename(temp_.c_str(), target_.c_str()) != 0) fail("write", errno, 0);
  temp_.clear();
}

void OutFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

void OutFile::fail(std::string_view what, int error, int record) {
  discard();
  file_failure(*msg_, name_, what, error, record);
}

// ---------------------------------------------------------------- reader

namespace {

bool is_directory(std::string_view name) {
  std::error_code ec;
  return std::filesystem::is_directory(std::string(rtrim(name)), ec);
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
bool ends_bare(char c) { return is_blank(c) || c == ',' || c == '/'; }

bool parse_int(std::string_view t, int& out) {
  std::size_t k = 0;
  bool neg = false;
  if (k < t.size() && (t[k] == '+' || t[k] == '-')) neg = t[k++] == '-';
  if (k == t.size()) return false;
  long long v = 0;
  for (; k < t.size(); ++k) {
    if (t[k] < '0' || t[k] > '9') return false;
    v = v * 10 + (t[k] - '0');
    if (v > 2147483648LL) return false;
  }
  if (neg) v = -v;
  if (v > std::numeric_limits<int>::max() || v < std::numeric_limits<int>::min()) return false;
  out = static_cast<int>(v);
  return true;
}

// A real written as an integer, with a decimal point, or with an E or D
// exponent. Returns the text in the form std::from_chars takes.
std::optional<std::string> real_text(std::string_view t) {
  std::string s;
  std::size_t k = 0;
  if (k < t.size() && (t[k] == '+' || t[k] == '-')) {
    if (t[k] == '-') s += '-';
    ++k;
  }
  std::size_t digits = 0;
  while (k < t.size() && t[k] >= '0' && t[k] <= '9') s += t[k++], ++digits;
  if (k < t.size() && t[k] == '.') {
    s += t[k++];
    while (k < t.size() && t[k] >= '0' && t[k] <= '9') s += t[k++], ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (k < t.size()) {
    const char e = t[k];
    if (e != 'E' && e != 'e' && e != 'D' && e != 'd') return std::nullopt;
    s += 'E';
    ++k;
    if (k < t.size() && (t[k] == '+' || t[k] == '-')) s += t[k++];
    std::size_t ed = 0;
    while (k < t.size() && t[k] >= '0' && t[k] <= '9') s += t[k++], ++ed;
    if (ed == 0 || k != t.size()) return std::nullopt;
  }
  return s;
}

template <class T>
bool parse_real(std::string_view t, T& out) {
  const auto s = real_text(t);
  if (!s) return false;
  T v{};
  const auto res = std::from_chars(s->data(), s->data() + s->size(), v);
  if (res.ec == std::errc::result_out_of_range) {
    // Underflow reads as the nearest representable value (0 or subnormal);
    // overflow is refused.
    const double d = std::strtod(s->c_str(), nullptr);
    if (!std::isfinite(static_cast<T>(d))) return false;
    v = static_cast<T>(d);
  } else if (res.ec != std::errc() || res.ptr != s->data() + s->size()) {
    return false;
  }
  out = v;
  return true;
}

}  // namespace

Reader::Reader(std::istream& is, std::string name, Writer& msg)
    : is_(&is), name_(std::move(name)), msg_(&msg) {}

bool Reader::next_record(AtEnd at_end) {
  if (!std::getline(*is_, rec_)) {
    if (at_end == AtEnd::Expected) return false;
    fail_end();
  }
  // A record ended by CR LF (a file written on another system) ends before
  // the CR, as the Fortran run-time libraries read it.
  if (!rec_.empty() && rec_.back() == '\r') rec_.pop_back();
  ++record_;
  return true;
}

void Reader::fail_end() {
  msg_->free(" [Read] ERROR! Unexpected end of file ", name_, " after record", record_,
             ": a read request needed more values");
  throw Stop("unexpected end of " + name_).at(name_, record_);
}

void Reader::fail_value(std::string_view token, std::string_view type) {
  msg_->free(" [Read] ERROR! Cannot read \"", token, "\" as ", type, " in file ", name_,
             ", record", record_);
  throw Stop("bad value in " + name_).at(name_, record_);
}

// A data record that ran out after `got` of its `wanted` values. Only blank
// records after it: the end of the file cut the request, which ends the data
// as any end of file does; the values of that last record are not used, which
// one line on the side channel says. Anything else: the values would pair up
// across records, so the record is named and the reading stops.
bool Reader::short_record(std::size_t got, std::size_t wanted, AtEnd at_end) {
  const int short_rec = record_;
  while (next_record(AtEnd::Expected)) {
    if (rec_.find_first_not_of(" \t\r") != std::string::npos) {
      msg_->free(" [Read] ERROR! Too few values in file ", name_, ", record", short_rec, ":", got,
                 " of", wanted);
      throw Stop("too few values in " + name_).at(name_, short_rec);
    }
  }
  if (at_end != AtEnd::Expected) fail_end();
  msg_->diagnostics().free(" [Read] ATT: file ", name_, " ends with record", short_rec,
                           ", which holds", got, " of", wanted,
                           " values: the data end before it");
  return false;
}

bool Reader::skip(AtEnd at_end) { return next_record(at_end); }

std::string Reader::field(std::size_t n) {
  next_record(AtEnd::Stop);
  return fixed(rec_, n);
}

std::string Reader::name_record() {
  next_record(AtEnd::Stop);
  return name_field(rec_);
}

bool Reader::record_text(std::string& text) {
  if (!next_record(AtEnd::Expected)) return false;
  text = rec_;
  return true;
}

char Reader::first_char() {
  next_record(AtEnd::Stop);
  return rec_.empty() ? ' ' : rec_[0];
}

bool Reader::read(std::initializer_list<Item> items, AtEnd at_end, Spread spread) {
  if (!next_record(at_end)) return false;
  std::size_t pos = 0;
  auto it = items.begin();
  bool after_value = false;  // a value was read and its separator not yet seen

  // One value (or a null when `tok` is empty) for the next item.
  auto assign = [&](const std::optional<std::string>& tok, bool quoted) {
    const Item& item = *it++;
    if (!tok) return;  // null value: the variable keeps its value
    if (auto* p = std::get_if<TextRef>(&item)) {
      *p->s = fixed(*tok, p->whole ? std::max(p->n, tok->size()) : p->n);
      return;
    }
    if (auto* p = std::get_if<int*>(&item)) {
      if (quoted || !parse_int(*tok, **p)) fail_value(*tok, "an integer");
    } else if (auto* p = std::get_if<float*>(&item)) {
      if (quoted || !parse_real(*tok, **p)) fail_value(*tok, "a real");
    } else if (auto* p = std::get_if<double*>(&item)) {
      if (quoted || !parse_real(*tok, **p)) fail_value(*tok, "a real");
    }
  };

  // A quoted text starting at rec_[pos]; may run over records.
  auto quoted_text = [&]() {
    const char q = rec_[pos++];
    std::string s;
    for (;;) {
      if (pos >= rec_.size()) {
        next_record(AtEnd::Stop);
        pos = 0;
        continue;
      }
      if (rec_[pos] == q) {
        if (pos + 1 < rec_.size() && rec_[pos + 1] == q) {
          s += q;
          pos += 2;
          continue;
        }
        ++pos;
        return s;
      }
      s += rec_[pos++];
    }
  };

  auto bare_text = [&]() {
    const std::size_t start = pos;
    while (pos < rec_.size() && !ends_bare(rec_[pos])) ++pos;
    return rec_.substr(start, pos - start);
  };

  while (it != items.end()) {
    while (pos < rec_.size() && is_blank(rec_[pos])) ++pos;
    if (pos >= rec_.size()) {
      if (spread == Spread::OneRecord && it != items.begin()) {
        return short_record(static_cast<std::size_t>(it - items.begin()), items.size(), at_end);
      }
      // The end of a record acts as a blank: it separates values, and a comma
      // at the start of the next record is still the separator of the value
      // before it ("1" then ",2" reads 1 and 2), not an empty value.
      if (!next_record(at_end)) return false;
      pos = 0;
      continue;
    }
    const char c = rec_[pos];
    if (c == ',') {
      ++pos;
      if (after_value) {
        after_value = false;
      } else {
        assign(std::nullopt, false);
      }
      continue;
    }
    if (c == '/') return true;  // variables not reached keep their values

    // Repeat count r*value or r*.
    std::size_t k = pos;
    while (k < rec_.size() && rec_[k] >= '0' && rec_[k] <= '9') ++k;
    long repeat = 1;
    if (k > pos && k < rec_.size() && rec_[k] == '*') {
      int r = 0;
      if (!parse_int(std::string_view(rec_).substr(pos, k - pos), r) || r < 1) {
        fail_value(rec_.substr(pos, k - pos + 1), "a repeat count");
      }
      repeat = r;
      pos = k + 1;
      if (pos >= rec_.size() || ends_bare(rec_[pos])) {  // r*: r null values
        for (long n = 0; n < repeat && it != items.end(); ++n) assign(std::nullopt, false);
        after_value = true;
        continue;
      }
    }
    const bool quoted = rec_[pos] == '\'' || rec_[pos] == '"';
    const std::optional<std::string> tok = quoted ? quoted_text() : bare_text();
    for (long n = 0; n < repeat && it != items.end(); ++n) assign(tok, quoted);
    after_value = true;
  }
  return true;
}

InFile::InFile(std::string_view name, Writer& msg)
    : file_(std::string(rtrim(name))), reader_(file_, std::string(rtrim(name)), msg) {
  if (!file_ || is_directory(name)) {
    msg.free(" [Open] ERROR! File ", rtrim(name), " does not exist or cannot be read");
    throw Stop("cannot open " + std::string(rtrim(name))).at(name);
  }
}

bool can_open(std::string_view name) {
  std::ifstream f{std::string(rtrim(name))};
  return static_cast<bool>(f) && !is_directory(name);
}

}  // namespace korvandel::core
