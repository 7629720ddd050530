#include "run/fit_schedule.hpp"

#include <cmath>
#include <string>

#include "core/timing.hpp"
#include "extinction/red_term.hpp"
#include "input/prepare.hpp"
#include "model/gauss_smooth.hpp"
#include "model/line_search.hpp"
#include "model/synth.hpp"
#include "optimizer/fit_loop.hpp"
#include "optimizer/reduced_base.hpp"
#include "output/results_file.hpp"
#include "run/sampling.hpp"
#include "run/setup.hpp"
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

constexpr float kRV = 3.1f;  // R_V of the reddening term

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

// Nearest integer, halves away from zero.
int nearest(double v) { return static_cast<int>(std::lround(v)); }

// The settings of the run's fits: its chains, its effective points, its
// kinematics box and whether the kinematics are held.
optimizer::FitSettings fit_settings(const Run& r) {
  const core::Config& c = r.cfg;
  optimizer::FitSettings s;
  s.N_par = r.N_par;
  s.N_chains = c.N_chains;
  s.Nl_eff = r.Nl_eff;
  s.IsKinFixed = r.IsKinFixed;
  s.v0_low = c.v0_low;
  s.v0_upp = c.v0_upp;
  s.vd_low = c.vd_low;
  s.vd_upp = c.vd_upp;
  s.i_verbose_fits = c.i_verbose_fits;
  s.i_PrintAgeMass = c.i_verbose_fits;
  return s;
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
    float av = 0;
    model::golden(ax, bx, cx, chi2_of_av, 0.001f, av);
    if (av < c.AV_low) av = c.AV_low;
    if (av > c.AV_upp) av = c.AV_upp;
    r.SSP_AV(j) = av;
    r.SSP_chi2(j) = model::f_ssp_chi2_av(st, av);  // also sets x_ssp for this extinction
    const float x_ssp = st.ssp_chi2_stuff.x_ssp;
    r.SSP_x(j) = x_ssp;
    // The best single-component model, point by point: the power in double
    // rounded to single, then the single-precision products in this order.
    for (int i = 1; i <= N; ++i) {
      const float p = static_cast<float>(
          std::pow(10.0, static_cast<double>(av) * static_cast<double>(st.red_factor(i))));
      f_ssp[i - 1] = p * x_ssp * f_ssp[i - 1];
    }
    r.SSP_adev(j) = spectral::f_adev(st.obs, f_ssp);
  }
}

}  // namespace

int reduced_base_minimum(int N_base, float frac_N_base_min) {
  const int n = nearest(static_cast<double>(static_cast<float>(N_base) * frac_N_base_min));
  return n <= 2 ? 3 : n;
}

