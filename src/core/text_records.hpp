// Text records: the one module through which every file and every message of
// the program is read or written.
//
// Files are sequences of records (lines). Two reading styles:
//   - list-directed ("free-format") requests: values separated by blanks or a
//     comma, quoted or bare texts, repeat counts r*value and r*, a slash ending
//     the request, requests running over several records, the rest of the last
//     record skipped;
//   - text-field reading: the first n characters of the next record.
// Two writing styles:
//   - fixed-column records built from a field list (literal text, blanks, text,
//     Iw, Fw.d, Ew.d with asterisks on overflow, repeated groups with their
//     continuation records), the way Fortran edit descriptors lay out a line;
//   - free-format message lines.
// Texts are fixed-length, blank-padded std::strings (file names 100 characters).
#ifndef KORVANDEL_CORE_TEXT_RECORDS_HPP
#define KORVANDEL_CORE_TEXT_RECORDS_HPP

#include <concepts>
#include <cstddef>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvandel::core {

// ---------------------------------------------------------------- texts

inline constexpr std::size_t kNameLen = 100;  // file and directory names

// `s` cut or blank-padded to exactly n characters.
std::string fixed(std::string_view s, std::size_t n);
// A file or directory name held whole: `s` blank-padded to at least 100
// characters and never cut, so that a name of up to 100 characters keeps the
// 100-character field of the layouts that write it whole.
std::string name_field(std::string_view s);
// `s` without its trailing blanks (the name a file is opened under).
std::string_view rtrim(std::string_view s);
// Usable length of a directory field: the position just before its first pair
// of consecutive blanks, the end of the field counting as blanks; 0 when the
// field is all blanks. A directory of any length is used whole.
std::size_t dir_length(std::string_view dir);
// The directory a directory field names: its first dir_length characters.
std::string_view dir_part(std::string_view dir);
// Directory joined with a file name, whole, as a name field (name_field).
std::string join_dir(std::string_view dir, std::string_view name);

// ---------------------------------------------------------------- values

// One value handed to a writer: an integer, a real or a text.
class Value {
 public:
  enum class Kind { Int, Real, Text };

  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Value(T v) : kind_(Kind::Int), i_(static_cast<long long>(v)) {}
  Value(float v) : kind_(Kind::Real), r_(v), single_(true) {}
  Value(double v) : kind_(Kind::Real), r_(v) {}
  Value(const char* s) : kind_(Kind::Text), s_(s) {}
  Value(std::string_view s) : kind_(Kind::Text), s_(s) {}
  Value(const std::string& s) : kind_(Kind::Text), s_(s) {}

  Kind kind() const { return kind_; }
  long long as_int() const { return i_; }
  double as_real() const { return r_; }
  bool single() const { return single_; }
  std::string_view as_text() const { return s_; }

 private:
  Kind kind_;
  long long i_ = 0;
  double r_ = 0.0;
  bool single_ = false;
  std::string_view s_;
};

// ---------------------------------------------------------------- layouts

// One field of a fixed-column layout.
struct Field {
  enum class Kind { Lit, Blanks, Text, TextW, Int, Fixed, Exp, Group };
  Kind kind;
  int w = 0;               // width (Blanks: count; Group: repeat count)
  int d = 0;               // decimals / digits after the point
  std::string text;        // Lit
  std::vector<Field> group;  // Group
  bool needs_value() const {
    return kind != Kind::Lit && kind != Kind::Blanks && kind != Kind::Group;
  }
};
using Layout = std::vector<Field>;

Field Lit(std::string_view text);  // literal text, written unchanged
Field X(int n);                    // n blank columns
Field A();                         // text, whole (its full fixed length)
Field A(int w);                    // text of width w
Field I(int w);                    // integer, width w
Field F(int w, int d);             // fixed, width w, d decimals
Field E(int w, int d);             // exponent form d.dddE+xx, width w
Field Rep(int n, Layout fields);   // repeated group

// Single fields, exposed for tests and for layouts built on the fly.
// Non-finite reals and values that do not fit fill the field with asterisks.
std::string format_I(long long v, int w);
std::string format_F(double v, int w, int d);
std::string format_E(double v, int w, int d);
std::string format_A(std::string_view s, int w);

// The record(s) that a layout gives for a value list, each ended by '\n'.
// A value list that outlasts the layout continues in new records from the
// layout's last top-level repeated group (from its start when it has none).
std::string format_records(const Layout& layout, std::span<const Value> values);

// Free-format line: texts unchanged, numbers each preceded by a blank
// (integers in decimal, reals in their shortest exact form). No newline.
std::string free_format(std::span<const Value> values);

// ---------------------------------------------------------------- writer

// Writes records on a stream: standard output for messages, or a file.
//
// Beside its stream a writer may carry a side channel for diagnostics, lines
// that are not part of the specified output (standard error in the program):
// a writer without one discards them. A writer may also carry a failure
// handler, called after a record that its stream could not take: it reports
// the failure and stops (the handler of an output file names the file and
// removes it; that of standard output says so on standard error).
class Writer {
 public:
  // A writer that discards everything.
  Writer() = default;
  explicit Writer(std::ostream& os) : os_(&os) {}
  Writer(std::ostream& os, Writer& diagnostics) : os_(&os), diag_(&diagnostics) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void write(const Layout& layout, std::initializer_list<Value> values = {}) {
    write(layout, std::span<const Value>(values.begin(), values.size()));
  }
  void write(const Layout& layout, std::span<const Value> values);
  // A free-format line.
  template <class... T>
  void free(const T&... v) {
    if constexpr (sizeof...(T) == 0) {
      free_line({});
    } else {
      const Value values[] = {Value(v)...};
      free_line(std::span<const Value>(values, sizeof...(T)));
    }
  }
  void free_line(std::span<const Value> values);
  // One record holding `line` as it stands.
  void text(std::string_view line);
  // An empty record.
  void empty() { text(""); }

