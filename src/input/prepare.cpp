#include "input/prepare.hpp"

#include <cmath>
#include <string>

#include "core/rounding.hpp"
#include "core/stop.hpp"
#include "input/base_cache.hpp"
#include "spectral/rebin.hpp"
#include "spectral/stats.hpp"

namespace korvandel::input {

using core::A;
using core::E;
using core::F;
using core::I;
using core::Lit;
using core::X;

namespace {

void report_settings(const core::State& st, const core::GridHeader& h, core::Writer& msg) {
  const core::RunRecord& rec = st.run.rec;
  const core::Config& cfg = st.run.cfg;
  msg.write({Lit("**> Read masks file: "), A(45), Lit(" N_masks = "), I(3)},
            {rec.arq_masks, st.run.N_masks});
  msg.write({Lit("    from dir = "), A()}, {core::dir_part(h.mask_dir)});
  msg.write({Lit("**> Modeling "), A(30), Lit(" ==> "), A()}, {rec.arq_obs, rec.arq_out});
  msg.write({X(4), Lit("Sampling: "), F(6, 1), Lit(" ==> "), F(6, 1), Lit("  with dl ="), F(6, 1),
             Lit(" Angs"), Lit("  & fscale_chi2 = "), E(9, 3)},
            {h.l_ini, h.l_fin, h.dl, st.fscale_chi2});
  msg.write({Lit("    dl_cushion (A) = "), F(6, 1)}, {cfg.dl_cushion});
  msg.write({Lit("    Extinction Law = "), A()}, {rec.red_law_option});
  msg.write({X(4), Lit("Initial kinematical parameters: v0 = "), F(6, 1), Lit(" & vd = "),
             F(6, 1), Lit(" km/s")},
            {rec.v0_ini, rec.vd_ini});
  if (h.run_mode == "PDF") {
    msg.text("    We are going to SAMPLE THE PDF for this galaxy");
  } else if (h.run_mode == "FIT") {
    msg.text("    We are going to FIT the spectrum of this galaxy");
  } else if (h.run_mode == "FXK") {
    msg.write({Lit("    We are going to FIT the spectrum of this galaxy"),
               Lit(" with FIXED KINEMATICAL PARAMETERS!")});
  }
}

void base_limits_warning(const core::State& st, core::Writer& msg) {
  const core::Run& r = st.run;
  const float l_first = st.work.ol_base(1), l_last = st.work.ol_base(r.Nl_base);
  const float cushion = r.cfg.dl_cushion;
  msg.text(std::string(28, '@') + "> BASE " + "LIMITS WARNING <" + std::string(29, '@'));
  msg.write({Lit("@"), Lit(" Your base goes from lambda = "), F(9, 1), Lit(" to "), F(9, 1),
             Lit(" Angs ")},
            {l_first, l_last});
  msg.write({Lit("@"), Lit(" but the fit will run from    "), F(9, 1), Lit(" to "), F(9, 1),
             Lit(" Angs ")},
            {r.l_syn_ini, r.l_syn_fin});
  msg.write({Lit("@"), Lit(" (including a +/-"), F(5, 1),
             Lit(" Angs cushion for the kinematical filter)")},
            {cushion});
  const float keep_lo = l_first + cushion, keep_hi = l_last - cushion;  // single precision
  msg.write({Lit("@"), Lit(" KORVANDEL will flag-out lambdas outside the "), F(9, 1), Lit(" to "),
             F(9, 1), Lit(" Angs range!")},
            {keep_lo, keep_hi});
  msg.text(std::string(80, '@'));
}

// The fitting grid: the user's range and a cushion of whole steps on each
// side, for the kinematic filter. Returns its number of points (0 for an
// empty grid); a grid longer than Nl_max is a stop.
int make_fitting_grid(core::State& st, const core::GridHeader& h, core::Writer& msg) {
  core::Run& r = st.run;
  r.N_cushion = core::trunc_int(r.cfg.dl_cushion / h.dl);
  const float cushion = static_cast<float>(r.N_cushion) * h.dl;  // single precision
  r.l_syn_ini = h.l_ini - cushion;
  r.l_syn_fin = h.l_fin + cushion;
  r.Nl_syn = core::trunc_int((r.l_syn_fin - r.l_syn_ini) / h.dl + 1.0f);
  if (r.Nl_syn > core::Nl_max) {
    msg.free(" [MAIN] OOPS! Nl_syn > Nl_max: ", r.Nl_syn, core::Nl_max);
    throw core::Stop("fitting grid longer than Nl_max");
  }
  const int N = r.Nl_syn > 0 ? r.Nl_syn : 0;
  for (int i = 1; i <= N; ++i) {
    const float offset = static_cast<float>(i - 1) * h.dl;  // single precision
    st.work.l_syn(i) = r.l_syn_ini + offset;
  }
  return N;
}

// The base onto the N points of the fitting grid, or as an earlier run of the
// same base resampled it onto the same grid (input/base_cache): the rebinning
// is a function of the component spectra, the two grids and the scheme only.
void resample_base(core::State& st, int N, core::Writer& msg) {
  if (base_resampling_reusable(st, N)) {
    reuse_base_resampling(st, N, msg);
    return;
  }
  st.base_cache.grid_valid = false;  // its lines are replaced now
  MessageTee tee(msg, st.base_cache.grid_lines);
  const core::Run& r = st.run;
  core::Work& w = st.work;
  core::OBase& ob = st.obase;
  for (int j = 1; j <= st.base.N_base; ++j) {
    spectral::RebinSpec(r.cfg.i_FastBC03_FLAG, r.Nl_base, w.ol_base.data(), ob.of_base.row(j), N,
                        w.l_syn.data(), w.f_aux1.data(), tee.writer());
    for (int i = 1; i <= N; ++i) ob.of_base(j, i) = w.f_aux1(i);
    for (int i = N + 1; i <= r.Nl_base; ++i) ob.of_base(j, i) = 0;
  }
  keep_base_resampling(st, N);
}

// Flux, error and flag onto the N points of the grid, always with the
// general scheme, then the base. Outside the user's range (the cushion) and
// without a positive error a point is flagged out.
void resample_onto_grid(core::State& st, const core::GridHeader& h, int N, core::Writer& msg) {
  core::Run& r = st.run;
  core::Work& w = st.work;
  spectral::RebinSpec(0, r.NOl_obs, w.ol_obs.data(), w.of_obs.data(), N, w.l_syn.data(),
                      w.f_aux1.data(), msg);
  spectral::RebinSpec(0, r.NOl_obs, w.ol_obs.data(), w.oerr_obs.data(), N, w.l_syn.data(),
                      w.f_aux2.data(), msg);
  spectral::RebinSpec(0, r.NOl_obs, w.ol_obs.data(), w.oflag_obs.data(), N, w.l_syn.data(),
                      w.f_aux3.data(), msg);
  for (int i = N + 1; i <= r.NOl_obs; ++i) {
    w.ol_obs(i) = w.of_obs(i) = w.oerr_obs(i) = w.oflag_obs(i) = 0;
  }
  r.NOl_obs = N;
  for (int i = 1; i <= N; ++i) {
    w.ol_obs(i) = w.l_syn(i);
    w.of_obs(i) = w.f_aux1(i);
    w.oerr_obs(i) = w.f_aux2(i);
    w.oflag_obs(i) = w.f_aux3(i);
    if (w.ol_obs(i) < h.l_ini || w.ol_obs(i) > h.l_fin || w.oerr_obs(i) <= 0) w.oflag_obs(i) = 99;
  }

  resample_base(st, N, msg);
}

// The mask value of every grid point: 1, or the weight of the last mask
// that holds it; 0 outside the user's range and beyond the base's coverage
// less the cushion (after a warning when the base does not cover the grid);
// -2 for a flagged point. Without any component file there is no base grid
// whose ends could limit the fit.
void mask_values(core::State& st, const core::GridHeader& h, int N, core::Writer& msg) {
  const core::Run& r = st.run;
  core::Work& w = st.work;
  const bool has_base_grid = r.Nl_base >= 1;
  const float base_lo = has_base_grid ? w.ol_base(1) + r.cfg.dl_cushion : 0.0f;
  const float base_hi = has_base_grid ? w.ol_base(r.Nl_base) - r.cfg.dl_cushion : 0.0f;
  if (has_base_grid && (w.ol_base(1) > r.l_syn_ini || r.l_syn_fin > w.ol_base(r.Nl_base))) {
    base_limits_warning(st, msg);
  }
  for (int i = 1; i <= N; ++i) {
    const float l = w.ol_obs(i);
    float m = 1;
    for (int k = 1; k <= r.N_masks; ++k) {
      if (w.llow_mask(k) <= l && l <= w.lupp_mask(k)) m = w.mask_weight(k);  // the last wins
    }
    if (l < h.l_ini || l > h.l_fin) m = 0;
    if (has_base_grid && (l < base_lo || l > base_hi)) m = 0;
    if (w.oflag_obs(i) > 1) m = -2;
    w.f_mask(i) = m;
  }
}

// The built-in power law (l / l_norm)^alpha, in double precision, as one
// more component; then the count of components with the extra extinction.
void add_power_law_and_count_yav(core::State& st, int N, core::Writer& msg) {
  core::Run& r = st.run;
  const core::Config& cfg = r.cfg;
  const bool verbose = cfg.i_verbose > 0;
  if (cfg.i_FitPowerLaw > 0) {
    if (st.base.N_base >= core::Nb_max) {
      msg.free(" [MAIN] OOPS! N_base + PowerLaw > Nb_max: ", st.base.N_base + 1, core::Nb_max);
      msg.free(" [MAIN] Run aborted!");
      throw core::Stop("no room for the power-law component");
    }
    const int j = ++st.base.N_base;
    for (int i = 1; i <= N; ++i) {
      const double x = static_cast<double>(st.work.ol_obs(i)) / static_cast<double>(cfg.l_norm);
      st.obase.of_base(j, i) =
          static_cast<float>(std::pow(x, static_cast<double>(cfg.alpha_PowerLaw)));
    }
    r.component_j[static_cast<std::size_t>(j - 1)] = core::fixed("PowerLaw", 15);
    st.age_and_met.age_j(j) = 0;
    st.age_and_met.Z_j(j) = 0;
    st.yav_stuff.iYAV_flag(j) = cfg.i_FitPowerLaw == 2 ? 1 : 0;
    r.Mstars(j) = 0;
    r.aFe_j(j) = 0;
    if (verbose) {
      msg.write({Lit("    Added Power-Law with index "), F(7, 4), Lit(" to base, and with YAV = "),
                 I(2)},
                {cfg.alpha_PowerLaw, st.yav_stuff.iYAV_flag(j)});
    }
  }

  int n_yav = 0;
  for (int j = 1; j <= st.base.N_base; ++j) {
    if (st.yav_stuff.iYAV_flag(j) != 0) ++n_yav;
  }
  st.yav_stuff.N_YAV_components = n_yav;
  if (verbose) {
    msg.write({Lit("    Number of components with different extinction = "), I(3), Lit("  ("),
               F(5, 2), Lit(" < YAV < "), F(5, 2), Lit(")")},
              {n_yav, cfg.YAV_low, cfg.YAV_upp});
  }
}

// Normalisation: the observed spectrum by fobs_norm, each component by its
// flux at l_norm. A component without flux at l_norm cannot be normalised
// (its light fraction would be infinite): a stop.
void normalise(core::State& st, int N, core::Writer& msg) {
  core::Work& w = st.work;
  const float l_norm = st.run.cfg.l_norm;
  const float fobs_norm = st.calcmass.fobs_norm;
  for (int i = 1; i <= N; ++i) {
    w.of_obs(i) /= fobs_norm;
    w.oerr_obs(i) /= fobs_norm;
  }
  for (int j = 1; j <= st.base.N_base; ++j) {
    float fnorm = 0;
    spectral::calc_Fnorm(N, w.ol_obs.data(), st.obase.of_base.row(j), l_norm, fnorm, msg);
    if (fnorm == 0) {
      msg.free(" [MAIN] OOPS! Base component has no flux at l_norm: ", j, l_norm);
      msg.free(" [MAIN] Run aborted!");
      throw core::Stop("base component with zero flux at l_norm")
          .at(st.run.base_file[static_cast<std::size_t>(j - 1)]);
    }
    st.calcmass.fbase_norm(j) = fnorm;
    for (int i = 1; i <= N; ++i) st.obase.of_base(j, i) /= fnorm;
  }
}

// Errors and weights; a mask value w multiplies the weight by w. Then the
// weights above mean + wei_nsig_threshold sigma are capped; with fewer than
// two positive weights the scatter has no value and nothing is capped.
void weights(core::State& st, int N) {
  core::Run& r = st.run;
  const core::Config& cfg = r.cfg;
  core::Work& w = st.work;
  int n_eff = 0;
  for (int i = 1; i <= N; ++i) {
    const float m = w.f_mask(i);
    if (m <= 0 || w.of_obs(i) <= cfg.fobs_threshold || !(w.oerr_obs(i) > 0)) {
      w.err_obs(i) = -99;
      st.obs.wei_obs(i) = 0;
    } else {
      w.err_obs(i) = w.oerr_obs(i) / m;
      st.obs.wei_obs(i) = 1.0f / w.err_obs(i);
      ++n_eff;
    }
  }
  r.NOl_eff = r.Nl_eff = n_eff;

  r.n_censored_weights = 0;
  r.wei_limit = 0;
  if (cfg.wei_nsig_threshold > 0) {
    core::Array1<float>& pos = st.scratch.stats;
    int n = 0;
    for (int i = 1; i <= N; ++i) {
      if (st.obs.wei_obs(i) > 0) pos(++n) = st.obs.wei_obs(i);
    }
    if (n >= 2) {
      float mean = 0, var = 0;
      spectral::avevar(pos.data(), n, mean, var);
      const float spread = std::sqrt(var) * cfg.wei_nsig_threshold;  // single precision
      r.wei_limit = spread + mean;
      for (int i = 1; i <= N; ++i) {
        if (st.obs.wei_obs(i) > r.wei_limit) {
          st.obs.wei_obs(i) = r.wei_limit;
          ++r.n_censored_weights;
        }
      }
    }
  }
}

// Signal-to-noise in the S/N window over the weighted points; a window
// without scatter becomes the whole grid, for this and the following runs.
void signal_to_noise(core::State& st, core::GridHeader& h, int N, core::Writer& msg) {
  core::Run& r = st.run;
  core::Work& w = st.work;
  float f_ave = 0, f_sig = 0;
  spectral::stats4sn(N, w.ol_obs.data(), w.of_obs.data(), st.obs.wei_obs.data(), h.llow_SN,
                     h.lupp_SN, f_ave, f_sig, st.scratch.stats);
  if (f_sig <= 0) {
    h.llow_SN = w.ol_obs(1);
    h.lupp_SN = w.ol_obs(N);
    spectral::stats4sn(N, w.ol_obs.data(), w.of_obs.data(), st.obs.wei_obs.data(), h.llow_SN,
                       h.lupp_SN, f_ave, f_sig, st.scratch.stats);
  }
  float e_ave = 0, e_sig = 0;
  spectral::stats4sn(N, w.ol_obs.data(), w.oerr_obs.data(), st.obs.wei_obs.data(), h.llow_SN,
                     h.lupp_SN, e_ave, e_sig, st.scratch.stats);
  r.SN_SNwindow = f_ave / f_sig;
  r.SN_normwindow = 1.0f / f_sig;
  r.SNerr_SNwindow = f_ave / e_ave;
  r.SNerr_normwindow = 1.0f / e_ave;
  if (r.cfg.i_verbose > 0) {
    msg.write({Lit("    S/N     = "), F(8, 3), X(2), F(8, 3), Lit("     in S/N & norm. windows")},
              {r.SN_SNwindow, r.SN_normwindow});
    msg.write({Lit("    S/N_err = "), F(8, 3), X(2), F(8, 3), Lit("     in S/N & norm. windows")},
              {r.SNerr_SNwindow, r.SNerr_normwindow});
  }
}

}  // namespace

void write_aborted_run(core::Writer& out, float fobs_norm, const std::string& arq_obs,
                       bool in_file) {
  out.write({Lit("## ATT: fobs_norm = "), E(12, 3)}, {fobs_norm});
  out.write({Lit("## arq_obs = "), A()}, {arq_obs});
  out.text(in_file ? "## Run aborted:(" : "## Run aborted & silly file produced :(");
}

bool prepare_run(core::State& st, core::GridHeader& h, core::Writer& msg) {
  const core::Config& cfg = st.run.cfg;
  if (cfg.i_verbose > 0) report_settings(st, h, msg);
  const int N = make_fitting_grid(st, h, msg);
  resample_onto_grid(st, h, N, msg);
  mask_values(st, h, N, msg);
  add_power_law_and_count_yav(st, N, msg);

  // The observed flux scale: the median flux in the normalisation window.
  float ave = 0, sig = 0, med = 0;
  spectral::stats_f(N, st.work.ol_obs.data(), st.work.of_obs.data(), cfg.llow_norm, cfg.lupp_norm,
                    ave, sig, med, st.scratch.stats);
  st.calcmass.fobs_norm = med;
  if (!(med > 0)) {
    write_aborted_run(msg, med, st.run.rec.arq_obs, false);
    return false;
  }

  normalise(st, N, msg);
  weights(st, N);
  signal_to_noise(st, h, N, msg);
  return true;
}

void fill_obs_and_base(core::State& st) {
  const int N = st.run.NOl_obs;
  st.obs.Nl_obs = N;
  for (int i = 1; i <= N; ++i) {
    st.obs.l_obs(i) = st.work.ol_obs(i);
    st.obs.f_obs(i) = st.work.of_obs(i);
  }
  for (int j = 1; j <= st.base.N_base; ++j) {
    const float* from = st.obase.of_base.row(j);
    float* to = st.base.f_base.row(j);
    for (int i = 0; i < N; ++i) to[i] = from[i];
  }
}

}  // namespace korvandel::input
