// The one exception type of the program.
//
// A condition the program cannot handle writes its message lines on standard
// output and then throws Stop; `main` catches it, flushes the output and exits
// with a non-zero status. No routine calls exit(), so every routine stays
// testable: a test captures the message lines and expects the throw.
//
// On its way out a Stop gathers where it happened: the routine that throws it
// may name the file and record at fault (at()), the run that was going on adds
// its spectrum and output names (in_files()) and the run loop its number
// (in_run()). `main` writes that as one line on standard error (context()),
// after the message lines, which stay exactly as they are.
#ifndef KORVANDEL_CORE_STOP_HPP
#define KORVANDEL_CORE_STOP_HPP

#include <stdexcept>
#include <string>
#include <string_view>

namespace korvandel::core {

class Stop : public std::runtime_error {
 public:
  // `why` is a short reason for logs and tests; the user-facing message lines
  // have been written before the throw.
  explicit Stop(const std::string& why, int status = 1)
      : std::runtime_error(why), status_(status) {}
  int status() const { return status_; }

  // The file at fault and its record (0 when no record is involved). A Stop
  // that names its file keeps it: the innermost routine knows best.
  Stop& at(std::string_view file, int record = 0) {
    if (file_.empty()) {
      file_ = trimmed(file);
      record_ = record;
    }
    return *this;
  }
  // The names of the run that stopped (trailing blanks dropped).
  Stop& in_files(std::string_view arq_obs, std::string_view arq_out) {
    arq_obs_ = trimmed(arq_obs);
    arq_out_ = trimmed(arq_out);
    return *this;
  }
  // Run k of the N_runs of the grid file.
  Stop& in_run(int k, int N_runs) {
    run_ = k;
    N_runs_ = N_runs;
    return *this;
  }

  const std::string& file() const { return file_; }
  int record() const { return record_; }
  int run() const { return run_; }

  // The line of context: which run (or that no run had started), its
  // spectrum and output names when its run record was read, and the file and
  // record at fault when they are known.
  std::string context() const {
    std::string line = "[MAIN] Stopped ";
    if (run_ > 0) {
      line += "in run " + std::to_string(run_) + " of " + std::to_string(N_runs_);
      if (!arq_obs_.empty() || !arq_out_.empty()) {
        line += " (arq_obs = " + arq_obs_ + ", arq_out = " + arq_out_ + ")";
      }
    } else {
      line += "before the first run";
    }
    if (!file_.empty()) {
      line += " at file " + file_;
      if (record_ > 0) line += ", record " + std::to_string(record_);
    }
    return line;
  }

 private:
  static std::string trimmed(std::string_view s) {
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return std::string(s);
  }

  int status_;
  std::string file_;
  int record_ = 0;
  std::string arq_obs_, arq_out_;
  int run_ = 0, N_runs_ = 0;
};

}  // namespace korvandel::core

#endif
