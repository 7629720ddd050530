// The grid file on standard input: a header shared by all runs, then one run
// record per run; and the run loop that hands each run to `fitspectrum`.
#ifndef KORVANDEL_RUN_GRID_HPP
#define KORVANDEL_RUN_GRID_HPP

#include <string>

#include "core/text_records.hpp"

namespace korvandel::optimizer {
class Random;
}

namespace korvandel::core {
struct State;
}

namespace korvandel::run {

// Header of the grid file, held by the main routine for the whole process.
// Only the seed (lowered after each run) and the S/N window (widened by a run
// that cannot measure a flux scatter inside it) change between runs.
struct GridHeader {
  int N_runs = 0;
  std::string base_dir = core::fixed("", core::kNameLen);  // component spectrum files
  std::string obs_dir = core::fixed("", core::kNameLen);   // observed spectra
  std::string mask_dir = core::fixed("", core::kNameLen);  // mask files
  std::string out_dir = core::fixed("", core::kNameLen);   // results files
  int idum_orig = 0;                           // random seed
  float llow_SN = 0, lupp_SN = 0;              // S/N window, Angstrom
  float l_ini = 0, l_fin = 0, dl = 0;          // fitting grid, Angstrom
  float fscale_chi2 = 0;                       // reported only
  std::string run_mode = core::fixed("", 3);         // "FIT", "FXK" or "PDF"
  int IsErrSpecAvailable = 0;                  // spectra have an error column
  int IsFlagSpecAvailable = 0;                 // spectra have a flag column
};

// One run record: eight free-format values.
struct RunRecord {
  std::string arq_obs = core::fixed("", core::kNameLen);
  std::string arq_config = core::fixed("", core::kNameLen);
  std::string arq_base = core::fixed("", core::kNameLen);
  std::string arq_masks = core::fixed("", core::kNameLen);
  std::string red_law_option = core::fixed("", 3);
  float v0_ini = 0, vd_ini = 0;  // km/s
  std::string arq_out = core::fixed("", core::kNameLen);
};

// Reads the header and applies its four checks (a failed check writes its two
// lines and stops).
void read_grid_header(core::Reader& grid, GridHeader& h, core::Writer& msg);

// The seed handed to the first run: -123456 for 0, else -|seed|.
int first_run_seed(int header_seed);

// The routine that performs one run (fitspectrum; tests put their own here).
using RunFunction = void (*)(core::State& st, optimizer::Random& rng, GridHeader& h, int idum_orig,
                             core::Reader& grid, core::Writer& msg);

// Reads and checks the header, then runs every run in order (`run`, nullptr
// for fitspectrum). The seed of run k is the first-run seed minus (k - 1),
// except that a zero header seed gives every run -123456.
void run_grid(core::Reader& grid, core::State& st, optimizer::Random& rng, core::Writer& msg,
              RunFunction run = nullptr);

}  // namespace korvandel::run

#endif
