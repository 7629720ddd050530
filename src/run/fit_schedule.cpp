#include "run/fit_schedule.hpp"

#include <cmath>
#include <string>

#include "extinction/red_term.hpp"
#include "input/prepare.hpp"
#include "model/gauss_smooth.hpp"
#include "model/line_search.hpp"
#include "model/synth.hpp"
#include "optimizer/reduced_base.hpp"
#include "optimizer/fit_loop.hpp"
#include "output/chain_samples.hpp"
#include "output/results_file.hpp"
#include "run/setup.hpp"
#include "core/timing.hpp"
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

// One fit stage of the full base, between its time marks.
struct Stage {
  int N_loops;
  float Temp_ini, Temp_fin, fini_eps, ffin_eps, R_ini, R_fin;
  int i_Worst2Best;
};

void run_stage(State& st, optimizer::Random& rng, const Stage& s, int N_sim, int Nmax_steps,
               int i_PrintAgeMass, StageMarks& marks, int& IsBurnInOver, Writer& msg) {
  Run& r = st.run;
  const core::Config& c = r.cfg;
  int steps = 0;
  float eff = 0;
  marks.start = time_mark();
  optimizer::Fit_Scubidu(st, rng, c.i_verbose_fits, r.idum, s.N_loops, c.v0_low, c.v0_upp, c.vd_low,
                         c.vd_upp, r.x.data(), r.AV, r.YAV, r.v0, r.vd, steps, eff, r.Nl_eff,
                         i_PrintAgeMass, r.N_par, st.run.chains.chainpar, c.N_chains, s.Temp_ini,
                         s.Temp_fin, s.fini_eps, s.ffin_eps, s.R_ini, s.R_fin, N_sim, Nmax_steps,
                         s.i_Worst2Best, r.chains.Gpar_min.data(), r.chains.GE_min,
                         r.chains.Gpar_ave.data(), st.run.chains.cpar_min, r.chains.CEne_min.data(),
                         r.IsKinFixed, IsBurnInOver, msg);
  marks.end = time_mark();
  r.Nglobal_steps += steps;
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
              {c.R_ini, c.R_fin, st.scubi.GR_method});
    msg.text(kStars);
  }
  int verdict = 0;
  progress.stage("first fits");
  run_stage(st, rng,
            {c.N_loops, c.Temp_ini, c.Temp_fin, c.fini_eps, c.ffin_eps, c.R_ini, c.R_fin,
             c.i_Worst2Best},
            N_sim, Nmax_steps, c.i_verbose_fits, r.times.FF, verdict, msg);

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
    st.scubi.GR_method = c.GR_method;
    if (verbose) {
      msg.text(kStars);
      msg.text("* STARTING RE-FIT AFTER CLIPING ...");
      Layout line = {Lit("* Cliped ")};
      line.insert(line.end(), cliped.begin(), cliped.end());
      msg.write(line, {r.Ntot_cliped, c.sig_clip_threshold, c.clip_method_option});
      stage_lines(msg, 1, c.Temp_fin, c.Temp_fin, c.R_fin, c.R_fin, st.scubi.GR_method);
      msg.text(kStars);
    }
    progress.stage("re-fit after clipping");
    run_stage(st, rng,
              {1, c.Temp_fin, c.Temp_fin, c.ffin_eps, c.ffin_eps, c.R_fin, c.R_fin,
               c.i_Worst2Best},
              N_sim, Nmax_steps, c.i_verbose_fits, r.times.RF, verdict, msg);
  }

  // 8. Burn-in test: the last fit ended at Temp_fin with threshold R_fin.
  if (c.Temp_fin <= 1.0f && st.scubi.GR_method == 1 && c.R_fin <= c.R_BurnIn) {
    r.IsBurnInOver = 1;
    if (verbose) {
      msg.write({Lit("* No T = 1 & Hard-GR-test refit needed."), Lit(" Burn-in is already over!")});
    }
  } else {
    st.scubi.GR_method = c.GR_method_BurnIn;
    if (verbose) {
      msg.text(kStars);
      msg.text("* STARTING FINAL BURN-IN LOOP...");
      stage_lines(msg, 1, c.Temp_fin, c.Temp_fin, c.R_BurnIn, c.R_BurnIn, st.scubi.GR_method);
      msg.text(kStars);
    }
    progress.stage("burn-in");
    run_stage(st, rng,
              {1, c.Temp_fin, c.Temp_fin, c.ffin_eps, c.ffin_eps, c.R_BurnIn, c.R_BurnIn,
               c.i_Worst2Best},
              N_sim, Nmax_steps, c.i_verbose_fits, r.times.BI, r.IsBurnInOver, msg);
  }

  // 9. "PDF" mode: the posterior sampling ends the run.
  if (h.run_mode == "PDF") {
    progress.stage("freeze-in and sampling");
    output::pdf_sampling(st, rng, N_sim, msg);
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
    st.scubi.eff_target = c.eff_target_EX0s;
    st.scubi.GR_method = c.GR_method_EX0s;
    const float n_par = static_cast<float>(r.N_par);
    int N_sim_EX0s = static_cast<int>(n_par * c.fN_sim_EX0s);          // fraction dropped
    int Nmax_steps_EX0s = static_cast<int>(n_par * c.fNmax_steps_EX0s);  // fraction dropped
    if (verbose) {
      msg.text(kStars);
      msg.text("* STARTING EX0s FITS ...");
      msg.write({Lit("* EX0_method     =   "), A(5)}, {c.EXOs_method_option});
      msg.write({Lit("* EX0s_Threshold = "), F(7, 3)}, {c.EX0s_Threshold});
      msg.write({Lit("* EXOs_PopVector =     "), A(3)}, {c.EXOs_PopVector_option});
      stage_lines(msg, c.N_loops_EX0s, c.Temp_ini_EX0s, c.Temp_fin_EX0s, c.R_ini_EX0s,
                  c.R_fin_EX0s, st.scubi.GR_method);
      msg.text(kStars);
    }
    const int N_base_min = reduced_base_minimum(N_base, c.frac_N_base_min);
    int steps = 0, verdict_ex0 = 0, n_relevant = N_base;
    float eff = 0;
    progress.stage("reduced base");
    r.times.EX0.start = time_mark();
    optimizer::EX0s_Fit_Scubi(
        st, rng, c.i_verbose_fits, r.idum, c.N_loops_EX0s, c.v0_low, c.v0_upp, c.vd_low, c.vd_upp,
        r.x.data(), r.AV, r.YAV, v0_ex0, vd_ex0, steps, eff, r.Nl_eff, c.i_verbose_fits, r.N_par,
        st.run.ex0s_chains.chainpar, c.N_chains, c.Temp_ini_EX0s, c.Temp_fin_EX0s, c.fini_eps_EX0s,
        c.ffin_eps_EX0s, c.R_ini_EX0s, c.R_fin_EX0s, N_sim_EX0s, Nmax_steps_EX0s,
        c.i_Worst2Best_EX0s, r.ex0s_chains.Gpar_min.data(), r.ex0s_chains.GE_min,
        r.ex0s_chains.Gpar_ave.data(), st.run.ex0s_chains.cpar_min, r.ex0s_chains.CEne_min.data(),
        r.x_prev.data(), c.EXOs_method_option, c.EX0s_Threshold, N_base_min, r.IsKinFixed,
        verdict_ex0, n_relevant, c.i_ScaleNsteps, c.i_FreezeKinLargeBase, c.frac_FreezeKin, msg);
    r.v0 = v0_ex0;
    r.vd = vd_ex0;
    r.NEX0s_base = n_relevant;
    r.times.EX0.end = time_mark();
    r.Nglobal_steps += steps;
  }

  // 11. Single-component fits of every component of the full base.
  progress.stage("single components");
  single_component_fits(st, msg);

  // 12. The end mark of the run.
  r.times.end = time_mark();

  // 13. The power law carries no mass; then the results file.
  if (st.calcmass.i_FitPowerLaw == 1) st.calcmass.fbase_norm(N_base) = 0;
  progress.stage("results");
  output::write_results(st, h, msg);
}

}  // namespace korvandel::run
