// The program's command line: --help and --version, wrong command lines, the
// grid file named on the command line, --skip-existing, --check, the hint
// on a terminal, and standard output that reaches a log line by line.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/config_fixture.hpp"
#include "e2e/e2e_util.hpp"
#include "e2e/early_end.hpp"
#include "e2e/grid_fixture.hpp"
#include "e2e/mock_inputs.hpp"
#include "run/command_line.hpp"

using namespace korvandel::testing;

namespace {

// The limit for run_program and also for the wait loop of run_on_terminal, which kills its child
// once the time is up.
constexpr int kTimeout = 60;  // seconds; these runs take a fraction of one

// Drops trailing newlines and blanks so that a file's text can be compared with one line of
// split_lines. The test for an empty string comes before back(), so a file of nothing but blanks
// gives an empty string.
std::string trimmed_file(const std::string& name) {
  std::string s = read_file(name);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// gtest builds a new fixture object for each test, so each one starts with its own directory, and
// names such as grid.in in the arguments are relative to it.
class CommandLine : public ::testing::Test {
 protected:
  // Standard input is /dev/null unless a test names a file, so a program that reads it unasked
  // meets end of file at once instead of waiting.
  ProgramRun run(const std::vector<std::string>& args,
                 const std::string& stdin_file = "/dev/null") {
    return run_program(dir_.path(), stdin_file, kTimeout, args);
  }
  void write_inputs(std::initializer_list<const char*> obs) {
    for (const auto& [name, text] : mock_inputs(obs)) dir_.write(name, text);
  }
  // Every file under the test's directory.
  std::set<std::string> files() const {
    // Holds directories as well as files, by relative name. A set compares equal whatever order
    // the directory walk took; contents are not compared.
    std::set<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path())) {
      names.insert(std::filesystem::relative(e.path(), dir_.path()).string());
    }
    return names;
  }
  TempDir dir_;
};

TEST_F(CommandLine, HelpAndVersion) {
  for (const char* option : {"--help", "-h"}) {
    const ProgramRun r = run({option});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.starts_with("Usage: korvandel [--skip-existing] [GRID]\n")) << r.out;
    EXPECT_NE(r.out.find("README"), std::string::npos);
    for (const std::string& line : split_lines(r.out)) EXPECT_LE(line.size(), 79u) << line;
  }

  // The version is the one of the VERSION file; the format generation is the
  // one that the program's files carry.
  const ProgramRun r = run({"--version"});
  EXPECT_EQ(r.exit_status, 0);
  const std::vector<std::string> lines = split_lines(r.out);
  // Must stop the test on failure, since lines[0] and lines[1] are indexed below.
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_EQ(lines[0], "korvandel " + trimmed_file(std::string(KORVANDEL_SOURCE_DIR) + "/VERSION"));
  const std::string results = read_file(golden_path("fit_noisy.results"));
  const std::string tag = "## OUTPUT of KorvandelChains_";
  const std::size_t at = results.find(tag);
  // Must stop the test too: npos + tag.size() wraps round to a small offset, and substr would then
  // return unrelated text without an error.
  ASSERT_NE(at, std::string::npos);
  // Three characters, the length of a generation such as v04 in the welcome line.
  const std::string generation = results.substr(at + tag.size(), 3);
  EXPECT_TRUE(lines[1].starts_with("file formats " + generation + " ")) << lines[1];
  // Ties the second golden file to the same generation, so that a change of generation in one of
  // them alone fails here.
  EXPECT_NE(read_file(golden_path("opening_lines.out")).find("KORVANDEL (" + generation + ")"),
            std::string::npos);
}

