// A configuration file for tests: the 106 positional records with typical
// values and a label after each value, section headers in their places, and a
// short annealing schedule (a fit of the mock inputs of mock_inputs.hpp takes
// a fraction of a second). A test changes single records by number (1-based)
// before writing the text.
#ifndef KORVANDEL_TESTS_E2E_CONFIG_FIXTURE_HPP
#define KORVANDEL_TESTS_E2E_CONFIG_FIXTURE_HPP

#include <map>
#include <string>
#include <vector>

namespace korvandel::testing {

// Records 1..106 of a valid configuration file (index 0 is record 1).
inline std::vector<std::string> config_records() {
  // The place in this list is all that gives a record its number: index 6 holds record 7, the
  // llow_norm line. Titles, dashes and empty strings therefore count like values, and adding or
  // dropping one entry shifts every record after it, so tests that replace records by number would
  // then change the wrong ones. The numbers at the right are only C++ comments and have to be kept
  // in step by hand. The bracketed labels, in contrast, are part of the strings and reach the file
  // text.
  return {
      "Configuration file of a test run",                  // 1
      "",                                                   // 2
      "[Normalisation]",                                    // 3
      "-----------------",                                  // 4
      "",                                                   // 5
      "4020.0      [l_norm]",                               // 6
      "4010.0      [llow_norm]",                            // 7
      "4060.0      [lupp_norm]",                            // 8
      "",                                                   // 9
      "[Parameter box]",                                    // 10
      "-----------------",                                  // 11
      "",                                                   // 12
      "-1.0        [AV_low]",                               // 13
      "4.0         [AV_upp]",                               // 14
      "-1.0        [YAV_low]",                              // 15
      "4.0         [YAV_upp]",                              // 16
      "0.7         [fn_low]",                               // 17
      "1.3         [fn_upp]",                               // 18
      "-500.0      [v0_low]",                               // 19
      "500.0       [v0_upp]",                               // 20
      "0.0         [vd_low]",                               // 21
      "500.0       [vd_upp]",                               // 22
      "",                                                   // 23
      "[Clipping and weights]",                             // 24
      "-----------------",                                  // 25
      "",                                                   // 26
      "NSIGMA      [clip_method_option]",                   // 27
      "3.0         [sig_clip_threshold]",                   // 28
      "2.0         [wei_nsig_threshold]",                   // 29
      "",                                                   // 30
      "[Miscellaneous]",                                    // 31
      "-----------------",                                  // 32
      "",                                                   // 33
      "30.0        [dl_cushion]",                           // 34
      "0.0         [fobs_threshold]",                       // 35
      "21          [n_gauss]",                              // 36
      "0           [i_verbose]",                            // 37
      "0           [i_verbose_fits]",                       // 38
      "0           [IsObsHeaderLine]",                      // 39
      "0           [i_FastBC03_FLAG]",                      // 40
      "0           [i_FitPowerLaw]",                        // 41
      "-0.5        [alpha_PowerLaw]",                       // 42
      "0           [i_SkipExistingOutFiles]",               // 43
      "",                                                   // 44
      "[Markov chains]",                                    // 45
      "-----------------",                                  // 46
      "",                                                   // 47
      "4           [N_chains]",                             // 48
      "0.50        [x_pop_max]",                            // 49
      "1           [i_RescaleEps]",                         // 50
      "1           [i_UpdateAlpha]",                        // 51
      "2.0         [alpha_rate]",                           // 52
      "1           [i_MoveOneParOnly]",                     // 53
      "1           [i_UpdateAVYAVStep]",                    // 54
      "1           [i_PickWorstR]",                         // 55
      "0.1         [prob_PickWorstR]",                      // 56
      "1           [i_HelpPopVectorMove2Average]",          // 57
      "0.4         [prob_HelpPopVectorMove2Average]",       // 58
      "1           [i_HelpAVYAVMove2Average]",              // 59
      "0.2         [prob_HelpAVYAVMove2Average]",           // 60
      "5           [NRC_AV_Default]",                       // 61
      "",                                                   // 62
      "[First fits]",                                       // 63
      "-----------------",                                  // 64
      "",                                                   // 65
      "1.0e2       [Temp_ini]",                             // 66
      "1.0         [Temp_fin]",                             // 67
      "1.0e1       [fini_eps]",                             // 68
      "1.0e3       [ffin_eps]",                             // 69
      "1.3         [R_ini]",                                // 70
      "1.3         [R_fin]",                                // 71
      "1           [GR_method]",                            // 72
      "4           [N_loops]",                              // 73
      "1           [i_Worst2Best]",                         // 74
      "5.0e1       [fN_sim]",                               // 75
      "1.0e3       [fNmax_steps]",                          // 76
      "0.23        [eff_target]",                           // 77
      "",                                                   // 78
      "[Burn-in]",                                          // 79
      "-----------------",                                  // 80
      "",                                                   // 81
      "1.2         [R_BurnIn]",                             // 82
      "1           [GR_method_BurnIn]",                     // 83
      "",                                                   // 84
      "[Reduced-base refit]",                               // 85
      "-----------------",                                  // 86
      "",                                                   // 87
      "MIN         [EXOs_PopVector_option]",                // 88
      "CUMUL       [EXOs_method_option]",                   // 89
      "0.02        [EX0s_Threshold]",                       // 90
      "1.0         [Temp_ini_EX0s]",                        // 91
      "1.0         [Temp_fin_EX0s]",                        // 92
      "1.0e2       [fini_eps_EX0s]",                        // 93
      "1.0e3       [ffin_eps_EX0s]",                        // 94
      "1.2         [R_ini_EX0s]",                           // 95
      "1.2         [R_fin_EX0s]",                           // 96
      "1           [GR_method_EX0s]",                       // 97
      "1           [N_loops_EX0s]",                         // 98
      "1           [i_Worst2Best_EX0s]",                    // 99
      "5.0e1       [fN_sim_EX0s]",                          // 100
      "1.0e3       [fNmax_steps_EX0s]",                     // 101
      "0.50        [eff_target_EX0s]",                      // 102
      "1           [i_ScaleNsteps]",                        // 103
      "0           [i_FreezeKinLargeBase]",                 // 104
      "0.5         [frac_FreezeKin]",                       // 105
      "0.1         [frac_N_base_min]",                      // 106
  };
}

// The file text, with records replaced by number (1-based).
inline std::string config_text(const std::map<int, std::string>& replace = {}) {
  // Each call builds a new list, so replacements made for one test stay in this local copy and
  // cannot show up in the text of another. With the default empty map the copy goes out unchanged.
  std::vector<std::string> rec = config_records();
  // The key is the record number, so 7 lands on index 6. The new text takes the place of the whole
  // record, label included: early_end_config passes "4020.0      [llow_norm]" and not the bare
  // number. Keys run from 1 to 106. Key 107 gives index 106, one past the end, and key 0 gives -1,
  // which the cast turns into a huge index; at() throws std::out_of_range for both, so a wrong
  // number stops the test instead of being ignored. The map holds a key once, so no two
  // replacements compete for a record.
  for (const auto& [n, text] : replace) rec.at(static_cast<std::size_t>(n - 1)) = text;
  // The text is built in memory only, and the caller decides where it is written. This lets a test
  // cut or change the finished text further before it becomes a file.
  std::string out;
  // The newline goes after each record, the last one included, so the unchanged list gives 106
  // newlines. An empty record becomes an empty line and keeps its place; replacing a record with
  // "" blanks its line but does not remove it. A replacement that itself holds a newline would add
  // a line and push the later records down by one. first_records in early_end.hpp counts these
  // newlines, so a cut after n records ends just behind the nth one.
  for (const std::string& r : rec) out += r + "\n";
  return out;
}

}  // namespace korvandel::testing

#endif
