// The program's command line: what it asks for, and the texts of --help and
// --version.
//
//   korvandel [--skip-existing] [GRID]            run the grid file
//   korvandel --check [--skip-existing] [GRID]    check it, fit nothing
//   korvandel --help | -h | --version
//
// GRID absent or "-": the grid file is read on standard input.
#ifndef KORVANDEL_RUN_COMMAND_LINE_HPP
#define KORVANDEL_RUN_COMMAND_LINE_HPP

#include <span>
#include <string>
#include <string_view>

#include "run/grid.hpp"

namespace korvandel::run {

// The generation of the file formats that this program reads and writes: the
// tag of a run's welcome line ("Welcome to KORVANDEL (v04)") and of the first
// lines of the results and chain-sample files ("KorvandelChains_v04").
inline constexpr std::string_view kFormatGeneration = "v04";

struct CommandLine {
  enum class Action { Run, Check, Help, Version, Error };
  Action action = Action::Run;
  std::string grid;  // the grid file; empty for standard input
  RunOptions opts;
  std::string error;  // Action::Error: a one-line message for standard error
};

// The arguments after the program's name. An unknown option or a second grid
// file is an error; otherwise --help wins over --version, which wins over
// the rest. "--" ends the options (a grid file named "-x" follows it).
CommandLine parse_command_line(std::span<const std::string_view> args);

// The text of --help, ending with a newline.
std::string_view usage_text();

// The text of --version for the program version `version` (the project's
// version, from its VERSION file), ending with a newline.
std::string version_text(std::string_view version);

// The line written on standard error when the grid file is to be read from a
// terminal, where the program would otherwise wait without a word.
inline constexpr std::string_view kTerminalHint =
    "korvandel: reading a grid file on standard input (end it with Ctrl-D; "
    "korvandel --help for usage)";

}  // namespace korvandel::run

#endif