TEST_F(CommandLine, WrongCommandLinesExitTwo) {
  // In turn: an unknown long option, an unknown short one, a value given to an option that takes
  // none, two grid files, and two operands after "--", where "-" counts as the first and b is one
  // too many.
  const std::vector<std::vector<std::string>> cases = {{"--bogus"},
                                                       {"-x", "grid.in"},
                                                       {"--check=yes", "grid.in"},
                                                       {"a.in", "b.in"},
                                                       {"--", "-", "b"}};
  for (const auto& args : cases) {
    const ProgramRun r = run(args);
    // Status 2 is kept for a wrong command line; a well-formed one whose grid or inputs have
    // problems ends with 1 in the tests below.
    EXPECT_EQ(r.exit_status, 2) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
    const std::vector<std::string> err = split_lines(r.err);
    ASSERT_EQ(err.size(), 1u) << r.err;
    EXPECT_TRUE(err[0].starts_with("korvandel: ")) << err[0];
  }
}

TEST_F(CommandLine, GridFileOnTheCommandLine) {
  // With this configuration the run ends in its preparation, without a fit, so the whole output is
  // known in advance and comes quickly.
  dir_.write("run.cfg", early_end_config());
  write_inputs({"obs1.txt"});
  GridSpec g;
  g.runs = {run_line("obs1.txt", "run.cfg", "obs1.out")};
  dir_.write("grid.in", grid_text(g));
  // A name that starts with a dash would be taken for an option; it can be reached only after
  // "--".
  dir_.write("-odd.in", grid_text(g));
  // The same run as with the grid on standard input.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"grid.in"}, {"--", "-odd.in"}, {"-"}}) {
    // Only "-" gets the grid on standard input. The other two get /dev/null there, so they fail if
    // the program ignores the file it was given.
    const ProgramRun r = run(args, args[0] == "-" ? "grid.in" : "/dev/null");
    EXPECT_EQ(r.exit_status, 0) << args[0];
    EXPECT_EQ(r.out, aborted_out("obs1.txt")) << args[0];
    EXPECT_EQ(r.err, "");
  }
  // The messages name the file where they name standard input.
  dir_.write("short.in", first_records(grid_text(g), 9));
  // The file is cut after its ninth record, inside the header, and the message must give both the
  // name and that count.
  ProgramRun r = run({"short.in"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out,
            " [Read] ERROR! Unexpected end of file short.in after record 9: a read request "
            "needed more values\n");
  r = run({"missing.in"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, " [Open] ERROR! File missing.in does not exist or cannot be read\n");
}

TEST_F(CommandLine, SkipExistingWhateverTheConfigurationSays) {
  // Record 43 is set to 0, so that only the option can be the cause of a skip.
  dir_.write("run.cfg", early_end_config({{43, "0 [i_SkipExistingOutFiles]"}}));
  dir_.write("out/obs1.out", "results of an earlier run\n");
  write_inputs({"obs1.txt", "obs2.txt"});
  GridSpec g;
  g.N_runs = "2";
  g.runs = {run_line("obs1.txt", "run.cfg", "obs1.out"),
            run_line("obs2.txt", "run.cfg", "obs2.out")};
  dir_.write("grid.in", grid_text(g));

  const ProgramRun r = run({"--skip-existing", "grid.in"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, " OOPS! arq_out already exists!! Skipping " + name100("obs1.out") + "\n" +
                       aborted_out("obs2.txt"));
  // The skipped run must leave the earlier results untouched, which the recognisable text shows.
  EXPECT_EQ(read_file(dir_ / "out/obs1.out"), "results of an earlier run\n");
  EXPECT_EQ(read_file(dir_ / "out/obs2.out"), kPlaceholder);  // reserved

  // Without the option the configuration decides: both runs go on.
  std::filesystem::remove(dir_ / "out/obs2.out");
  // obs1.out still exists here and its run goes on all the same. obs2.out was removed first, so
  // its absence afterwards shows that nothing is reserved without the option.
  const ProgramRun plain = run({"grid.in"});
  EXPECT_EQ(plain.out, aborted_out("obs1.txt") + aborted_out("obs2.txt"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "out/obs2.out"));
}

// A grid of five runs with problems in four of them, of every kind: an
// unreadable configuration with a missing mask file, a spectrum whose
// wavelengths do not increase with a missing law file and the results file
// of run 1, a normalisation window without flux, a results directory that
// does not exist.
TEST_F(CommandLine, CheckReportsEveryProblemOfEveryRunAndWritesNothing) {
  write_inputs({"obs1.txt", "obs3.txt"});
  dir_.write("run.cfg", config_text());
  std::string shifted = config_text();
  // The size of the first five records is the offset where record 6 begins. The new line becomes
  // record 6 and pushes the others down by one, so the reader finds "##" where it expects the real
  // l_norm.
  shifted.insert(first_records(shifted, 5).size(), "## a line too many\n");
  dir_.write("shifted.cfg", shifted);
  dir_.write("early.cfg", early_end_config());
  std::string obs3 = read_file(dir_ / "obs/obs3.txt");
  // The same way of inserting makes 3900 the 21st wavelength, ahead of 3870, which gives the "21
  // 3900 3870" of the report.
  obs3.insert(first_records(obs3, 20).size(), "3900.0 1.0 0.1 0\n");
  dir_.write("obs/obs3.txt", obs3);
  // out itself has to exist, so that run 5 fails for out/nodir alone.
  std::filesystem::create_directories(dir_.path() / "out");
  GridSpec g;
  g.N_runs = "5";
  // Run 3 names r1.out again to clash with run 1. The quotes in run 5 are not part of the name:
  // the report shows out/nodir/r5.out.
  g.runs = {run_line("obs1.txt", "run.cfg", "r1.out"),
            "obs1.txt shifted.cfg Base.list NoMasks.txt CCM 0.0 150.0 r2.out",
            "obs3.txt run.cfg Base.list Masks.txt XYZ 0.0 150.0 r1.out",
            run_line("obs1.txt", "early.cfg", "r4.out"),
            run_line("obs1.txt", "run.cfg", "'nodir/r5.out'")};
  dir_.write("grid.in", grid_text(g));
  // Taken after the last input is written, or the inputs themselves would count as new files.
  const std::set<std::string> before = files();

  const ProgramRun r = run({"--check", "grid.in"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(files(), before) << "--check writes no file";
  // Problems are counted by item, not by line: the four law lines of run 3 are one problem, which
  // with the spectrum and the results file makes 3. Steps that depend on a failed one are listed
  // as not checked. The last line counts runs: 1 + 0 + 4 = 5.
  const std::string expected =
      "[check] run 1: would start\n"
      "[check] run 2, configuration shifted.cfg: [Read] ERROR! Cannot read \"##\" as a real in "
      "file shifted.cfg, record 6\n"
      "[check] run 2, configuration shifted.cfg: [read_config] In file shifted.cfg at record 6: "
      "expected l_norm (a real), record 6 of the 106 of a configuration file\n"
      "[check] run 2, masks masks/NoMasks.txt: [Open] ERROR! File masks/NoMasks.txt does not "
      "exist or cannot be read\n"
      "[check] run 2: 2 problems; not checked: observed spectrum, base, preparation\n"
      "[check] run 3, observed spectrum obs/obs3.txt: [MAIN] PROBLEM w/spectrum: lambda should "
      "be given in increasing order! :  21 3900 3870\n"
      "[check] run 3, extinction law XYZ: [Calc_red_term] --> Will try reading extinction law "
      "from file ExtinctionLaw.XYZ ... \n"
      "[check] run 3, extinction law XYZ: [Calc_red_term] OOPS! Bad red_law_option: XYZ\n"
      "[check] run 3, extinction law XYZ: [Calc_red_term] File ExtinctionLaw.XYZ does not exist "
      "either!\n"
      "[check] run 3, extinction law XYZ: [Calc_red_term] Run aborted!\n"
      "[check] run 3, results file out/r1.out: is the output of run 1 too\n"
      "[check] run 3: 3 problems; not checked: preparation\n"
      "[check] run 4, preparation: ## ATT: fobs_norm =    0.000E+00\n"
      "[check] run 4, preparation: ## arq_obs = " +
      name100("obs1.txt") +
      "\n"
      "[check] run 4, preparation: ## Run aborted & silly file produced :(\n"
      "[check] run 4, preparation: the run would end here, without a fit\n"
      "[check] run 4: 1 problem\n"
      "[check] run 5, results file out/nodir/r5.out: cannot be written: the directory out/nodir "
      "does not exist\n"
      "[check] run 5: 1 problem\n"
      "[check] grid.in: 5 runs: 1 would start, 0 would be skipped, 4 with problems\n";
  EXPECT_TRUE(same_text("report", r.out, expected));
}

TEST_F(CommandLine, CheckOfGoodAndShortGrids) {
  write_inputs({"obs1.txt", "obs2.txt"});
  dir_.write("run.cfg", config_text());
  dir_.write("out/r1.out", "results of an earlier run\n");
  GridSpec g;
  g.N_runs = "2";
  g.runs = {run_line("obs1.txt", "run.cfg", "r1.out"), run_line("obs2.txt", "run.cfg", "r2.out")};
  dir_.write("grid.in", grid_text(g));
  const std::set<std::string> before = files();

  // The configuration does not ask for the output-file check; the option does.
  ProgramRun r = run({"--check", "grid.in"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out,
            "[check] run 1: would start\n[check] run 2: would start\n"
            "[check] grid.in: 2 runs: 2 would start, 0 would be skipped, 0 with problems\n");
  // No grid file is named, so the grid comes from standard input and the summary says so.
  r = run({"--skip-existing", "--check"}, "grid.in");
  // A run that would be skipped is not a problem, so the status stays 0.
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out,
            "[check] run 1: would be skipped: out/r1.out exists\n[check] run 2: would start\n"
            "[check] standard input: 2 runs: 1 would start, 1 would be skipped, 0 with problems\n");
  EXPECT_EQ(files(), before);

  // A grid file with fewer run records than N_runs, and one with a bad header.
  g.N_runs = "3";
  // Two run lines follow 15 header records, so the file ends after record 17 while N_runs still
  // asks for a third run. That run counts as one with a problem: 2 + 0 + 1 = 3.
  dir_.write("grid.in", grid_text(g));
  r = run({"--check", "grid.in"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_TRUE(r.out.ends_with(
      "[check] run 2: would start\n"
      "[check] run 3, run record: [fitspectrum] ERROR! Unexpected end of file grid.in after "
      "record 17: the grid file holds fewer run records than N_runs\n"
      "[check] run 3: 1 problem\n"
      "[check] grid.in: 3 runs: 2 would start, 0 would be skipped, 1 with problems\n"))
      << r.out;
  // The mode is compared with regard to case, so "fit" is refused. N_runs is still 3, but a bad
  // header ends the check before any run, and the missing run record is not reported.
  g.run_mode = "fit";
  dir_.write("grid.in", grid_text(g));
  r = run({"--check", "grid.in"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out,
            "[check] grid.in: Problem with your grid file! \n"
            "[check] grid.in: What are you doing? fit should be = FIT or FXK ...\n"
            "[check] grid.in: no run checked: the header cannot be used\n");
}

// The program with standard input on a terminal (the far end of a
// pseudo-terminal that the test writes to) and standard error into a file.
ProgramRun run_on_terminal(const TempDir& dir, const std::vector<std::string>& args,
                           const std::string& typed) {
  ProgramRun r;
  // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  // The far end can be opened only after grantpt and unlockpt have succeeded, in this order.
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return r;
  // ptsname returns a static buffer, so the name is copied at once.
  const std::string slave = ::ptsname(master);
  const std::string out_name = dir / "terminal.stdout", err_name = dir / "terminal.stderr";
  // The pointers refer to the strings of args, which outlive the call; execv needs the closing
  // null. The array is built before the fork, so the child allocates nothing for it.
  std::vector<char*> argv{const_cast<char*>(KORVANDEL_BINARY)};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    const int fd_in = ::open(slave.c_str(), O_RDONLY);
    const int fd_out = ::open(out_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int fd_err = ::open(err_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // _exit leaves without flushing the stdio buffers that the child inherited from the test,
    // which would otherwise be written twice. Status 126 marks a failed setup and 127 a failed
    // execv.
    if (fd_in < 0 || fd_out < 0 || fd_err < 0 || ::chdir(dir.path().c_str()) != 0) ::_exit(126);
    ::dup2(fd_in, 0);
    ::dup2(fd_out, 1);
    ::dup2(fd_err, 2);
    ::execv(KORVANDEL_BINARY, argv.data());
    ::_exit(127);
  }
  // The terminal holds the text until the child reads it. No end-of-file character is sent, so the
  // program has to stop by itself after the last record it needs. After a short write the child is
  // killed, and the loop below still reaps it.
  if (::write(master, typed.data(), typed.size()) != static_cast<ssize_t>(typed.size())) {
    ::kill(pid, SIGKILL);
  }
  // Drain the terminal's echo while waiting, so that it never fills.
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kTimeout);
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  char echo[4096];
  // waitpid gives 0 while the child runs. The reads do not block: with nothing to read they return
  // -1 and the inner loop ends.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    while (::read(master, echo, sizeof echo) > 0) {
    }
    // After the kill a blocking waitpid reaps the child, so that none is left behind as a zombie.
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      r.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::close(master);
  // A child ended by a signal has no exit status, so the field then keeps its initial value.
  if (!r.timed_out && WIFEXITED(status)) r.exit_status = WEXITSTATUS(status);
  r.out = read_file(out_name);
  r.err = read_file(err_name);
  return r;
}

TEST_F(CommandLine, HintWhenTheGridComesFromATerminal) {
  GridSpec g;
  // With no runs the program needs only the header: no input files, no output and status 0, which
  // leaves the hint as the only text.
  g.N_runs = "0";
  const std::string grid = grid_text(g);
  dir_.write("grid.in", grid);
  ProgramRun r = run_on_terminal(dir_, {}, grid);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_status, 0);
  // The hint goes to standard error, so standard output holds nothing but the program's report.
  EXPECT_EQ(r.err, std::string(korvandel::run::kTerminalHint) + "\n");
  EXPECT_EQ(r.out, "");
  // Not when the grid file is named.
  r = run_on_terminal(dir_, {"grid.in"}, "");
  // Standard input is still a terminal here; naming the grid file is what silences the hint.
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
}

// A job killed a moment after its first lines has them in its log: the run
// writes its opening lines, then fits for minutes (a convergence threshold
// that is never met) without writing more, and is killed.
TEST_F(CommandLine, LogKeepsTheLinesWrittenBeforeAKill) {
  dir_.write("slow.cfg", config_text({{37, "1 [i_verbose]"},
                                      {70, "1.000001 [R_ini]"},
                                      {71, "1.000001 [R_fin]"},
                                      {76, "1.0e7 [fNmax_steps]"}}));
  write_inputs({"obs1.txt"});
  GridSpec g;
  g.runs = {run_line("obs1.txt", "slow.cfg", "obs1.out")};
  dir_.write("grid.in", grid_text(g));
  const std::string log = dir_ / "log.txt";
  // Forked by hand because the test needs the process id to kill the program while it is still
  // running.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Standard output is a regular file, which the C library buffers in blocks by default. Lines
    // still in such a buffer would be lost with the kill.
    const int fd_out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd_out < 0 || ::chdir(dir_.path().c_str()) != 0) ::_exit(126);
    ::dup2(fd_out, 1);
    ::execl(KORVANDEL_BINARY, KORVANDEL_BINARY, "grid.in", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Wait for the last line of the run's preparation report, then kill.
  const std::string last = "    S/N_err = ";
  // If the line has not come after 20 seconds the test goes on to the kill, and the search for it
  // below reports the failure.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (read_file(log).find(last) == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A program that had ended by itself would have flushed its output on exit, and the log would
  // then prove nothing.
  EXPECT_TRUE(WIFSIGNALED(status)) << "the run ended before it was killed";
  // Read after waitpid, when nothing can be added to the log any more.
  const std::string text = read_file(log);
  EXPECT_TRUE(text.starts_with("\n**> Welcome to KORVANDEL (v04) & good luck with this run!\n"))
      << text;
  EXPECT_NE(text.find(last), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("\n")) << "whole lines only";
}

}  // namespace
