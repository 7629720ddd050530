#include "input/config.hpp"

#include "core/state.hpp"
#include "core/stop.hpp"
#include "core/text_records.hpp"

namespace korvandel::input {

namespace {

using core::A;
using core::Lit;

// The configuration's records in their fixed order, one request per record.
// When a request fails (a value that cannot be read, or the end of the file)
// the reader writes its diagnostic and stops; a note then names what the
// layout puts at that place, since a line added or removed higher up shows
// only as a value of the wrong kind.
class Records {
 public:
  Records(core::Reader& in, core::Writer& msg) : in_(in), msg_(msg) {}

  // Section headers: each is consumed by a request for no value, one record
  // whatever it holds. The layout is positional, so a header never shifts.
  void headers(int n) {
    for (int k = 0; k < n; ++k) request("a section header", nullptr, [&] { in_.skip(); });
  }
  void get(const char* name, float& v) {
    request(name, "a real", [&] { in_.get(v); });
  }
  void get(const char* name, int& v) {
    request(name, "an integer", [&] { in_.get(v); });
  }
  void text(const char* name, std::string& v, std::size_t n) {
    request(name, "a text", [&] { in_.read({core::text(v, n)}); });
  }

 private:
  // One request; `kind` is the type of the value, nullptr for a header.
  template <class Read>
  void request(const char* name, const char* kind, Read read) {
    ++position_;
    try {
      read();
    } catch (const core::Stop&) {
      const std::string expected =
          kind == nullptr ? std::string(name) : std::string(name) + " (" + kind + ")";
      msg_.diagnostics().text("[read_config] In file " + in_.name() + " at record " +
                std::to_string(in_.record()) + ": expected " + expected + ", record " +
                std::to_string(position_) + " of the 106 of a configuration file");
      throw;
    }
  }

