// The plain records of a run's inputs: the header of the grid file, one run
// record, and the values of a configuration file. Data only: the readers are
// in src/input (grid_file, config), and one step applies a configuration to
// the run state (input::apply_config).
#ifndef KORVANDEL_CORE_RECORDS_HPP
#define KORVANDEL_CORE_RECORDS_HPP

#include <string>

#include "core/text_records.hpp"

namespace korvandel::core {

// Header of the grid file, held by the main routine for the whole process.
// Only the seed (lowered after each run) and the S/N window (widened by a run
// that cannot measure a flux scatter inside it) change between runs.
struct GridHeader {
  int N_runs = 0;
  std::string base_dir = fixed("", kNameLen);  // component spectrum files
  std::string obs_dir = fixed("", kNameLen);   // observed spectra
  std::string mask_dir = fixed("", kNameLen);  // mask files
  std::string out_dir = fixed("", kNameLen);   // results files
  int idum_orig = 0;                           // random seed
  float llow_SN = 0, lupp_SN = 0;              // S/N window, Angstrom
  float l_ini = 0, l_fin = 0, dl = 0;          // fitting grid, Angstrom
  float fscale_chi2 = 0;                       // reported only
  std::string run_mode = fixed("", 3);         // "FIT", "FXK" or "PDF"
  int IsErrSpecAvailable = 0;                  // spectra have an error column
  int IsFlagSpecAvailable = 0;                 // spectra have a flag column
};

// One run record: eight free-format values.
struct RunRecord {
  std::string arq_obs = fixed("", kNameLen);
  std::string arq_config = fixed("", kNameLen);
  std::string arq_base = fixed("", kNameLen);
  std::string arq_masks = fixed("", kNameLen);
  std::string red_law_option = fixed("", 3);
  float v0_ini = 0, vd_ini = 0;  // km/s
  std::string arq_out = fixed("", kNameLen);
};

// The 73 values of a configuration file, by record number.
struct Config {
  // Normalisation (records 6-8), Angstrom.
  float l_norm = 0, llow_norm = 0, lupp_norm = 0;
  // Parameter box (13-22): magnitudes, flux scale, km/s.
  float AV_low = 0, AV_upp = 0, YAV_low = 0, YAV_upp = 0, fn_low = 0, fn_upp = 0;
  float v0_low = 0, v0_upp = 0, vd_low = 0, vd_upp = 0;
  // Clipping and weights (27-29).
  std::string clip_method_option = std::string(6, ' ');  // text 6
  float sig_clip_threshold = 0, wei_nsig_threshold = 0;
  // Miscellaneous (34-43).
  float dl_cushion = 0, fobs_threshold = 0;
  int n_gauss = 0, i_verbose = 0, i_verbose_fits = 0, IsObsHeaderLine = 0;
  int i_FastBC03_FLAG = 0, i_FitPowerLaw = 0;
  float alpha_PowerLaw = 0;
  int i_SkipExistingOutFiles = 0;
  // Markov chains (48-61).
  int N_chains = 0;
  float x_pop_max = 0;
  int i_RescaleEps = 0, i_UpdateAlpha = 0;
  float alpha_rate = 0;
  int i_MoveOneParOnly = 0, i_UpdateAVYAVStep = 0, i_PickWorstR = 0;
  float prob_PickWorstR = 0;
  int i_HelpPopVectorMove2Average = 0;
  float prob_HelpPopVectorMove2Average = 0;
  int i_HelpAVYAVMove2Average = 0;
  float prob_HelpAVYAVMove2Average = 0;
  int NRC_AV_Default = 0;
  // First fits (66-77).
  float Temp_ini = 0, Temp_fin = 0, fini_eps = 0, ffin_eps = 0, R_ini = 0, R_fin = 0;
  int GR_method = 0, N_loops = 0, i_Worst2Best = 0;
  float fN_sim = 0, fNmax_steps = 0, eff_target = 0;
  // Burn-in (82-83).
  float R_BurnIn = 0;
  int GR_method_BurnIn = 0;
  // Reduced-base refit (88-106).
  std::string EXOs_PopVector_option = std::string(3, ' ');  // text 3
  std::string EXOs_method_option = std::string(5, ' ');     // text 5
  float EX0s_Threshold = 0;
  float Temp_ini_EX0s = 0, Temp_fin_EX0s = 0, fini_eps_EX0s = 0, ffin_eps_EX0s = 0;
  float R_ini_EX0s = 0, R_fin_EX0s = 0;
  int GR_method_EX0s = 0, N_loops_EX0s = 0, i_Worst2Best_EX0s = 0;
  float fN_sim_EX0s = 0, fNmax_steps_EX0s = 0, eff_target_EX0s = 0;
  int i_ScaleNsteps = 0, i_FreezeKinLargeBase = 0;
  float frac_FreezeKin = 0, frac_N_base_min = 0;
};

}  // namespace korvandel::core

#endif
