/*
 * Keeps one base read and its resampled spectra in st.base_cache, so that a later run can copy
 * them back instead of reading and rebinning again. BaseReadRecord drops the cached base, stamps
 * each file before it is opened and collects the messages through MessageTee; keep() then copies
 * the run state into the cache. A later run compares settings and stamps, restores the arrays and
 * replays the messages. The flag `current` links the two stages: it says that the run state holds
 * the cached base, without which no resampled rows are reused or kept.
 */
#include "input/base_cache.hpp"

#include <sys/stat.h>

#include <cstring>
#include <ios>

namespace korvandel::input {

// The change time is stamped beside the modification time, so a file whose modification time was
// set back after a rewrite still compares as different. On failure `s` is left as it was.
bool stamp_file(std::string_view name, core::FileStamp& s) {
  struct stat st {};
  if (::stat(std::string(core::rtrim(name)).c_str(), &st) != 0) return false;
  s.dev = static_cast<unsigned long long>(st.st_dev);
  s.ino = static_cast<unsigned long long>(st.st_ino);
  s.size = static_cast<long long>(st.st_size);
  s.mtime_s = static_cast<long long>(st.st_mtim.tv_sec);
  s.mtime_ns = static_cast<long long>(st.st_mtim.tv_nsec);
  s.ctime_s = static_cast<long long>(st.st_ctim.tv_sec);
  s.ctime_ns = static_cast<long long>(st.st_ctim.tv_nsec);
  return true;
}

// ------------------------------------------------------------ the tee

MessageTee::MessageTee(core::Writer& msg, core::MessageLines& lines)
    : diag_buf_(msg.diagnostics(), true, lines),
      main_buf_(msg, false, lines),
      diag_os_(&diag_buf_),
      main_os_(&main_buf_),
      diag_(diag_os_),
      main_(main_os_, diag_) {
  // The buffers only append, so the lines of the previous read must go first.
  lines.clear();
  // A stop thrown by msg on a failed write leaves the stream as it came, not
  // as a bad bit of this stream.
  diag_os_.exceptions(std::ios::badbit);
  main_os_.exceptions(std::ios::badbit);
}

// No put area is ever set, so every character arrives here or through xsputn. Text waits in
// pending_ until its newline: "ab\n" is kept and sent as the one line "ab", and an unfinished line
// reaches neither place.
int MessageTee::Lines::overflow(int ch) {
  if (ch == traits_type::eof()) return traits_type::not_eof(ch);
  if (ch == '\n') {
    lines_.emplace_back(diagnostics_, pending_);
    pending_.clear();
    to_.text(lines_.back().second);
  } else {
    pending_.push_back(static_cast<char>(ch));
  }
  return ch;
}

std::streamsize MessageTee::Lines::xsputn(const char* s, std::streamsize n) {
  // Through unsigned char, since a byte 0xFF passed as a negative char would equal eof and be
  // dropped.
  for (std::streamsize k = 0; k < n; ++k) overflow(static_cast<unsigned char>(s[k]));
  return n;
}

void replay(const core::MessageLines& lines, core::Writer& msg) {
  for (const auto& [diagnostics, line] : lines) {
    (diagnostics ? msg.diagnostics() : msg).text(line);
  }
}

// ------------------------------------------------------------ the read

namespace {

// Time of the kernel's file stamps: its coarse clock, which the file
// systems read when they set a file's times.
timespec coarse_now() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &t);
  return t;
}

}  // namespace

bool base_read_reusable(const core::State& st, const core::GridHeader& h) {
  const core::BaseCache& c = st.base_cache;
  const core::Config& cfg = st.run.cfg;
  // The FastBC03 flag is compared with its value before the read, as the read itself may set it to
  // 0. Verbosity counts because it decides which lines were kept.
  if (!c.read_valid || c.arq_base != st.run.rec.arq_base || c.base_dir != h.base_dir ||
      c.i_FastBC03_FLAG_in != cfg.i_FastBC03_FLAG || c.power_law != (cfg.i_FitPowerLaw > 0) ||
      c.verbose != (cfg.i_verbose > 0)) {
    return false;
  }
  core::FileStamp s;
  if (!stamp_file(c.arq_base, s) || !(s == c.list_stamp)) return false;
  // The component names come from the cache, which is sound only because the list's own stamp has
  // just matched.
  for (int j = 1; j <= c.N_base; ++j) {
    const auto k = static_cast<std::size_t>(j - 1);
    if (!stamp_file(c.base_file[k], s) || !(s == c.stamps[k])) return false;
  }
  return true;
}

void reuse_base_read(core::State& st, core::Writer& msg) {
  core::BaseCache& c = st.base_cache;
  core::Run& r = st.run;
  const int N_base = c.N_base, Nl = c.Nl_base;
  st.base.N_base = N_base;
  r.Nl_base = Nl;
  // A run that came in with 1 gets 0 here if the cached read had switched it off.
  r.cfg.i_FastBC03_FLAG = c.i_FastBC03_FLAG_out;
  for (int i = 1; i <= Nl; ++i) st.work.ol_base(i) = c.ol_base(i);
  for (int j = 1; j <= N_base; ++j) {
    const auto k = static_cast<std::size_t>(j - 1);
    r.component_j[k] = c.component_j[k];
    r.base_file[k] = c.base_file[k];
    st.age_and_met.age_j(j) = c.age_j(j);
    st.age_and_met.Z_j(j) = c.Z_j(j);
    r.Mstars(j) = c.Mstars(j);
    r.aFe_j(j) = c.aFe_j(j);
    st.yav_stuff.iYAV_flag(j) = c.iYAV_flag(j);
    std::memcpy(st.obase.of_base.row(j), c.of_base.row(j), sizeof(float) * static_cast<std::size_t>(Nl));
  }
  c.current = true;
  ++c.read_reuses;
  replay(c.read_lines, msg);
}

