// Progress of a long batch, for the person watching the terminal: which run of
// how many is being fitted, and the stage it is in, on one line of standard
// error that is rewritten in place (carriage return) and cleared at the end.
//
// Standard output carries the program's specified lines and is never touched.
// When standard error is not a terminal (a batch job, a log file, a pipe)
// nothing is written at all, so logs hold no carriage returns; nor when
// standard output is a terminal too, where the run's own lines would be
// written over the progress line.
//
// Typical use:
//   Progress progress = Progress::on_stderr();
//   progress.run(k, N_runs, arq_obs);   // once per run (or run(k, N_runs, "")
//   progress.file(arq_obs);             //   and the name once it is read)
//   progress.stage("burn-in");          // by the fit schedule, per stage
//   progress.done();                    // after the last run (also on destruction)
//
// The line is built in a fixed buffer: nothing is allocated while it is shown.
#ifndef KORVANDEL_RUN_PROGRESS_HPP
#define KORVANDEL_RUN_PROGRESS_HPP

#include <array>
#include <cstddef>
#include <iosfwd>
#include <string_view>

namespace korvandel::run {

class Progress {
 public:
  // The widest line shown; a longer one is shortened in the file name so that
  // the line never wraps on an 80-column terminal (a wrapped line could not be
  // rewritten with a carriage return).
  static constexpr std::size_t kWidth = 79;

  // A progress line on `os` when `enabled`; a disabled one writes nothing.
  Progress(std::ostream& os, bool enabled);
  // On standard error, enabled when it is a terminal and standard output is
  // not (isatty(2) and not isatty(1)).
  static Progress on_stderr();
  // A progress that writes nothing.
  static Progress off();

  // A copy is off: only one object draws the line, so that a copy made by a
  // caller stays quiet.
  Progress(const Progress& other);
  Progress& operator=(const Progress& other);
  Progress(Progress&& other) noexcept;
  // Clears this object's line, then takes over the other's.
  Progress& operator=(Progress&& other) noexcept;
  ~Progress();

  bool enabled() const { return os_ != nullptr; }

  // A new run, k of N_runs, fitting `arq_obs` (trailing blanks of the field
  // are dropped). The stage is cleared until the next stage() call.
  void run(int k, int N_runs, std::string_view arq_obs);
  // The file name of the current run, once it is known.
  void file(std::string_view arq_obs);
  // The stage of the current run ("first fits", "clipping", "burn-in",
  // "reduced base", "sampling", "results", ...).
  void stage(std::string_view name);
  // Clears the line and leaves the cursor at its start. Safe to call twice.
  void done();

 private:
  void show();

  // What the line says: the run, its file and its stage.
  struct Status {
    int k = 0, n_runs = 0;
    std::array<char, 128> name{};  // run's file name, trailing blanks dropped
    std::size_t name_len = 0;
    std::array<char, 40> stage{};  // current stage
    std::size_t stage_len = 0;
  };

  std::ostream* os_ = nullptr;
  Status status_;
  std::size_t shown_ = 0;  // length of the line on the terminal now
};

}  // namespace korvandel::run

#endif
