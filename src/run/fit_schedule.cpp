#include "run/fit_schedule.hpp"

#include <string>

#include "core/rounding.hpp"
#include "core/timing.hpp"
#include "extinction/law_file_check.hpp"
#include "extinction/red_term.hpp"
#include "input/prepare.hpp"
#include "model/gauss_smooth.hpp"
#include "model/line_search.hpp"
#include "model/synth.hpp"
#include "optimizer/fit_loop.hpp"
#include "optimizer/reduced_base.hpp"
#include "output/results_file.hpp"
#include "run/fit_verdict.hpp"
#include "run/sampling.hpp"
#include "run/setup.hpp"
#include "run/step_counts.hpp"
#include "spectral/clip.hpp"
#include "spectral/stats.hpp"

namespace korvandel::run {

using core::A;
using core::E;
using core::F;
using core::GridHeader;
using core::I;
using core::Layout;
using core::Lit;
using core::Run;
using core::StageMarks;
using core::State;
using core::Writer;
using core::time_mark;

namespace {

// R_V = A_V / E(B-V) of the diffuse interstellar medium of the Galaxy, the
// value for which the law of Cardelli, Clayton & Mathis (1989, ApJ 345, 245)
// is usually quoted; of the built-in laws only theirs takes it.
constexpr float kR_V_Galactic = 3.1f;

const std::string kStars(80, '*');

// The three lines shared by the banners of the re-fit, the burn-in and the
// reduced-base refit.
void stage_lines(Writer& msg, int n_loops, float t_ini, float t_fin, float r_ini, float r_fin,
                 int gr_method) {
  msg.write({Lit("* N_loops = "), I(3)}, {n_loops});
  msg.write({Lit("* Temp    = "), E(8, 2), Lit(" ==> "), E(8, 2)}, {t_ini, t_fin});
  msg.write({Lit("* GR-R    = "), E(8, 2), Lit(" ==> "), E(8, 2), Lit("  Method = "), I(2),
             Lit("  (0/1=Soft/Hard)")},
            {r_ini, r_fin, gr_method});
}

// The step counts of the full-base fits (setup_parameters).
struct StepCounts {
  int N_sim = 0, Nmax_steps = 0;
};

// One loop at the final temperature and step divisor with the threshold R
// and the convergence test GR_method: the re-fit after clipping and the
// burn-in.
optimizer::Schedule final_loop(const core::Config& c, const StepCounts& n, float R, int GR_method) {
  return {.N_loops = 1,
          .Temp_ini = c.Temp_fin,
          .Temp_fin = c.Temp_fin,
          .fini_eps = c.ffin_eps,
          .ffin_eps = c.ffin_eps,
          .R_ini = R,
          .R_fin = R,
          .GR_method = GR_method,
          .N_sim = n.N_sim,
          .Nmax_steps = n.Nmax_steps,
          .eff_target = c.eff_target,
          .i_Worst2Best = c.i_Worst2Best};
}

// One fit stage of the full base, between its time marks; returns the
// engine's verdict of its last loop.
int run_stage(State& st, optimizer::Random& rng, const optimizer::Schedule& s, StageMarks& marks,
              Writer& msg) {
  Run& r = st.run;
  marks.start = time_mark();
  const optimizer::FitOutcome o = optimizer::Fit_Scubidu(
      st, rng, r.idum, s, fit_settings(r), r.chains, {r.x.data(), r.AV, r.YAV, r.v0, r.vd}, msg);
  marks.end = time_mark();
  r.Nglobal_steps += o.Nglobal_steps;
  return o.IsBurnInOver;
}

// The reddening term on the fitting grid, the observed spectrum and the base
// into the shared records, and the kinematics: fitted, or held at the run
// record's values ("FXK"), in which case the base is smoothed once and for
// all. Start values outside their box only warn.
void prepare_fits(State& st, const GridHeader& h, Writer& msg) {
  Run& r = st.run;
  const core::Config& c = r.cfg;
  const bool verbose = c.i_verbose > 0;
  int N_file = 0;
  extinction::Calc_red_term(r.rec.red_law_option, c.l_norm, kR_V_Galactic, r.NOl_obs,
                            st.work.ol_obs.data(), st.red_factor.data(), st.calcmass.q_norm,
                            st.scratch.l_fromfile, st.scratch.q_fromfile, msg, &N_file);
  // A law file must hold an extinction curve over the fitting range.
  if (extinction::built_in_law(r.rec.red_law_option) == 0) {
    extinction::refuse_unusable_law_file(r.rec.red_law_option, c.l_norm, h.l_ini, h.l_fin,
                                         r.NOl_obs, st.work.ol_obs.data(), N_file,
                                         st.scratch.l_fromfile.data(),
                                         st.scratch.q_fromfile.data(), msg);
  }
  input::fill_obs_and_base(st);
  const int N = st.obs.Nl_obs;

  r.v0 = r.rec.v0_ini;
  r.vd = r.rec.vd_ini;
  st.fxk_fits = 0;
  r.IsKinFixed = 0;
  if (h.run_mode == "FXK") {
    r.IsKinFixed = 1;
    st.fxk_fits = 1;
    if (verbose) {
      msg.write({Lit("[MAIN] FXK-fit: Smoothing base to"), Lit(" v0 = "), F(9, 3), Lit("  & vd = "),
                 F(9, 3), Lit(" km/s... once and for all!")},
                {r.v0, r.vd});
    }
    for (int j = 1; j <= st.base.N_base; ++j) {
      float* smoothed = st.obase.of_base.row(j);
      model::GaussSmooth(N, st.obs.l_obs.data(), st.base.f_base.row(j), r.v0, r.vd, st.n_gauss, N,
                         st.obs.l_obs.data(), smoothed, st.scratch.gauss, msg);
      float* comp = st.base.f_base.row(j);
      for (int i = 0; i < N; ++i) comp[i] = smoothed[i];
    }
    if (verbose) msg.text("[MAIN] FXK-fit: ... done!");
  }

  if (c.v0_low > r.v0 || r.v0 > c.v0_upp || c.vd_low > r.vd || r.vd > c.vd_upp) {
    msg.free(" [MAIN] Your initial v0/vd values exceed the",
             "_low -> _upp  values in the config file!! ");
    msg.free("        I hope you know what you are doing!");
  }
}

// FF, the first fits: the configuration's whole annealing schedule from the
// starting chains.
void first_fits(State& st, optimizer::Random& rng, const StepCounts& n, Writer& msg,
                Progress& progress) {
  Run& r = st.run;
  const core::Config& c = r.cfg;
  if (c.i_verbose > 0) {
    msg.text(kStars);
    msg.text("* STARTING FIRST FITS ...");
    msg.write({Lit("* N_loops  = "), I(3)}, {c.N_loops});
    msg.write({Lit("* N_chains = "), I(3)}, {c.N_chains});
    msg.write({Lit("* Temp     = "), E(8, 2), Lit(" ==> "), E(8, 2)}, {c.Temp_ini, c.Temp_fin});
    msg.write({Lit("* GR-R     = "), E(8, 2), Lit(" ==> "), E(8, 2), Lit("  Method = "), I(2),
               Lit("  (0/1=Soft/Hard)")},
              {c.R_ini, c.R_fin, c.GR_method});
    msg.text(kStars);
  }
  progress.stage("first fits");
  run_stage(st, rng,
            {.N_loops = c.N_loops,
             .Temp_ini = c.Temp_ini,
             .Temp_fin = c.Temp_fin,
             .fini_eps = c.fini_eps,
             .ffin_eps = c.ffin_eps,
             .R_ini = c.R_ini,
             .R_fin = c.R_fin,
             .GR_method = c.GR_method,
             .N_sim = n.N_sim,
             .Nmax_steps = n.Nmax_steps,
             .eff_target = c.eff_target,
             .i_Worst2Best = c.i_Worst2Best},
            r.times.FF, msg);
}

// Clipping against the best model, and RF, one more loop at the final
// temperature, when points were clipped.
void clip_and_refit(State& st, optimizer::Random& rng, const StepCounts& n, Writer& msg,
                    Progress& progress) {
  Run& r = st.run;
  core::Config& c = r.cfg;
  const bool verbose = c.i_verbose > 0;
  progress.stage("clipping");
  float* AV_j = st.scratch.AV_j.data();
  extinction::update_av_array(st.yav_stuff, st.base.N_base, r.AV, r.YAV, AV_j);
  model::kcalc_fsyn(st, st.obs.Nl_obs, r.x.data(), AV_j, r.v0, r.vd, st.work.f_syn.data(), msg);
  r.Ntot_cliped = 0;
  r.i_CLIP_BUG_FLAG = 0;
  r.Nl_eff = r.NOl_eff;
  spectral::Clip_Spectrum(st, c.clip_method_option, st.work.f_syn.data(), c.sig_clip_threshold,
                          st.work.f_mask.data(), r.NOl_eff, r.Nl_eff, r.Ntot_cliped,
                          r.i_CLIP_BUG_FLAG, msg);
  const Layout cliped = {I(5), Lit(" points with > "), F(3, 1),
                         Lit(" sigma residuals with method = "), A()};
  if (r.Ntot_cliped <= 0) {
    if (verbose) {
      Layout line = {Lit("* CLIP>  Cliped ")};
      line.insert(line.end(), cliped.begin(), cliped.end());
      line.push_back(Lit(".  No re-fitting needed!"));
      msg.write(line, {r.Ntot_cliped, c.sig_clip_threshold, c.clip_method_option});
    }
    return;
  }
  if (verbose) {
    msg.text(kStars);
    msg.text("* STARTING RE-FIT AFTER CLIPING ...");
    Layout line = {Lit("* Cliped ")};
    line.insert(line.end(), cliped.begin(), cliped.end());
    msg.write(line, {r.Ntot_cliped, c.sig_clip_threshold, c.clip_method_option});
    stage_lines(msg, 1, c.Temp_fin, c.Temp_fin, c.R_fin, c.R_fin, c.GR_method);
    msg.text(kStars);
  }
  progress.stage("re-fit after clipping");
  run_stage(st, rng, final_loop(c, n, c.R_fin, c.GR_method), r.times.RF, msg);
}

// BI, the final burn-in loop, unless the last fit already ended at T <= 1
// with the hard convergence test and a threshold no looser than the
// burn-in's.
void burn_in(State& st, optimizer::Random& rng, const StepCounts& n, Writer& msg,
             Progress& progress) {
  Run& r = st.run;
  const core::Config& c = r.cfg;
  const bool verbose = c.i_verbose > 0;
  if (c.Temp_fin <= 1.0f && c.GR_method == 1 && c.R_fin <= c.R_BurnIn) {
    r.IsBurnInOver = 1;
    if (verbose) {
      msg.write({Lit("* No T = 1 & Hard-GR-test refit needed."), Lit(" Burn-in is already over!")});
    }
    return;
  }
  if (verbose) {
    msg.text(kStars);
    msg.text("* STARTING FINAL BURN-IN LOOP...");
    stage_lines(msg, 1, c.Temp_fin, c.Temp_fin, c.R_BurnIn, c.R_BurnIn, c.GR_method_BurnIn);
    msg.text(kStars);
  }
  progress.stage("burn-in");
  r.IsBurnInOver =
      run_stage(st, rng, final_loop(c, n, c.R_BurnIn, c.GR_method_BurnIn), r.times.BI, msg);
}

// EX0, the refit on a reduced base, on copies of the chains so that the
// full-base chains stay intact for the results. Without it the copies hold
// the full-base fit's best and mean vectors.
void reduced_base_refit(State& st, optimizer::Random& rng, Writer& msg, Progress& progress) {
  Run& r = st.run;
  const core::Config& c = r.cfg;
  const int N_base = st.base.N_base;
  r.NEX0s_base = N_base;
  for (int k = 1; k <= r.N_par; ++k) {
    r.ex0s_chains.Gpar_min(k) = r.chains.Gpar_min(k);
    r.ex0s_chains.Gpar_ave(k) = r.chains.Gpar_ave(k);
  }
  r.ex0s_chains.GE_min = r.chains.GE_min;
  r.v0_before_EX0s = r.v0;
  r.vd_before_EX0s = r.vd;
  if (c.N_loops_EX0s <= 0) return;

  float v0_ex0 = r.v0, vd_ex0 = r.vd;
  for (int ch = 1; ch <= c.N_chains; ++ch) {
    for (int k = 1; k <= r.N_par; ++k) r.ex0s_chains.chainpar(k, ch) = r.chains.chainpar(k, ch);
  }
  const bool ave = c.EXOs_PopVector_option == "AVE";
  for (int j = 1; j <= N_base; ++j) {
    r.x_prev(j) = ave ? r.chains.Gpar_ave(j) : r.chains.Gpar_min(j);
  }
  const int N_sim = step_count(r.N_par, c.fN_sim_EX0s);
  const int Nmax_steps = step_count(r.N_par, c.fNmax_steps_EX0s);
  if (c.i_verbose > 0) {
    msg.text(kStars);
    msg.text("* STARTING EX0s FITS ...");
    msg.write({Lit("* EX0_method     =   "), A(5)}, {c.EXOs_method_option});
    msg.write({Lit("* EX0s_Threshold = "), F(7, 3)}, {c.EX0s_Threshold});
    msg.write({Lit("* EXOs_PopVector =     "), A(3)}, {c.EXOs_PopVector_option});
    stage_lines(msg, c.N_loops_EX0s, c.Temp_ini_EX0s, c.Temp_fin_EX0s, c.R_ini_EX0s, c.R_fin_EX0s,
                c.GR_method_EX0s);
    msg.text(kStars);
  }
  const optimizer::Schedule schedule{.N_loops = c.N_loops_EX0s,
                                     .Temp_ini = c.Temp_ini_EX0s,
                                     .Temp_fin = c.Temp_fin_EX0s,
                                     .fini_eps = c.fini_eps_EX0s,
                                     .ffin_eps = c.ffin_eps_EX0s,
                                     .R_ini = c.R_ini_EX0s,
                                     .R_fin = c.R_fin_EX0s,
                                     .GR_method = c.GR_method_EX0s,
                                     .N_sim = N_sim,
                                     .Nmax_steps = Nmax_steps,
                                     .eff_target = c.eff_target_EX0s,
                                     .i_Worst2Best = c.i_Worst2Best_EX0s};
  const optimizer::ReducedBase reduced{
      .x_prev = r.x_prev.data(),
      .EX0_method = c.EXOs_method_option,
      .EX0s_Threshold = c.EX0s_Threshold,
      .N_base_min = reduced_base_minimum(N_base, c.frac_N_base_min),
      .i_ScaleNsteps = c.i_ScaleNsteps,
      .i_FreezeKinLargeBase = c.i_FreezeKinLargeBase,
      .frac_FreezeKin = c.frac_FreezeKin};
  progress.stage("reduced base");
  r.times.EX0.start = time_mark();
  const optimizer::ReducedFitOutcome o =
      optimizer::EX0s_Fit_Scubi(st, rng, r.idum, schedule, fit_settings(r), reduced, r.ex0s_chains,
                                {r.x.data(), r.AV, r.YAV, v0_ex0, vd_ex0}, msg);
  r.IsKinFixed = o.IsKinFixed;
  r.v0 = v0_ex0;
  r.vd = vd_ex0;
  r.NEX0s_base = o.N_base_Relevant;
  r.times.EX0.end = time_mark();
  r.Nglobal_steps += o.fit.Nglobal_steps;
}

// The single-component fits: each component of the full base, smoothed to
// the final kinematics, fitted alone with its own extinction and scale.
void single_component_fits(State& st, Writer& msg) {
  Run& r = st.run;
  const core::Config& c = r.cfg;
  const int N = st.obs.Nl_obs;
  float* f_ssp = st.ssp_chi2_stuff.f_ssp.data();
  const model::Objective chi2_of_av = [&st](float av) { return model::f_ssp_chi2_av(st, av); };
  for (int j = 1; j <= st.base.N_base; ++j) {
    const float* comp = st.base.f_base.row(j);
    if (st.fxk_fits == 1) {
      for (int i = 0; i < N; ++i) f_ssp[i] = comp[i];  // smoothed once already
    } else {
      model::GaussSmooth(N, st.obs.l_obs.data(), comp, r.v0, r.vd, st.n_gauss, N,
                         st.obs.l_obs.data(), f_ssp, st.scratch.gauss, msg);
    }
    float ax = c.AV_low, bx = c.AV_upp, cx = 0, fa = 0, fb = 0, fc = 0;
    model::mnbrak(ax, bx, cx, fa, fb, fc, chi2_of_av);
    float av = 0, chi2_av = 0;
    model::golden(ax, bx, cx, chi2_of_av, 0.001f, av, chi2_av);
    if (av < c.AV_low) av = c.AV_low;
    if (av > c.AV_upp) av = c.AV_upp;
    r.SSP_AV(j) = av;
    r.SSP_chi2(j) = model::f_ssp_chi2_av(st, av);  // also sets x_ssp for this extinction
    const float x_ssp = st.ssp_chi2_stuff.x_ssp;
    r.SSP_x(j) = x_ssp;
    // The best single-component model, point by point: the reddening power,
    // then the single-precision products in this order.
    for (int i = 1; i <= N; ++i) {
      f_ssp[i - 1] = extinction::reddening_power(av, st.red_factor(i)) * x_ssp * f_ssp[i - 1];
    }
    r.SSP_adev(j) = spectral::f_adev(st.obs, f_ssp);
  }
}

// The line on standard error for a run whose fit cannot be used: why, and
// what its output file says of it.
void say_unusable(const State& st, const std::string& why, const std::string& output,
                  Writer& msg) {
  msg.diagnostics().text("[MAIN] ATT: The fit of " + std::string(core::rtrim(st.run.rec.arq_obs)) +
                         " is not usable: " + why + "; " + output);
}

// The results file, put in place whole, then the summary: a summary on
// standard output means that its results file is complete. A fit that
// cannot be used says so with its burn-in flag, and on standard error.
void write_results_file(State& st, const GridHeader& h, Writer& msg, Progress& progress) {
  progress.stage("results");
  const output::Results res = output::compute_results(st, msg);
  const std::string out = core::join_dir(h.out_dir, st.run.rec.arq_out);
  const std::string why = why_fit_unusable(st, h, res);
  if (!why.empty()) {
    st.run.IsBurnInOver = kUnusableFitFlag;
    say_unusable(st, why,
                 "its results file " + std::string(core::rtrim(out)) + " has the burn-in flag " +
                     std::to_string(kUnusableFitFlag),
                 msg);
  }
  core::OutFile file(out, msg);
  output::write_results(st, res, h, file.writer());
  file.close();
  if (st.run.cfg.i_verbose > 0) output::write_results_summary(st, res, msg);
}

}  // namespace

int reduced_base_minimum(int N_base, float frac_N_base_min) {
  const int n = core::nearest_int(static_cast<float>(N_base) * frac_N_base_min);
  return n <= 2 ? 3 : n;
}

void fit_schedule(State& st, optimizer::Random& rng, const GridHeader& h, Writer& msg,
                  Progress& progress) {
  Run& r = st.run;
  // Settings whose step counts the fits could not hold are refused before
  // any fit (N_par is known once the base is prepared).
  check_step_counts(r.cfg, st.base.N_base + 3, h.run_mode, r.rec.arq_config, msg);
  prepare_fits(st, h, msg);

  // The parameter box, the starting chains and the engine's settings.
  StepCounts n;
  setup_parameters(st, rng, n.N_sim, n.Nmax_steps, msg);
  r.Nglobal_steps = 0;
  r.Nl_eff = r.NOl_eff;

  first_fits(st, rng, n, msg, progress);
  clip_and_refit(st, rng, n, msg, progress);
  burn_in(st, rng, n, msg, progress);

  // "PDF" mode: the posterior sampling ends the run.
  if (h.run_mode == "PDF") {
    progress.stage("freeze-in and sampling");
    pdf_sampling(st, rng, n.N_sim, msg);
    // The chain-sample file has no flag: standard error alone says that
    // the chains sampled a fit that cannot be used.
    const std::string why = why_outcome_unusable(st, h);
    if (!why.empty()) {
      say_unusable(st, why,
                   "its chain-sample file " + std::string(core::rtrim(r.rec.arq_out)) +
                       " has no flag to say so",
                   msg);
    }
    return;
  }

  reduced_base_refit(st, rng, msg, progress);
  progress.stage("single components");
  single_component_fits(st, msg);
  r.times.end = time_mark();  // the end mark of the run
  write_results_file(st, h, msg, progress);
}

}  // namespace korvandel::run
