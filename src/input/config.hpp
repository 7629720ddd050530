// The configuration file of a run: 106 positional records holding the
// normalisation window, the parameter box, the clipping and weighting options,
// the Markov-chain settings and the annealing schedule of each fit stage.
#ifndef KORVANDEL_INPUT_CONFIG_HPP
#define KORVANDEL_INPUT_CONFIG_HPP

#include <string>
#include <string_view>

namespace korvandel::core {
struct State;
class Writer;
}  // namespace korvandel::core

namespace korvandel::input {

// Factor applied by the chains engine to the step of a badly converging
// parameter when i_RescaleEps = 1.
inline constexpr float kRescaleEpsFactor = 2.0f;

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

// Reads the configuration file `arq_config` (opened by this name, without a
// directory) from its first to its 106th record into `cfg`, storing records
// 50 to 56 into st.scubi, i_FitPowerLaw into st.calcmass, n_gauss into
// st.n_gauss and NRC_AV_Default into st.rc_av_stuff as they are read. Writes
// the run's opening lines when i_verbose > 0, then checks the options; a
// failed check writes its line and stops. Ends with NRC_AV = NRC_AV_Default
// and alpha = 1.
void read_config(std::string_view arq_config, Config& cfg, core::State& st, core::Writer& msg);

}  // namespace korvandel::input

#endif
