// End-to-end harness: run the built program in a directory of its own with a
// grid file on standard input, capture what it writes and how it ends, and
// compare texts byte for byte, with golden files kept in tests/e2e/golden/.
#ifndef KORVANDEL_TESTS_E2E_E2E_UTIL_HPP
#define KORVANDEL_TESTS_E2E_E2E_UTIL_HPP

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/temp_dir.hpp"

namespace korvandel::testing {

struct ProgramRun {
  int exit_status = -1;  // the exit status when the program exited
  int signal = 0;        // the signal that ended it, 0 when it exited
  bool timed_out = false;
  std::string out;  // standard output
  std::string err;  // standard error
  bool exited() const { return !timed_out && signal == 0; }
};

// Runs the program (KORVANDEL_BINARY) with `workdir` as working directory and
// the file `stdin_file` (a name inside workdir, or a full name) on standard
// input, and `args` on its command line; a run that outlasts `timeout_s`
// seconds is killed. Standard output and error are captured through files
// beside the working directory.
ProgramRun run_program(const std::filesystem::path& workdir, const std::string& stdin_file,
                       int timeout_s = 60, const std::vector<std::string>& args = {});

// How start_program starts the program.
struct Launch {
  std::string out_name;  // full names of the files that receive standard
  std::string err_name;  //   output and standard error
  long file_size_limit = 0;  // bytes (RLIMIT_FSIZE, SIGXFSZ ignored); 0: none
  std::vector<std::string> args = {};  // the program's command line
};

// Starts the program as run_program does, without waiting: its process id,
// or -1 when it could not be started.
int start_program(const std::filesystem::path& workdir, const std::string& stdin_file,
                  const Launch& how);
// Waits for a started program (killed after `timeout_s` seconds) and reads
// what it wrote.
ProgramRun finish_program(int pid, const Launch& how, int timeout_s = 60);

// Byte-for-byte comparison; on the first difference the message gives the
// line and column and both lines as they stand (or says which text ends first).
::testing::AssertionResult same_text(std::string_view label, std::string_view produced,
                                     std::string_view expected);

// Full name of a golden file.
std::string golden_path(std::string_view name);

// Compares `produced` with the golden file `name`. With the environment
// variable KORVANDEL_UPDATE_GOLDEN=1 the golden is (re)written instead and the
// check passes; otherwise a missing golden fails.
::testing::AssertionResult matches_golden(std::string_view name, std::string_view produced);

// The lines of a text, without their newlines.
std::vector<std::string> split_lines(std::string_view text);

// The timing lines of a run, the only output that differs between two runs
// of the same input, replaced by a fixed marker: line 46 of a results file
// ("[idt_all, ..."), and on standard output the four lines that begin with
// "*QivTIME>", "*TotTIME>", "*UsrTIME>" and "*SysTIME>".
std::string mask_results_timing(std::string_view results);
std::string mask_stdout_timing(std::string_view out);

// The words "nan", "inf" and "infinity" (any case) that stand alone in a text
// (not inside a longer word such as "info"): the marks of a non-finite value
// that reached a file without going through a fixed field.
std::vector<std::string> nonfinite_words(std::string_view text);

// Every regular file under `dir`, recursively, whose text holds such a word,
// with the first word found.
std::vector<std::string> files_with_nonfinite_words(const std::filesystem::path& dir);

}  // namespace korvandel::testing

#endif
