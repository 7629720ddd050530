// The configuration file of a run: 106 positional records holding the
// normalisation window, the parameter box, the clipping and weighting options,
// the Markov-chain settings and the annealing schedule of each fit stage.
#ifndef KORVANDEL_INPUT_CONFIG_HPP
#define KORVANDEL_INPUT_CONFIG_HPP

#include <string_view>

#include "core/records.hpp"
#include "core/state.hpp"
#include "core/text_records.hpp"

namespace korvandel::input {

// Factor applied by the chains engine to the step of a badly converging
// parameter when i_RescaleEps = 1.
inline constexpr float kRescaleEpsFactor = 2.0f;

// Reads the configuration file `arq_config` (opened by this name, without a
// directory) from its first to its 106th record into `cfg`. Writes the run's
// opening lines when i_verbose > 0, then checks the options; a failed check
// writes its line and stops.
void read_config(std::string_view arq_config, core::Config& cfg, core::Writer& msg);

// Applies a configuration to the run state: n_gauss, i_FitPowerLaw of
// calcmass, records 50 to 56 into st.scubi with alpha = 1 and f_RescaleEps,
// and NRC_AV_Default, with NRC_AV = NRC_AV_Default.
void apply_config(const core::Config& cfg, core::State& st);

}  // namespace korvandel::input

#endif
