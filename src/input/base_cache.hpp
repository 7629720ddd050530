// The base of an earlier run reused by a later one (core::BaseCache in the
// state). A run that names the same base list, with the same base directory
// and the configuration values the read depends on, and whose list and
// component files are unchanged (same file, size and times, core::FileStamp),
// takes the base as the earlier run read it, and writes the lines that read
// wrote; a run that also has the same fitting grid takes the base as it was
// resampled onto that grid. Anything else, a file that cannot be stat'ed
// included, is read again by the ordinary path, which reports its faults as
// always.
//
// File times have the resolution of the kernel's clock tick, not of the
// nanosecond: a file rewritten within one tick of the read, to the same size,
// would keep its stamp. A file changed less than a second before its read is
// therefore used but not kept: the next run reads it again (the "racily
// clean" entries of a version-control index have the same cure). The files
// of a survey's base are older than that.
#ifndef KORVANDEL_INPUT_BASE_CACHE_HPP
#define KORVANDEL_INPUT_BASE_CACHE_HPP

#include <ctime>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

#include "core/base_cache.hpp"
#include "core/records.hpp"
#include "core/state.hpp"
#include "core/text_records.hpp"

namespace korvandel::input {

// The stamp of a file (trailing blanks of the name dropped); false when it
// cannot be stat'ed.
bool stamp_file(std::string_view name, core::FileStamp& stamp);

// A writer whose records reach `msg` (its lines on msg, its diagnostics on
// msg.diagnostics()) line by line, as they are written, and are kept in
// `lines` as well. A failure of `msg` reaches the caller as it would
// without the copy.
class MessageTee {
 public:
  MessageTee(core::Writer& msg, core::MessageLines& lines);
  MessageTee(const MessageTee&) = delete;
  MessageTee& operator=(const MessageTee&) = delete;
  core::Writer& writer() { return main_; }

 private:
  class Lines : public std::streambuf {
   public:
    Lines(core::Writer& to, bool diagnostics, core::MessageLines& lines)
        : to_(to), diagnostics_(diagnostics), lines_(lines) {}

   protected:
    int overflow(int ch) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;

   private:
    core::Writer& to_;
    bool diagnostics_;
    core::MessageLines& lines_;
    std::string pending_;
  };
  Lines diag_buf_, main_buf_;
  std::ostream diag_os_, main_os_;
  core::Writer diag_, main_;
};

// Writes the kept lines again, each on its channel.
void replay(const core::MessageLines& lines, core::Writer& msg);

// ---- the read (input::read_base)

// Whether the base that the run in `st` names under `h` is the cached one,
// with every file unchanged.
bool base_read_reusable(const core::State& st, const core::GridHeader& h);
// Puts the cached base into the run state as the read left it, and writes
// the read's lines on `msg`.
void reuse_base_read(core::State& st, core::Writer& msg);

// A fresh read, kept for later runs when it goes through: created before the
// read opens the list (it drops the cached base and stamps the list), told
// of every component file before it is opened, kept after the read.
class BaseReadRecord {
 public:
  BaseReadRecord(core::State& st, const core::GridHeader& h, core::Writer& msg);
  // Where the read writes its lines.
  core::Writer& msg() { return tee_.writer(); }
  void component_file(int j, std::string_view file);
  // The read went through: the run state's base becomes the cached one,
  // unless a file could not be stamped or was too recent to trust.
  void keep();

 private:
  bool trusted(const core::FileStamp& s) const;

  core::State& st_;
  core::BaseCache& c_;
  timespec start_{};
  bool trusted_ = true;
  MessageTee tee_;
};

// ---- the resampling onto the fitting grid (input::prepare_run)

// Whether the run state's base is the cached one and the fitting grid
// w.l_syn(1..N) and the rebinning scheme are those it was resampled onto.
bool base_resampling_reusable(const core::State& st, int N);
// of_base(j, .) as the resampling leaves it: the cached rows on 1..N, zeros
// on N+1..Nl_base, f_aux1 holding the last row; then the resampling's lines.
void reuse_base_resampling(core::State& st, int N, core::Writer& msg);
// After a fresh resampling of the cached base: keeps its rows.
void keep_base_resampling(core::State& st, int N);

}  // namespace korvandel::input

#endif
