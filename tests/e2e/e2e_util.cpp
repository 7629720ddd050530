/*
 * Runs the built program as a child process and turns its result into values and texts that tests
 * can compare. run_program names two capture files, start_program forks and redirects into them,
 * and finish_program waits, reads them back and fills a ProgramRun; the same Launch must go to
 * both halves, because its names are the only link to the output. The text helpers then mask
 * timing lines, look for non-finite words and compare with golden files, reporting the first
 * difference through same_text.
 */
#include "e2e/e2e_util.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace korvandel::testing {

namespace {

// The line (1-based) and its text around byte offset `pos`.
struct LineAt {
  // These starting values already describe offset 0, and hold for an empty text too. The view
  // points into the string given to line_at and must not outlive it.
  std::size_t number = 1;
  std::size_t column = 1;
  std::string_view text;
};

LineAt line_at(std::string_view s, std::size_t pos) {
  LineAt at;
  std::size_t start = 0;
  for (std::size_t k = 0; k < pos && k < s.size(); ++k) {
    if (s[k] == '\n') {
      ++at.number;
      start = k + 1;
    }
  }
  std::size_t end = s.find('\n', start);
  if (end == std::string_view::npos) end = s.size();
  at.column = pos - start + 1;
  at.text = s.substr(start, end - start);
  return at;
}

}  // namespace

