// What a command line asks for.
#include "run/command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

using korvandel::run::CommandLine;
using korvandel::run::parse_command_line;

namespace {

TEST(CommandLineParse, ActionGridAndOptions) {
  using A = CommandLine::Action;
  struct Case {
    std::vector<std::string_view> args;
    A action;
    std::string grid;
    bool skip_existing;
  };
  // In the two rows that give two actions, the later one is expected: --check then --version
  // yields Version, --version then -h yields Help, and the grid name is still kept.
  const Case cases[] = {
      {{}, A::Run, "", false},
      {{"grid.in"}, A::Run, "grid.in", false},
      {{"-"}, A::Run, "", false},  // standard input, named
      {{"--skip-existing", "grid.in"}, A::Run, "grid.in", true},
      {{"grid.in", "--check"}, A::Check, "grid.in", false},  // options anywhere
      {{"--check", "--skip-existing"}, A::Check, "", true},
      {{"--", "--check"}, A::Run, "--check", false},  // a file of that name
      {{"--check", "--version"}, A::Version, "", false},
      {{"--version", "-h", "grid.in"}, A::Help, "grid.in", false},
  };
  for (const Case& c : cases) {
    const CommandLine cl = parse_command_line(c.args);
    // Labels a failure with the first argument only, so both rows starting with --check read
    // alike; the empty row needs its own label because args[0] would not exist.
    const std::string shown = c.args.empty() ? "(none)" : std::string(c.args[0]);
    EXPECT_EQ(cl.action, c.action) << shown;
    EXPECT_EQ(cl.grid, c.grid) << shown;
    EXPECT_EQ(cl.opts.skip_existing, c.skip_existing) << shown;
    EXPECT_EQ(cl.error, "") << shown;
  }
}

TEST(CommandLineParse, ErrorsNameWhatIsWrong) {
  // The unknown option comes after --help and must still turn the result into Error.
  const std::vector<std::string_view> unknown{"--help", "--bogus"};
  CommandLine cl = parse_command_line(unknown);
  EXPECT_EQ(cl.action, CommandLine::Action::Error);
  EXPECT_EQ(cl.error, "korvandel: unknown option --bogus (korvandel --help tells the usage)");
  // A lone "-" leaves grid empty yet counts as a file here, so an empty grid cannot serve as the
  // test for "none given yet".
  const std::vector<std::string_view> two{"-", "b.in"};
  cl = parse_command_line(two);
  EXPECT_EQ(cl.action, CommandLine::Action::Error);
  EXPECT_EQ(cl.error,
            "korvandel: one grid file at most, not - and b.in (korvandel --help tells the usage)");
}

}  // namespace