  core::Reader& in_;
  core::Writer& msg_;
  int position_ = 0;  // the record of the layout being read, 1 to 106
};

bool is_one_of(const std::string& v, std::initializer_list<const char*> allowed) {
  for (const char* a : allowed) {
    if (v == core::fixed(a, v.size())) return true;
  }
  return false;
}

[[noreturn]] void stop(const char* why) { throw core::Stop(why); }

// Records 1-8: the normalisation wavelength and its window, which must
// contain it (an edge equal to l_norm is accepted).
void read_normalisation(Records& in, core::Config& cfg, core::Writer& msg) {
  in.headers(5);
  in.get("l_norm", cfg.l_norm);
  in.get("llow_norm", cfg.llow_norm);
  in.get("lupp_norm", cfg.lupp_norm);
  if (cfg.llow_norm > cfg.l_norm || cfg.l_norm > cfg.lupp_norm) {
    msg.free("[MAIN] l_norm outside llow_norm ==> lupp_norm!");
    msg.free(cfg.llow_norm, cfg.l_norm, cfg.lupp_norm);
    stop("normalisation window does not contain l_norm");
  }
}

// Records 9-29: the parameter box, then clipping and weights.
void read_box_and_clipping(Records& in, core::Config& cfg) {
  in.headers(4);
  in.get("AV_low", cfg.AV_low);
  in.get("AV_upp", cfg.AV_upp);
  in.get("YAV_low", cfg.YAV_low);
  in.get("YAV_upp", cfg.YAV_upp);
  in.get("fn_low", cfg.fn_low);
  in.get("fn_upp", cfg.fn_upp);
  in.get("v0_low", cfg.v0_low);
  in.get("v0_upp", cfg.v0_upp);
  in.get("vd_low", cfg.vd_low);
  in.get("vd_upp", cfg.vd_upp);

  in.headers(4);
  in.text("clip_method_option", cfg.clip_method_option, 6);
  in.get("sig_clip_threshold", cfg.sig_clip_threshold);
  in.get("wei_nsig_threshold", cfg.wei_nsig_threshold);
}

// Records 30-43: miscellaneous. The line on the built-in power law is
// written whatever i_verbose says; without one its index is reported as -9.99.
void read_miscellaneous(Records& in, core::Config& cfg, core::Writer& msg) {
  in.headers(4);
  in.get("dl_cushion", cfg.dl_cushion);
  in.get("fobs_threshold", cfg.fobs_threshold);
  in.get("n_gauss", cfg.n_gauss);
  in.get("i_verbose", cfg.i_verbose);
  in.get("i_verbose_fits", cfg.i_verbose_fits);
  in.get("IsObsHeaderLine", cfg.IsObsHeaderLine);
  in.get("i_FastBC03_FLAG", cfg.i_FastBC03_FLAG);
  in.get("i_FitPowerLaw", cfg.i_FitPowerLaw);
  in.get("alpha_PowerLaw", cfg.alpha_PowerLaw);
  if (cfg.i_FitPowerLaw == 1) {
    msg.write({Lit(" @@> You are using and ~ obsolete buit-in PL component!"),
               Lit(" It is more elegant to include the PL in your base-files!")});
  }
  if (cfg.i_FitPowerLaw <= 0) cfg.alpha_PowerLaw = -9.99f;
  in.get("i_SkipExistingOutFiles", cfg.i_SkipExistingOutFiles);
}

// Records 44-61: the Markov chains.
void read_chains(Records& in, core::Config& cfg) {
  in.headers(4);
  in.get("N_chains", cfg.N_chains);
  in.get("x_pop_max", cfg.x_pop_max);
  in.get("i_RescaleEps", cfg.i_RescaleEps);
  in.get("i_UpdateAlpha", cfg.i_UpdateAlpha);
  in.get("alpha_rate", cfg.alpha_rate);
  in.get("i_MoveOneParOnly", cfg.i_MoveOneParOnly);
  in.get("i_UpdateAVYAVStep", cfg.i_UpdateAVYAVStep);
  in.get("i_PickWorstR", cfg.i_PickWorstR);
  in.get("prob_PickWorstR", cfg.prob_PickWorstR);
  in.get("i_HelpPopVectorMove2Average", cfg.i_HelpPopVectorMove2Average);
  in.get("prob_HelpPopVectorMove2Average", cfg.prob_HelpPopVectorMove2Average);
  in.get("i_HelpAVYAVMove2Average", cfg.i_HelpAVYAVMove2Average);
  in.get("prob_HelpAVYAVMove2Average", cfg.prob_HelpAVYAVMove2Average);
  in.get("NRC_AV_Default", cfg.NRC_AV_Default);
}

// Records 62-83: the first fits, then the burn-in.
void read_first_fits_and_burn_in(Records& in, core::Config& cfg) {
  in.headers(4);
  in.get("Temp_ini", cfg.Temp_ini);
  in.get("Temp_fin", cfg.Temp_fin);
  in.get("fini_eps", cfg.fini_eps);
  in.get("ffin_eps", cfg.ffin_eps);
  in.get("R_ini", cfg.R_ini);
  in.get("R_fin", cfg.R_fin);
  in.get("GR_method", cfg.GR_method);
  in.get("N_loops", cfg.N_loops);
  in.get("i_Worst2Best", cfg.i_Worst2Best);
  in.get("fN_sim", cfg.fN_sim);
  in.get("fNmax_steps", cfg.fNmax_steps);
  in.get("eff_target", cfg.eff_target);

  in.headers(4);
  in.get("R_BurnIn", cfg.R_BurnIn);
  in.get("GR_method_BurnIn", cfg.GR_method_BurnIn);
}

// Records 84-106: the reduced-base refit.
void read_reduced_base_refit(Records& in, core::Config& cfg) {
  in.headers(4);
  in.text("EXOs_PopVector_option", cfg.EXOs_PopVector_option, 3);
  in.text("EXOs_method_option", cfg.EXOs_method_option, 5);
  in.get("EX0s_Threshold", cfg.EX0s_Threshold);
  in.get("Temp_ini_EX0s", cfg.Temp_ini_EX0s);
  in.get("Temp_fin_EX0s", cfg.Temp_fin_EX0s);
  in.get("fini_eps_EX0s", cfg.fini_eps_EX0s);
  in.get("ffin_eps_EX0s", cfg.ffin_eps_EX0s);
  in.get("R_ini_EX0s", cfg.R_ini_EX0s);
  in.get("R_fin_EX0s", cfg.R_fin_EX0s);
  in.get("GR_method_EX0s", cfg.GR_method_EX0s);
  in.get("N_loops_EX0s", cfg.N_loops_EX0s);
  in.get("i_Worst2Best_EX0s", cfg.i_Worst2Best_EX0s);
  in.get("fN_sim_EX0s", cfg.fN_sim_EX0s);
  in.get("fNmax_steps_EX0s", cfg.fNmax_steps_EX0s);
  in.get("eff_target_EX0s", cfg.eff_target_EX0s);
  in.get("i_ScaleNsteps", cfg.i_ScaleNsteps);
  in.get("i_FreezeKinLargeBase", cfg.i_FreezeKinLargeBase);
  in.get("frac_FreezeKin", cfg.frac_FreezeKin);
  in.get("frac_N_base_min", cfg.frac_N_base_min);
}

// The option checks; a failed one writes its line and stops. Texts are
// compared over their whole blank-padded field.
void check_options(const core::Config& cfg, std::string_view arq_config, core::Writer& msg) {
  if (!is_one_of(cfg.EXOs_method_option, {"CUMUL", "SMALL"})) {
    msg.write({Lit(" [MAIN] OOPS! Bad EXOs_method_option "), A()}, {cfg.EXOs_method_option});
    stop("bad EXOs_method_option");
  }
  if (cfg.i_HelpPopVectorMove2Average != 0 && cfg.i_HelpPopVectorMove2Average != 1) {
    msg.free("[MAIN] Bad i_HelpPopVectorMove2Average! ", cfg.i_HelpPopVectorMove2Average);
    stop("bad i_HelpPopVectorMove2Average");
  }
  if (cfg.i_HelpAVYAVMove2Average != 0 && cfg.i_HelpAVYAVMove2Average != 1) {
    msg.free("[MAIN] Bad i_HelpAVYAVMove2Average! ", cfg.i_HelpAVYAVMove2Average);
    stop("bad i_HelpAVYAVMove2Average");
  }
  if (!is_one_of(cfg.EXOs_PopVector_option, {"AVE", "MIN"})) {
    msg.free("[MAIN] Bad EXOs_PopVector_option! ", cfg.EXOs_PopVector_option);
    stop("bad EXOs_PopVector_option");
  }
  if (cfg.i_MoveOneParOnly != 1) {
    msg.free("[MAIN] Bad i_MoveOneParOnly: ", cfg.i_MoveOneParOnly);
    stop("bad i_MoveOneParOnly");
  }
  if (!is_one_of(cfg.clip_method_option, {"NOCLIP", "NSIGMA", "RELRES", "ABSRES"})) {
    msg.free("[MAIN] Bad clip_method_option ", cfg.clip_method_option);
    stop("bad clip_method_option");
  }
  // Two values that the later stages cannot survive: the chain arrays hold
  // at most Nchains_max chains and the fits need at least one; and the
  // stick-breaking draw of a population vector repeats until a draw is at
  // most x_pop_max, which never happens for x_pop_max <= 0 (every draw is
  // positive).
  if (cfg.N_chains < 1 || cfg.N_chains > core::Nchains_max) {
    msg.free(" [MAIN] OOPS! N_chains =", cfg.N_chains, " outside 1 ...", core::Nchains_max);
    stop("N_chains outside its limits");
  }
  if (!(cfg.x_pop_max > 0)) {
    msg.free(" [MAIN] OOPS! x_pop_max =", cfg.x_pop_max,
             " must be positive: no population vector could be drawn");
    stop("x_pop_max not positive");
  }
  // The smoothing kernel's arrays hold Ngauss_max nodes, allocated at
  // start-up; GaussSmooth itself stops below 5 nodes, with its own line.
  if (cfg.n_gauss > core::Ngauss_max) {
    msg.free(" [MAIN] OOPS! n_gauss =", cfg.n_gauss, " outside 5 ...", core::Ngauss_max,
             " (record 36 of ", core::rtrim(arq_config), ")");
    stop("n_gauss above Ngauss_max");
  }
}

}  // namespace

void read_config(std::string_view arq_config, core::Config& cfg, core::Writer& msg) {
  {
    core::InFile file(arq_config, msg);
    Records in(file.reader(), msg);
    read_normalisation(in, cfg, msg);
    read_box_and_clipping(in, cfg);
    read_miscellaneous(in, cfg, msg);
    read_chains(in, cfg);
    read_first_fits_and_burn_in(in, cfg);
    read_reduced_base_refit(in, cfg);
  }  // the file is closed here: records after the 106th are never read

  if (cfg.i_verbose > 0) {
    msg.empty();
    msg.write({Lit("**> Welcome to KORVANDEL (v04) & "), Lit("good luck with this run!")});
    msg.empty();
    msg.write({Lit("**> Read config file: "), A()}, {core::name_field(arq_config)});
  }
  check_options(cfg, arq_config, msg);
}

void apply_config(const core::Config& cfg, core::State& st) {
  st.n_gauss = cfg.n_gauss;
  st.calcmass.i_FitPowerLaw = cfg.i_FitPowerLaw;

  // Records 50 to 56: the chains engine's settings.
  core::ScubiTechnicalParameters& sc = st.scubi;
  sc.i_RescaleEps = cfg.i_RescaleEps;
  sc.i_UpdateAlpha = cfg.i_UpdateAlpha;
  sc.alpha_rate = cfg.alpha_rate;
  sc.i_MoveOneParOnly = cfg.i_MoveOneParOnly;
  sc.i_UpdateAVYAVStep = cfg.i_UpdateAVYAVStep;
  sc.i_PickWorstR = cfg.i_PickWorstR;
  sc.prob_PickWorstR = cfg.prob_PickWorstR;
  sc.alpha = 1.0f;
  // The step of a parameter that converges much worse than the others
  // (i_RescaleEps = 1) is doubled, as long as it stays below a fifth of the
  // parameter's range. A factor of 0 would freeze the parameter for the rest
  // of the engine call, so that its convergence test could never pass.
  sc.f_RescaleEps = kRescaleEpsFactor;

  // The AV series of the fast chi2 starts at its default length.
  st.rc_av_stuff.NRC_AV_Default = cfg.NRC_AV_Default;
  st.rc_av_stuff.NRC_AV = cfg.NRC_AV_Default;
}

}  // namespace korvandel::input