  void flush();

  // The side channel of diagnostics (a discarding writer when none was given).
  Writer& diagnostics();
  void set_diagnostics(Writer& diagnostics) { diag_ = &diagnostics; }
  // The routine called after a record that the stream could not take.
  void on_failure(std::function<void()> handler) { on_failure_ = std::move(handler); }

 private:
  void check();

  std::ostream* os_ = nullptr;
  Writer* diag_ = nullptr;
  std::function<void()> on_failure_;
};

// An output file (a results file, a chain-sample file, the file of an aborted
// run), written whole or not at all. Its records go to a hidden temporary
// file in the folder of `name` (".NAME.PID", see core/files), which close()
// flushes to the disk and renames to `name`: a reader of `name` finds either
// its earlier content or the complete new file, never a part. When `name` is
// a symbolic link, the file it points to is replaced, as writing through the
// link would.
//
// Every step is checked: a file that cannot be created, a record that cannot
// be written (a full disk, a file-size limit), a flush, sync, close or rename
// that fails are a stop with a message naming the file (and the record) and
// the system's reason; the temporary file is removed. An OutFile destroyed
// without close() (a stop elsewhere) removes its temporary file and leaves
// `name` as it was.
class OutFile {
 public:
  OutFile(std::string_view name, Writer& msg);
  ~OutFile();
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;

  Writer& writer() { return writer_; }
  void close();

 private:
  class Buffer;
  [[noreturn]] void fail(std::string_view what, int error, int record);
  void discard();

  std::string name_;    // as given, for the messages
  std::string target_;  // the file that close() replaces
  std::string temp_;
  int fd_ = -1;
  std::unique_ptr<Buffer> buffer_;
  std::ostream stream_;
  Writer writer_;
  Writer* msg_;
};

// ---------------------------------------------------------------- reader

// Target of a text value in a read request: a field of n characters.
struct TextRef {
  std::string* s;
  std::size_t n;
  bool whole = false;  // a name: padded to n characters but never cut
};
inline TextRef text(std::string& s, std::size_t n) { return {&s, n}; }
// Target of a file name: held whole, as a name field (name_field).
inline TextRef name_ref(std::string& s) { return {&s, kNameLen, true}; }

using Item = std::variant<int*, float*, double*, TextRef>;

// What a read request does when the file ends before its list is complete.
enum class AtEnd {
  Stop,     // a diagnostic naming the file and the record, then the stop
  Expected  // the request returns false (reading a spectrum to its end)
};

// Whether the values of one request may stand on several records.
enum class Spread {
  Records,   // a record that runs out before the list is filled goes on into the next
  OneRecord  // a data record of a table: blank records before it are passed over,
             // and its values all stand on it. A record that runs out is an error
             // naming it, unless nothing but blank records follows it: then the
             // request is cut by the end of the file, as with Records, and a
             // line on the diagnostics channel names the record left unread.
};

// Reads records from a stream (a file, or the grid file on standard input).
// Errors write a diagnostic that names the file and the record through `msg`,
// then throw Stop.
class Reader {
 public:
  Reader(std::istream& is, std::string name, Writer& msg);

  // One list-directed request. True when the list was completed or ended by a
  // slash; false only with AtEnd::Expected when the file ended first.
  bool read(std::initializer_list<Item> items, AtEnd at_end = AtEnd::Stop,
            Spread spread = Spread::Records);
  template <class... T>
  bool get(T&... targets) {
    return read({Item(&targets)...});
  }
  // A request with no variables: consumes one record whatever it holds.
  // False at the end of the file with AtEnd::Expected.
  bool skip(AtEnd at_end = AtEnd::Stop);
  // Text-field reading: the first n characters of the next record,
  // blank-padded; one character.
  std::string field(std::size_t n);
  char first_char();
  // A directory record: the whole next record as a name field (name_field).
  std::string name_record();
  // The next record as it stands; false at the end of the file.
  bool record_text(std::string& text);

  // Number of the last record read (1 for the first record).
  int record() const { return record_; }
  const std::string& name() const { return name_; }
  // Where the diagnostics go from now on.
  void set_writer(Writer& msg) { msg_ = &msg; }

 private:
  bool next_record(AtEnd at_end);
  [[noreturn]] void fail_end();
  [[noreturn]] void fail_value(std::string_view token, std::string_view type);
  bool short_record(std::size_t got, std::size_t wanted, AtEnd at_end);

  std::istream* is_;
  std::string name_;
  Writer* msg_;
  std::string rec_;
  int record_ = 0;
};

// A file opened with disposition "old" and read through a Reader. A missing
// file is a stop with a diagnostic.
class InFile {
 public:
  InFile(std::string_view name, Writer& msg);
  Reader& reader() { return reader_; }

 private:
  std::ifstream file_;
  Reader reader_;
};

// Whether a file can be opened for reading (a tested "old" open).
bool can_open(std::string_view name);

}  // namespace korvandel::core

#endif
