// Runs that end early on purpose, for the end-to-end tests of the grid file,
// the run loop and the command line: their normalisation window holds a
// single point, so the median flux there is 0 and the run ends after its
// preparation (no fit), writing its three lines and the file of an aborted
// run, and the next run starts.
#ifndef KORVANDEL_TESTS_E2E_EARLY_END_HPP
#define KORVANDEL_TESTS_E2E_EARLY_END_HPP

#include <initializer_list>
#include <map>
#include <string>

#include "e2e/config_fixture.hpp"
#include "e2e/mock_inputs.hpp"

namespace korvandel::testing {

// What the output-file check writes into a results file it reserves.
inline const std::string kPlaceholder = "This file will be overwritten in a few minutes...\n";

// The first n records of a text.
inline std::string first_records(const std::string& text, int n) {
  std::size_t pos = 0;
  for (int k = 0; k < n; ++k) pos = text.find('\n', pos) + 1;
  return text.substr(0, pos);
}

// A name in its 100-character field.
inline std::string name100(const std::string& s) { return s + std::string(100 - s.size(), ' '); }

// A configuration whose normalisation window is the one point at l_norm.
inline std::string early_end_config(std::map<int, std::string> more = {}) {
  more.emplace(7, "4020.0      [llow_norm]");
  more.emplace(8, "4020.0      [lupp_norm]");
  return config_text(more);
}

// What a run ended for a zero normalisation flux writes on standard output,
// and into the file named by its arq_out.
inline std::string aborted_out(const std::string& obs) {
  return "## ATT: fobs_norm =    0.000E+00\n## arq_obs = " + name100(obs) +
         "\n## Run aborted & silly file produced :(\n";
}
inline std::string aborted_file(const std::string& obs) {
  return "## ATT: fobs_norm =    0.000E+00\n## arq_obs = " + name100(obs) + "\n## Run aborted:(\n";
}

// The mock base, masks and observed spectra of the given names.
inline std::map<std::string, std::string> mock_inputs(std::initializer_list<const char*> obs) {
  std::map<std::string, std::string> files;
  for (const char* name : obs) {
    MockInputs m;
    m.obs_name = name;
    files.merge(mock_files(m));
  }
  return files;
}

}  // namespace korvandel::testing

#endif
