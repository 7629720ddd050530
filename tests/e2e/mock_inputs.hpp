// Small, deterministic inputs for end-to-end fits, made here from closed
// formulas so that they owe nothing to the program's own routines:
//   - a base of up to six toy populations on a 1 A grid: smooth power-law
//     continua with a 4000 A break and Gaussian absorption lines (Balmer lines
//     strong in the young components, metal lines in the old ones);
//   - a mock galaxy made from that base with a known mix of light fractions at
//     l_norm, an extinction AV with the law of Cardelli, Clayton & Mathis
//     (1989, optical range, R_V = 3.1), and a line-of-sight velocity shift v0
//     and dispersion vd, the broadening done analytically (a Gaussian line
//     convolved with a Gaussian kernel is a Gaussian); with error and flag
//     columns, and optionally noise, outliers, flagged pixels and an emission
//     line to mask;
//   - the base list and a mask file.
// Every file is returned as a name and its text; a test writes them into its
// own directory.
#ifndef KORVANDEL_TESTS_E2E_MOCK_INPUTS_HPP
#define KORVANDEL_TESTS_E2E_MOCK_INPUTS_HPP

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace korvandel::testing {

struct Interval {
  double low, upp;
};

struct Mask {
  double low, upp, weight;
};

struct MockInputs {
  // Base: the first n_base of the six toy components, on a 1 A grid.
  int n_base = 4;
  double lb_ini = 3800.0, lb_fin = 4600.0;
  // Stellar masses per component; empty: the built-in values.
  std::vector<double> Mstars;
  // Observed spectrum, 1 A pixels.
  double lo_ini = 3850.0, lo_fin = 4550.0;
  // What the galaxy is made of: light fractions at l_norm (one per
  // component), extinction (mag), kinematics (km/s), flux at l_norm.
  std::vector<double> x{0.10, 0.35, 0.0, 0.55};
  double AV = 0.30;
  double v0 = 60.0, vd = 150.0;
  double l_norm = 4020.0;
  double flux_scale = 12.5;
  // Error column: flux_scale / SN everywhere (a constant noise level).
  double SN = 40.0;
  bool noise = false;          // add Gaussian noise of that level
  std::uint64_t seed = 20240611;
  // Unflagged outliers (cosmic-ray hits) of `spike_sigma` times the error.
  std::vector<double> spikes;
  double spike_sigma = 20.0;
  // Pixels with flag 2 (their flux is spoiled as well).
  std::vector<Interval> flagged;
  // Emission lines (rest wavelength), Gaussian, sigma 2 A, peak 0.6 x the flux.
  std::vector<double> emission;
  // The mask file.
  std::vector<Mask> masks;
  // File names.
  std::string obs_name = "obs1.txt";
  std::string base_list = "Base.list";
  std::string mask_name = "Masks.txt";
  std::string base_dir = "base/", obs_dir = "obs/", mask_dir = "masks/";
};

// The component spectra, the base list, the observed spectrum and the mask
// file, by file name (directories included).
std::map<std::string, std::string> mock_files(const MockInputs& mock);

// A(lambda)/A(V) of Cardelli, Clayton & Mathis (1989) in its optical range
// (1.1 <= 1/micron <= 3.3), R_V = 3.1.
double ccm_optical(double lambda);

// Names of the components (as in the base list) and their ages and
// metallicities.
struct ComponentInfo {
  std::string name;
  double age, Z, Mstars;
};
ComponentInfo component_info(int j);  // j = 1 .. 6
// Flux of component j at rest at wavelength l, as its spectrum file holds it.
double component_flux(int j, double l);

}  // namespace korvandel::testing

#endif
