// A grid file for tests: the fifteen header records, each value followed by
// a label, then the run records as given.
#ifndef KORVANDEL_TESTS_E2E_GRID_FIXTURE_HPP
#define KORVANDEL_TESTS_E2E_GRID_FIXTURE_HPP

#include <string>
#include <vector>

namespace korvandel::testing {

struct GridSpec {
  std::string N_runs = "1";
  std::string base_dir = "base/";
  std::string obs_dir = "obs/";
  std::string mask_dir = "masks/";
  std::string out_dir = "out/";
  std::string idum_orig = "7";
  // The ranges of the mock inputs (mock_inputs.hpp).
  std::string llow_SN = "4440.0", lupp_SN = "4480.0";
  std::string l_ini = "3900.0", l_fin = "4500.0", dl = "1.0";
  std::string fscale_chi2 = "1.0";
  std::string run_mode = "FIT";
  std::string IsErrSpecAvailable = "1";
  std::string IsFlagSpecAvailable = "1";
  std::vector<std::string> runs;  // records after the header, as they stand
};

// A run record on one line.
inline std::string run_line(const std::string& obs, const std::string& config,
                            const std::string& out, const std::string& v0 = "0.0",
                            const std::string& vd = "150.0") {
  return obs + " " + config + " Base.list Masks.txt CCM " + v0 + " " + vd + " " + out;
}

inline std::string grid_text(const GridSpec& g) {
  std::string t;
  t += g.N_runs + "                  [N_runs]\n";
  // Directories are taken whole: no label after them.
  t += g.base_dir + "\n";
  t += g.obs_dir + "\n";
  t += g.mask_dir + "\n";
  t += g.out_dir + "\n";
  t += g.idum_orig + "                  [idum_orig]\n";
  t += g.llow_SN + "             [llow_SN]\n";
  t += g.lupp_SN + "             [lupp_SN]\n";
  t += g.l_ini + "             [Olsyn_ini]\n";
  t += g.l_fin + "             [Olsyn_fin]\n";
  t += g.dl + "                [Odlsyn]\n";
  t += g.fscale_chi2 + "                [fscale_chi2]\n";
  t += g.run_mode + "                [FIT/FXK/PDF]\n";
  t += g.IsErrSpecAvailable + "                  [IsErrSpecAvailable]\n";
  t += g.IsFlagSpecAvailable + "                  [IsFlagSpecAvailable]\n";
  for (const std::string& r : g.runs) t += r + "\n";
  return t;
}

}  // namespace korvandel::testing

#endif