BaseReadRecord::BaseReadRecord(core::State& st, const core::GridHeader& h, core::Writer& msg)
    : st_(st), c_(st.base_cache), start_(coarse_now()), tee_(msg, st.base_cache.read_lines) {
  const core::Config& cfg = st.run.cfg;
  // Dropped before anything is read, so a read that stops by an exception leaves no half-filled
  // cache marked valid. The resampled rows derive from the old base and go with it.
  c_.read_valid = c_.grid_valid = c_.current = false;
  c_.arq_base = st.run.rec.arq_base;
  c_.base_dir = h.base_dir;
  c_.i_FastBC03_FLAG_in = cfg.i_FastBC03_FLAG;
  c_.power_law = cfg.i_FitPowerLaw > 0;
  c_.verbose = cfg.i_verbose > 0;
  c_.N_base = 0;
  trusted_ = stamp_file(c_.arq_base, c_.list_stamp) && trusted(c_.list_stamp);
}

bool BaseReadRecord::trusted(const core::FileStamp& s) const {
  // Changed at least a second before the read began (see the header).
  const long long s1 = s.mtime_s + 1;
  // With a start at 100.5 s, a file changed at 99.4 s passes (100.4 is earlier), while one changed
  // at 99.6 s or exactly 99.5 s does not.
  return s1 < start_.tv_sec || (s1 == start_.tv_sec && s.mtime_ns < start_.tv_nsec);
}

void BaseReadRecord::component_file(int j, std::string_view file) {
  core::FileStamp& s = c_.stamps[static_cast<std::size_t>(j - 1)];
  // One failing file is enough: trusted_ is never set back to true, though the read itself goes
  // on.
  if (!stamp_file(file, s) || !trusted(s)) trusted_ = false;
}

void BaseReadRecord::keep() {
  ++c_.reads;
  // The flags stay false from the constructor, so the next run reads the files again and this
  // run's resampling is not kept either.
  if (!trusted_) return;
  const core::Run& r = st_.run;
  const int N_base = st_.base.N_base, Nl = r.Nl_base;
  c_.N_base = N_base;
  c_.Nl_base = Nl;
  c_.i_FastBC03_FLAG_out = r.cfg.i_FastBC03_FLAG;
  for (int i = 1; i <= Nl; ++i) c_.ol_base(i) = st_.work.ol_base(i);
  for (int j = 1; j <= N_base; ++j) {
    const auto k = static_cast<std::size_t>(j - 1);
    c_.component_j[k] = r.component_j[k];
    c_.base_file[k] = r.base_file[k];
    c_.age_j(j) = st_.age_and_met.age_j(j);
    c_.Z_j(j) = st_.age_and_met.Z_j(j);
    c_.Mstars(j) = r.Mstars(j);
    c_.aFe_j(j) = r.aFe_j(j);
    c_.iYAV_flag(j) = st_.yav_stuff.iYAV_flag(j);
    std::memcpy(c_.of_base.row(j), st_.obase.of_base.row(j), sizeof(float) * static_cast<std::size_t>(Nl));
  }
  // Set last, once every array is filled.
  c_.read_valid = c_.current = true;
}

// ------------------------------------------------------------ the resampling

bool base_resampling_reusable(const core::State& st, int N) {
  // N is matched with N_syn before the grids are compared, and that comparison is bit for bit,
  // without tolerance.
  const core::BaseCache& c = st.base_cache;
  return c.grid_valid && c.current && N == c.N_syn && st.base.N_base == c.N_base &&
         st.run.cfg.i_FastBC03_FLAG == c.i_FastBC03_FLAG_grid &&
         std::memcmp(st.work.l_syn.data(), c.l_syn.data(), sizeof(float) * static_cast<std::size_t>(N)) == 0;
}

void reuse_base_resampling(core::State& st, int N, core::Writer& msg) {
  core::BaseCache& c = st.base_cache;
  const std::size_t n = static_cast<std::size_t>(N);
  for (int j = 1; j <= c.N_base; ++j) {
    float* row = st.obase.of_base.row(j);
    std::memcpy(row, c.on_grid.row(j), sizeof(float) * n);
    // Clears what the read left past the fitting grid: with N = 3 and Nl_base = 5, row[3] and
    // row[4] become 0.
    for (int i = N + 1; i <= st.run.Nl_base; ++i) row[i - 1] = 0;
  }
  // RebinSpec's output of the last component stays in f_aux1.
  if (c.N_base >= 1) std::memcpy(st.work.f_aux1.data(), c.on_grid.row(c.N_base), sizeof(float) * n);
  ++c.resampling_reuses;
  replay(c.grid_lines, msg);
}

void keep_base_resampling(core::State& st, int N) {
  core::BaseCache& c = st.base_cache;
  ++c.resamplings;
  // Rows are stored only for the cached base with its component count unchanged; otherwise they
  // would later be restored for a different base.
  if (!c.current || st.base.N_base != c.N_base) return;
  const std::size_t n = static_cast<std::size_t>(N);
  c.N_syn = N;
  c.i_FastBC03_FLAG_grid = st.run.cfg.i_FastBC03_FLAG;
  std::memcpy(c.l_syn.data(), st.work.l_syn.data(), sizeof(float) * n);
  for (int j = 1; j <= c.N_base; ++j) std::memcpy(c.on_grid.row(j), st.obase.of_base.row(j), sizeof(float) * n);
  c.grid_valid = true;
}

}  // namespace korvandel::input