void fit_schedule(State& st, optimizer::Random& rng, const GridHeader& h, Writer& msg,
                  Progress& progress) {
  Run& r = st.run;
  core::Config& c = r.cfg;
  const bool verbose = c.i_verbose > 0;

  // 1. The reddening term on the fitting grid.
  extinction::Calc_red_term(r.rec.red_law_option, c.l_norm, kRV, r.NOl_obs, st.work.ol_obs.data(),
                            st.red_factor.data(), st.calcmass.q_norm, st.scratch.l_fromfile,
                            st.scratch.q_fromfile, msg);
  // 2. The observed spectrum and the base into the shared records.
  input::fill_obs_and_base(st);
  const int N = st.obs.Nl_obs;

  // 3. Kinematics: fitted, or fixed at the run record's values ("FXK"), in
  // which case the base is smoothed once and for all.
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

  // 4. Start values outside their box only warn.
  if (c.v0_low > r.v0 || r.v0 > c.v0_upp || c.vd_low > r.vd || r.vd > c.vd_upp) {
    msg.free(" [MAIN] Your initial v0/vd values exceed the",
             "_low -> _upp  values in the config file!! ");
    msg.free("        I hope you know what you are doing!");
  }

  // 5. The parameter box, the starting chains and the engine's settings.
  int N_sim = 0, Nmax_steps = 0;
  setup_parameters(st, rng, N_sim, Nmax_steps, msg);
  r.Nglobal_steps = 0;
  r.Nl_eff = r.NOl_eff;

  // 6. FF, the first fits.
  if (verbose) {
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
            {c.N_loops, c.Temp_ini, c.Temp_fin, c.fini_eps, c.ffin_eps, c.R_ini, c.R_fin,
             c.GR_method, N_sim, Nmax_steps, c.eff_target, c.i_Worst2Best},
            r.times.FF, msg);

  // 7. Clipping against the best model, and RF when points were clipped.
  progress.stage("clipping");
  float* AV_j = st.scratch.AV_j.data();
  extinction::update_av_array(st.yav_stuff, st.base.N_base, r.AV, r.YAV, AV_j);
  model::kcalc_fsyn(st, N, r.x.data(), AV_j, r.v0, r.vd, st.work.f_syn.data(), msg);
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
  } else {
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
    run_stage(st, rng,
              {1, c.Temp_fin, c.Temp_fin, c.ffin_eps, c.ffin_eps, c.R_fin, c.R_fin, c.GR_method,
               N_sim, Nmax_steps, c.eff_target, c.i_Worst2Best},
              r.times.RF, msg);
  }

  // 8. Burn-in test: the last fit ended at Temp_fin with threshold R_fin.
  if (c.Temp_fin <= 1.0f && c.GR_method == 1 && c.R_fin <= c.R_BurnIn) {
    r.IsBurnInOver = 1;
    if (verbose) {
      msg.write({Lit("* No T = 1 & Hard-GR-test refit needed."), Lit(" Burn-in is already over!")});
    }
  } else {
    if (verbose) {
      msg.text(kStars);
      msg.text("* STARTING FINAL BURN-IN LOOP...");
      stage_lines(msg, 1, c.Temp_fin, c.Temp_fin, c.R_BurnIn, c.R_BurnIn, c.GR_method_BurnIn);
      msg.text(kStars);
    }
    progress.stage("burn-in");
    r.IsBurnInOver =
        run_stage(st, rng,
                  {1, c.Temp_fin, c.Temp_fin, c.ffin_eps, c.ffin_eps, c.R_BurnIn, c.R_BurnIn,
                   c.GR_method_BurnIn, N_sim, Nmax_steps, c.eff_target, c.i_Worst2Best},
                  r.times.BI, msg);
  }

  // 9. "PDF" mode: the posterior sampling ends the run.
  if (h.run_mode == "PDF") {
    progress.stage("freeze-in and sampling");
    pdf_sampling(st, rng, N_sim, msg);
    return;
  }

  // 10. EX0, the refit on a reduced base, on copies of the chains so that the
  // full-base chains stay intact for the results.
  const int N_base = st.base.N_base;
  r.NEX0s_base = N_base;
  for (int k = 1; k <= r.N_par; ++k) {
    r.ex0s_chains.Gpar_min(k) = r.chains.Gpar_min(k);
    r.ex0s_chains.Gpar_ave(k) = r.chains.Gpar_ave(k);
  }
  r.ex0s_chains.GE_min = r.chains.GE_min;
  r.v0_before_EX0s = r.v0;
  r.vd_before_EX0s = r.vd;
  float v0_ex0 = r.v0, vd_ex0 = r.vd;
  if (c.N_loops_EX0s > 0) {
    for (int ch = 1; ch <= c.N_chains; ++ch) {
      for (int k = 1; k <= r.N_par; ++k)
        st.run.ex0s_chains.chainpar(k, ch) = st.run.chains.chainpar(k, ch);
    }
    const bool ave = c.EXOs_PopVector_option == "AVE";
    for (int j = 1; j <= N_base; ++j)
      r.x_prev(j) = ave ? r.chains.Gpar_ave(j) : r.chains.Gpar_min(j);
    const float n_par = static_cast<float>(r.N_par);
    int N_sim_EX0s = static_cast<int>(n_par * c.fN_sim_EX0s);          // fraction dropped
    int Nmax_steps_EX0s = static_cast<int>(n_par * c.fNmax_steps_EX0s);  // fraction dropped
    if (verbose) {
      msg.text(kStars);
      msg.text("* STARTING EX0s FITS ...");
      msg.write({Lit("* EX0_method     =   "), A(5)}, {c.EXOs_method_option});
      msg.write({Lit("* EX0s_Threshold = "), F(7, 3)}, {c.EX0s_Threshold});
      msg.write({Lit("* EXOs_PopVector =     "), A(3)}, {c.EXOs_PopVector_option});
      stage_lines(msg, c.N_loops_EX0s, c.Temp_ini_EX0s, c.Temp_fin_EX0s, c.R_ini_EX0s, c.R_fin_EX0s,
                  c.GR_method_EX0s);
      msg.text(kStars);
    }
    const int N_base_min = reduced_base_minimum(N_base, c.frac_N_base_min);
    const optimizer::Schedule schedule{c.N_loops_EX0s,  c.Temp_ini_EX0s,   c.Temp_fin_EX0s,
                                       c.fini_eps_EX0s, c.ffin_eps_EX0s,   c.R_ini_EX0s,
                                       c.R_fin_EX0s,    c.GR_method_EX0s,  N_sim_EX0s,
                                       Nmax_steps_EX0s, c.eff_target_EX0s, c.i_Worst2Best_EX0s};
    const optimizer::ReducedBase reduced{
        r.x_prev.data(), c.EXOs_method_option,   c.EX0s_Threshold, N_base_min,
        c.i_ScaleNsteps, c.i_FreezeKinLargeBase, c.frac_FreezeKin};
    progress.stage("reduced base");
    r.times.EX0.start = time_mark();
    const optimizer::ReducedFitOutcome o =
        optimizer::EX0s_Fit_Scubi(st, rng, r.idum, schedule, fit_settings(r), reduced,
                                  r.ex0s_chains, {r.x.data(), r.AV, r.YAV, v0_ex0, vd_ex0}, msg);
    r.IsKinFixed = o.IsKinFixed;
    r.v0 = v0_ex0;
    r.vd = vd_ex0;
    r.NEX0s_base = o.N_base_Relevant;
    r.times.EX0.end = time_mark();
    r.Nglobal_steps += o.fit.Nglobal_steps;
  }

  // 11. Single-component fits of every component of the full base.
  progress.stage("single components");
  single_component_fits(st, msg);

  // 12. The end mark of the run.
  r.times.end = time_mark();

  // The results file, rewritten from its start, and the summary.
  progress.stage("results");
  const output::Results res = output::compute_results(st, msg);
  core::OutFile file(core::join_dir(h.out_dir, r.rec.arq_out), msg);
  output::write_results(st, res, h, file.writer());
  if (verbose) output::write_results_summary(st, res, msg);
  file.close();
}

}  // namespace korvandel::run
