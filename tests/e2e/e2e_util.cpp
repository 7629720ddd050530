#include "e2e/e2e_util.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace korvandel::testing {

namespace {

// The line (1-based) and its text around byte offset `pos`.
struct LineAt {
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

ProgramRun run_program(const std::filesystem::path& workdir, const std::string& stdin_file,
                       int timeout_s) {
  ProgramRun r;
  const std::filesystem::path in = std::filesystem::path(stdin_file).is_absolute()
                                       ? std::filesystem::path(stdin_file)
                                       : workdir / stdin_file;
  const std::string out_name = workdir.string() + ".stdout";
  const std::string err_name = workdir.string() + ".stderr";

  const pid_t pid = ::fork();
  if (pid < 0) return r;
  if (pid == 0) {
    // Child: working directory, standard input and output, then the program.
    const int fd_in = ::open(in.c_str(), O_RDONLY);
    const int fd_out = ::open(out_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int fd_err = ::open(err_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd_in < 0 || fd_out < 0 || fd_err < 0 || ::chdir(workdir.c_str()) != 0) ::_exit(126);
    ::dup2(fd_in, 0);
    ::dup2(fd_out, 1);
    ::dup2(fd_err, 2);
    ::execl(KORVANDEL_BINARY, KORVANDEL_BINARY, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      r.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!r.timed_out) {
    if (WIFEXITED(status)) r.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  }
  r.out = read_file(out_name);
  r.err = read_file(err_name);
  std::error_code ec;
  std::filesystem::remove(out_name, ec);
  std::filesystem::remove(err_name, ec);
  return r;
}

::testing::AssertionResult same_text(std::string_view label, std::string_view produced,
                                     std::string_view expected) {
  if (produced == expected) return ::testing::AssertionSuccess();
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

}  // namespace korvandel::testing