int start_program(const std::filesystem::path& workdir, const std::string& stdin_file,
                  const Launch& how) {
  const std::filesystem::path in = std::filesystem::path(stdin_file).is_absolute()
                                       ? std::filesystem::path(stdin_file)
                                       : workdir / stdin_file;
  const pid_t pid = ::fork();
  // The parent leaves here, with the child's id or with -1 from a failed fork.
  if (pid != 0) return pid;
  // Child: working directory, standard input and output, limits, then the
  // program.
  const int fd_in = ::open(in.c_str(), O_RDONLY);
  // Opened before chdir, so relative output names are resolved in the caller's directory, not in
  // workdir.
  const int fd_out = ::open(how.out_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int fd_err = ::open(how.err_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // A failed setup ends with status 126 and a failed exec with 127, which the caller sees as exit
  // statuses. _exit skips the exit handlers and stream buffers copied from the test process.
  if (fd_in < 0 || fd_out < 0 || fd_err < 0 || ::chdir(workdir.c_str()) != 0) ::_exit(126);
  ::dup2(fd_in, 0);
  ::dup2(fd_out, 1);
  ::dup2(fd_err, 2);
  if (how.file_size_limit > 0) {
    ::signal(SIGXFSZ, SIG_IGN);  // an ignored signal stays ignored across exec
    rlimit lim{};
    ::getrlimit(RLIMIT_FSIZE, &lim);
    // Only the soft limit changes; the hard one keeps the value just read. With the signal
    // ignored, a write past the limit fails with an error instead of ending the program, and the
    // captured output falls under the limit too.
    lim.rlim_cur = static_cast<rlim_t>(how.file_size_limit);
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  std::vector<char*> argv{const_cast<char*>(KORVANDEL_BINARY)};
  for (const std::string& a : how.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(KORVANDEL_BINARY, argv.data());
  ::_exit(127);
}

ProgramRun finish_program(int pid, const Launch& how, int timeout_s) {
  ProgramRun r;
  if (pid < 0) return r;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    // Tested after waitpid, so a program that has already ended is not counted as late. The
    // blocking wait after the kill collects the child, leaving no zombie.
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      r.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // After a timeout, exit_status stays -1 and signal stays 0, so the kill is told by timed_out
  // alone.
  if (!r.timed_out) {
    if (WIFEXITED(status)) r.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  }
  // A device (/dev/full for a log that cannot be written) is not read back.
  const auto regular = [](const std::string& name) {
    std::error_code ec;
    return std::filesystem::is_regular_file(name, ec) ? read_file(name) : std::string();
  };
  r.out = regular(how.out_name);
  r.err = regular(how.err_name);
  return r;
}

ProgramRun run_program(const std::filesystem::path& workdir, const std::string& stdin_file,
                       int timeout_s, const std::vector<std::string>& args) {
  Launch how{workdir.string() + ".stdout", workdir.string() + ".stderr"};
  how.args = args;
  const ProgramRun r = finish_program(start_program(workdir, stdin_file, how), how, timeout_s);
  std::error_code ec;
  std::filesystem::remove(how.out_name, ec);
  std::filesystem::remove(how.err_name, ec);
  return r;
}

::testing::AssertionResult same_text(std::string_view label, std::string_view produced,
                                     std::string_view expected) {
  if (produced == expected) return ::testing::AssertionSuccess();
  // Length of the common prefix. The texts differ, so at most one of them can end at this offset.
  std::size_t pos = 0;
  while (pos < produced.size() && pos < expected.size() && produced[pos] == expected[pos]) ++pos;
  const LineAt p = line_at(produced, pos);
  const LineAt e = line_at(expected, pos);
  auto failure = ::testing::AssertionFailure();
  failure << label << ": first difference at line " << p.number << ", column " << p.column;
  if (pos == produced.size()) failure << " (the produced text ends there)";
  if (pos == expected.size()) failure << " (the expected text ends there)";
  failure << "\n  produced: [" << p.text << "]\n  expected: [" << e.text << "]";
  return failure;
}

std::string golden_path(std::string_view name) {
  return std::string(KORVANDEL_SOURCE_DIR) + "/tests/e2e/golden/" + std::string(name);
}

::testing::AssertionResult matches_golden(std::string_view name, std::string_view produced) {
  const std::string path = golden_path(name);
  const char* update = std::getenv("KORVANDEL_UPDATE_GOLDEN");
  // Only the exact value "1" rewrites; any other value still compares.
  if (update != nullptr && std::string_view(update) == "1") {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << produced;
    if (!f) return ::testing::AssertionFailure() << "cannot write golden file " << path;
    return ::testing::AssertionSuccess() << "golden file " << path << " rewritten";
  }
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    return ::testing::AssertionFailure()
           << "golden file " << path << " is missing (KORVANDEL_UPDATE_GOLDEN=1 writes it)";
  }
  std::ostringstream s;
  s << f.rdbuf();
  return same_text(path, produced, s.str());
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // A final newline adds no empty last line: "a\n\nb\n" gives "a", "" and "b", and an empty text
  // gives none. join_lines therefore has to be told whether the text ended in a newline.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

namespace {

constexpr std::string_view kTimingMarker = "<timing line masked>";

std::string join_lines(const std::vector<std::string>& lines, bool final_newline) {
  std::string t;
  for (const std::string& l : lines) t += l + "\n";
  if (!final_newline && !t.empty()) t.pop_back();
  return t;
}

bool ends_with_newline(std::string_view s) { return !s.empty() && s.back() == '\n'; }

}  // namespace

std::string mask_results_timing(std::string_view results) {
  std::vector<std::string> lines = split_lines(results);
  // Both the line count and the label must match, so a shorter file passes through unmasked.
  if (lines.size() >= 46 && lines[45].find("[idt_all, wdt_TotTime") != std::string::npos) {
    lines[45] = kTimingMarker;
  }
  return join_lines(lines, ends_with_newline(results));
}

std::string mask_stdout_timing(std::string_view out) {
  std::vector<std::string> lines = split_lines(out);
  for (std::string& l : lines) {
    for (std::string_view tag : {"*QivTIME>", "*TotTIME>", "*UsrTIME>", "*SysTIME>"}) {
      // The tag is kept, so a timing line that is absent or out of place still shows as a
      // difference.
      if (l.starts_with(tag)) l = std::string(tag) + " " + std::string(kTimingMarker);
    }
  }
  return join_lines(lines, ends_with_newline(out));
}

std::vector<std::string> nonfinite_words(std::string_view text) {
  std::vector<std::string> found;
  std::size_t k = 0;
  while (k < text.size()) {
    // Words are unbroken runs of letters, digits and underscores: "-inf" yields "inf", while
    // "nan_1" does not match. The cast is needed because isalnum is undefined for negative char
    // values.
    if (!std::isalnum(static_cast<unsigned char>(text[k])) && text[k] != '_') {
      ++k;
      continue;
    }
    std::size_t end = k;
    while (end < text.size() &&
           (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_')) {
      ++end;
    }
    std::string word(text.substr(k, end - k));
    for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (word == "nan" || word == "inf" || word == "infinity") {
      found.emplace_back(text.substr(k, end - k));
    }
    k = end;
  }
  return found;
}

std::vector<std::string> files_with_nonfinite_words(const std::filesystem::path& dir) {
  std::vector<std::string> bad;
  std::error_code ec;
  // A directory that cannot be opened sets ec and gives an empty result, the same as one with no
  // such words.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (!e.is_regular_file()) continue;
    const std::vector<std::string> w = nonfinite_words(read_file(e.path().string()));
    if (!w.empty()) bad.push_back(e.path().string() + ": " + w.front());
  }
  return bad;
}

}  // namespace korvandel::testing
