/*
 * Turns the program's arguments into one CommandLine value and supplies the texts for help and
 * version output. Parsing is a single left-to-right pass that only collects flags and the grid
 * name; the action is chosen after the loop, so the order of valid options does not matter. Errors
 * leave from inside the loop instead. Nothing here prints, opens the grid file or exits: the
 * caller acts on the returned action.
 */
#include "run/command_line.hpp"

namespace korvandel::run {

namespace {

// A raw string, so line breaks and indentation reach the user exactly as typed. The text starts
// right after the opening parenthesis to avoid a blank first line, and a closing parenthesis
// directly followed by a double quote inside it would end the literal early.
constexpr std::string_view kUsage =
    R"(Usage: korvandel [--skip-existing] [GRID]
       korvandel --check [--skip-existing] [GRID]
       korvandel --help | --version

Fits galaxy spectra with a non-negative mix of base spectra: light fractions
x_j, extinctions AV and YAV, kinematics v0 and vd, by simulated annealing over
Metropolis chains. One run per run record of the grid file GRID (standard
input when GRID is absent or "-"). Messages go to standard output. Exit
status: 0 when every run is done or skipped, 1 when the process stopped on an
error (the message says what and where), 2 for a wrong command line.

Options:
  --check          read the grid file and every run's inputs (configuration,
                   spectrum, base and its component spectra, masks, extinction
                   law file, output place) with the checks of a run, fit
                   nothing and write no file; report every problem of every
                   run on standard output, lines starting "[check]"; exit 0
                   only when every run would start (or be skipped)
  --skip-existing  skip every run whose results file exists and reserve the
                   name of the others, whatever i_SkipExistingOutFiles says
  -h, --help       this text
  --version        the program's version and the generation of its files

Files, in brief (free format: a value, then anything, such as a label):
  grid file      N_runs; base_dir, obs_dir, mask_dir, out_dir (whole lines);
                 seed; S/N window (2 records); fitting range l_ini, l_fin, dl
                 (3 records); fscale_chi2; run mode FIT, FXK or PDF; error
                 column 0/1; flag column 0/1. Then one run record per run:
                 spectrum config base masks law v0 vd output
  configuration  106 records in a fixed order: section headers in their
                 places, one value per other record (a label may follow)
  spectrum       obs_dir/spectrum: wavelength flux [error [flag]] per line
  base list      N_base, then per component: file age Z name Mstars
                 YAV_flag aFe (the component files in base_dir, "#" comments
                 on top, then wavelength flux per line)
  masks          mask_dir/masks: N_masks, then per mask: lambda_low
                 lambda_upp weight (weight 0 removes the interval)
  law            CCM CAL HZ1-HZ5 GD1-GD3 are built in; any other XXX reads
                 the file ExtinctionLaw.XXX: wavelength A(lambda)/A(V) per line
  output         out_dir/output, the results file (FIT, FXK); the chain-sample
                 file output (PDF)

The README (README.md in the source tree, share/doc/korvandel/README.md under
the install prefix) tells every format and option in full.
)";

}  // namespace

CommandLine parse_command_line(std::span<const std::string_view> args) {
  CommandLine cl;
  bool check = false, help = false, version = false, options_end = false;
  int n_grids = 0;
  std::string first;  // the grid file as given
  // Starts again from a default CommandLine, so an error result carries no grid name or option
  // gathered before the bad argument.
  auto fail = [&](const std::string& why) {
    cl = CommandLine{};
    cl.action = CommandLine::Action::Error;
    cl.error = "korvandel: " + why + " (korvandel --help tells the usage)";
    return cl;
  };
  for (const std::string_view a : args) {
    // The size test comes first: it keeps a[0] off an empty argument and lets a lone "-" through
    // as a grid name.
    if (!options_end && a.size() > 1 && a[0] == '-') {
      if (a == "--") {
        options_end = true;
      } else if (a == "-h" || a == "--help") {
        help = true;
      } else if (a == "--version") {
        version = true;
      } else if (a == "--check") {
        check = true;
      } else if (a == "--skip-existing") {
        cl.opts.skip_existing = true;
      } else {
        return fail("unknown option " + std::string(a));
      }
      continue;
    }
    // Counted rather than judged by an empty cl.grid, which "-" also leaves empty: "- a.grid" is
    // still refused, and the message can quote both names because first is not yet overwritten.
    if (++n_grids > 1)
      return fail("one grid file at most, not " + first + " and " + std::string(a));
    first = std::string(a);
    cl.grid = a == "-" ? "" : first;
  }
  // Reached only when every argument was accepted, so "--help --bogus" ends as an error, while
  // "--check --version" gives Version. With none of the three flags the default action, Run,
  // stands.
  if (help) {
    cl.action = CommandLine::Action::Help;
  } else if (version) {
    cl.action = CommandLine::Action::Version;
  } else if (check) {
    cl.action = CommandLine::Action::Check;
  }
  return cl;
}

// The view refers to a constant with static storage, so it stays valid for the whole program.
std::string_view usage_text() { return kUsage; }

std::string version_text(std::string_view version) {
  // With version "1.2" the lines begin "korvandel 1.2" and "file formats v04
  // (KorvandelChains_v04".
  const std::string g(kFormatGeneration);
  return "korvandel " + std::string(version) + "\nfile formats " + g + " (KorvandelChains_" + g +
         " results and chain-sample files)\n";
}

}  // namespace korvandel::run
