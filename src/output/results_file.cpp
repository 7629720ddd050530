#include "output/results_file.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "extinction/red_term.hpp"
#include "model/synth.hpp"
#include "optimizer/parvec.hpp"
#include "spectral/mass.hpp"
#include "spectral/stats.hpp"

namespace korvandel::output {

namespace {

using core::A;
using core::E;
using core::F;
using core::I;
using core::Layout;
using core::Lit;
using core::Rep;
using core::X;

// chi2 per effective point in single precision. With no effective point the
// ratio has no value: NaN, which the writer renders as asterisks.
float per_point(float chi2, int Nl_eff) {
  if (Nl_eff <= 0) return std::numeric_limits<float>::quiet_NaN();
  return chi2 / static_cast<float>(Nl_eff);  // single-precision division
}

// A header line: a value in its field, n blanks, a label.
Layout labelled(core::Field value, int blanks, std::string_view label) {
  return {value, X(blanks), Lit(label)};
}

// Column header of the component table.
const char* const kComponentHeader =
    "# j     x_j(%)      Mini_j(%)     Mcor_j(%)"
    "     age_j(yr)     Z_j      (L/M)_j    YAV?  Mstars"
    "   component_j        a/Fe..."
    "       SSP_chi2r SSP_adev(%)   SSP_AV   SSP_x(%)";

// The header: the inputs, the resampling, the normalisation, the S/N
// figures, the counts and flags, and the time of the whole run.
void write_header(const core::State& st, const core::GridHeader& h, const core::TimeMark& all,
                  core::Writer& out) {
  const core::RunRecord& r = st.run.rec;
  const core::Config& cfg = st.run.cfg;
  const core::Run& ru = st.run;
  const std::string hashes(67, '#');

  out.text(hashes);
  out.text("## OUTPUT of KorvandelChains_v04");
  out.text(hashes);
  out.empty();
  out.text("## Some input info");
  out.write({A(40), Lit(" [arq_obs]")}, {r.arq_obs});
  out.write({A(40), Lit(" [arq_base]")}, {r.arq_base});
  out.write({A(40), Lit(" [arq_masks]")}, {r.arq_masks});
  out.write({A(40), Lit(" [arq_config]")}, {r.arq_config});
  out.write(labelled(I(5), 35, " [N_base]"), {st.base.N_base});
  out.write(labelled(I(5), 35, " [N_YAV_components = # of components with extra extinction!]"),
            {st.yav_stuff.N_YAV_components});
  out.write(labelled(I(5), 35, " [i_FitPowerLaw (1/0 = Yes/No)]"), {st.calcmass.i_FitPowerLaw});
  out.write(labelled(F(5, 2), 35, " [alpha_PowerLaw]"), {cfg.alpha_PowerLaw});
  out.write(labelled(A(3), 37, " [red_law_option]"), {r.red_law_option});
  out.write(labelled(F(9, 6), 31, " [q_norm = A(l_norm)/A(V)]"), {st.calcmass.q_norm});
  out.empty();

  out.text("## (Re)Sampling Parameters");
  out.write(labelled(F(8, 2), 32, " [l_ini (A)]"), {h.l_ini});
  out.write(labelled(F(8, 2), 32, " [l_fin (A)]"), {h.l_fin});
  out.write({F(8, 2), X(32), Lit(" [dl    (A)]     (OBS: dl_cushion = "), F(8, 2), Lit(" A)")},
            {h.dl, cfg.dl_cushion});
  out.empty();

  out.text("## Normalization info");
  out.write(labelled(F(8, 2), 32, " [l_norm (A) - for base]"), {cfg.l_norm});
  out.write(labelled(F(8, 2), 32, " [llow_norm (A) - window for f_obs]"), {cfg.llow_norm});
  out.write(labelled(F(8, 2), 32, " [lupp_norm (A) - window for f_obs]"), {cfg.lupp_norm});
  out.write(labelled(E(12, 6), 28, " [fobs_norm (in input units)]"), {st.calcmass.fobs_norm});
  out.empty();

  out.text("## S/N");
  out.write(labelled(F(8, 2), 32, " [llow_SN (A) - window for S/N]"), {h.llow_SN});
  out.write(labelled(F(8, 2), 32, " [lupp_SN (A) - window for S/N]"), {h.lupp_SN});
  out.write(labelled(F(8, 3), 32, " [S/N in S/N window]"), {ru.SN_SNwindow});
  out.write(labelled(F(8, 3), 32, " [S/N in norm. window]"), {ru.SN_normwindow});
  out.write(labelled(F(8, 3), 32, " [S/N_err in S/N window]"), {ru.SNerr_SNwindow});
  out.write(labelled(F(8, 3), 32, " [S/N_err in norm. window]"), {ru.SNerr_normwindow});
  out.write(labelled(F(8, 4), 32, " [fscale_chi2]"), {st.fscale_chi2});
  out.empty();

  out.text("## etc...");
  out.write(labelled(I(12), 28, " [idum_orig]"), {ru.idum_orig});
  out.write(labelled(I(6), 34, " [NOl_eff]"), {ru.NOl_eff});
  out.write(labelled(I(6), 34, " [Nl_eff]"), {ru.Nl_eff});
  out.write({I(6), X(4), A(6), X(25), Lit("[Ntot_cliped & clip_method]")},
            {ru.Ntot_cliped, cfg.clip_method_option});
  out.write(labelled(I(9), 31, " [Nglobal_steps]"), {ru.Nglobal_steps});
  out.write(labelled(I(4), 36, " [N_chains]"), {cfg.N_chains});
  out.write(labelled(I(4), 36, " [NEX0s_base = N_base in EX0s-fits]"), {ru.NEX0s_base});
  out.write({I(2), X(2), I(2), X(2), I(2), X(4), I(5), X(2), F(4, 1), X(2), E(10, 3), X(3),
             Lit(" [Clip-Bug, RC-Crash & Burn-In warning-flags,"),
             Lit(" n_censored_weights, wei_nsig_threshold & wei_limit]")},
            {ru.i_CLIP_BUG_FLAG, st.rc_av_stuff.i_RC_CRASH_FLAG, ru.IsBurnInOver,
             ru.n_censored_weights, cfg.wei_nsig_threshold, ru.wei_limit});
  out.write({I(6), X(3), F(8, 3), X(3), F(8, 3), X(3), F(8, 3), X(1),
             Lit(" [idt_all, wdt_TotTime, wdt_UsrTime & wdt_SysTime (sec)]")},
            {all.wall, all.tot, all.usr, all.sys});
  out.empty();
}

// The best model and one line per component. Mini_j and Mcor_j are the best
// model's mass fractions.
void write_best_model(const core::State& st, const Results& b, const float* Mini_j,
                      const float* Mcor_j, core::Writer& out) {
  const core::Run& ru = st.run;
  out.text("## Synthesis Results - Best model ##");
  out.empty();
  out.write(labelled(E(12, 5), 28, " [chi2/Nl_eff]"), {b.chi2_Nl});
  out.write(labelled(F(12, 5), 28, " [adev (%)]"), {b.adev});
  out.empty();
  out.write(labelled(F(12, 5), 28, " [sum-of-x (%)]"), {b.sum_x});
  out.write(labelled(E(12, 5), 28, " [Flux_tot (units of input spectrum!)]"), {b.Flux_tot});
  out.write(labelled(E(12, 5), 28, " [Mini_tot (\?\?\?)]"), {b.Mini_tot});
  out.write(labelled(E(12, 5), 28, " [Mcor_tot (\?\?\?)]"), {b.Mcor_tot});
  out.empty();
  out.write(labelled(F(7, 2), 34, "[v0_min  (km/s)]"), {ru.v0});
  out.write(labelled(F(7, 2), 34, "[vd_min  (km/s)]"), {ru.vd});
  out.write(labelled(F(7, 4), 34, "[AV_min  (mag)]"), {ru.AV});
  out.write(labelled(F(7, 4), 34, "[YAV_min (mag)]"), {ru.YAV});
  out.empty();
  out.text(kComponentHeader);

  static const Layout component_line{
      I(3),     X(2), F(10, 4), X(3), E(12, 4), X(2), E(12, 4), X(4), E(12, 6), X(2), F(7, 5),
      X(2),     E(9, 3), X(3), I(2), X(3), F(6, 4), X(3), A(15), X(4), F(9, 4), X(4), E(11, 4),
      X(3),     F(8, 4), X(2), F(7, 4), X(2), F(9, 4)};
  for (int j = 1; j <= st.base.N_base; ++j) {
    const float pct_x = 100.0f * ru.x(j);  // percentages in single precision
    const float pct_Mini = 100.0f * Mini_j[j - 1];
    const float pct_Mcor = 100.0f * Mcor_j[j - 1];
    const float ssp_chi2r = per_point(ru.SSP_chi2(j), ru.Nl_eff);
    const float pct_ssp_x = 100.0f * ru.SSP_x(j);
    out.write(component_line,
              {j, pct_x, pct_Mini, pct_Mcor, st.age_and_met.age_j(j), st.age_and_met.Z_j(j),
               st.calcmass.fbase_norm(j), st.yav_stuff.iYAV_flag(j), ru.Mstars(j),
               ru.component_j[static_cast<std::size_t>(j - 1)], ru.aFe_j(j), ssp_chi2r,
               ru.SSP_adev(j), ru.SSP_AV(j), pct_ssp_x});
  }
}

// One line of the four timing lines of the summary: a label, the stages' and
// the run's figures in `value` fields, the results file name.
void write_timing_line(std::string_view label, const core::Field& value, const core::Value (&v)[5],
                       const std::string& arq_out, core::Writer& msg) {
  const Layout line{Lit(label),      value, X(2), Lit(" RF= "),          value, X(2),
                    Lit(" BI= "),    value, X(2), Lit(" EX0= "),         value, X(2),
                    Lit(" ALL= "),   value, X(2), Lit(" sec - fit = "), A()};
  msg.write(line, {v[0], v[1], v[2], v[3], v[4], arq_out});
}

}  // namespace

void write_results_summary(core::State& st, const Results& b, core::Writer& msg) {
  const core::TimeMark& all = b.all;
  const core::Run& ru = st.run;
  const int N_base = st.base.N_base;
  const std::string& arq_out = ru.rec.arq_out;

  msg.empty();
  msg.write({Lit("**> RESULTS for "), A()}, {arq_out});
  msg.write({Lit("   N_tot chi2/Nl_eff    adev |     v0    vd | "),
             Lit("sum       A_V  Y_AV |     x_j... [%], j = 1 ..."), I(3)},
            {N_base});

  // The first ten fractions follow the figures of the fit; the others go on
  // lines of ten, aligned under the first ones (68 columns in).
  static const Layout first{I(8),     X(1), E(10, 4), X(2), F(7, 4), Lit(" | "), F(6, 1),
                            X(1),     F(5, 1), Lit(" | "), F(7, 3), X(1), F(5, 2), X(1),
                            F(5, 2), Lit(" | "), Rep(10, {X(1), F(6, 2)})};
  static const Layout more{X(68), Rep(10, {X(1), F(6, 2)})};
  std::vector<core::Value>& row = st.scratch.res_row;
  row.clear();
  for (const core::Value v : {core::Value(ru.Nglobal_steps), core::Value(b.chi2_Nl),
                             core::Value(b.adev), core::Value(ru.v0), core::Value(ru.vd),
                             core::Value(b.sum_x), core::Value(ru.AV), core::Value(ru.YAV)}) {
    row.push_back(v);
  }
  for (int j = 1; j <= std::min(N_base, 10); ++j) row.push_back(100.0f * ru.x(j));
  msg.write(first, row);
  // k = 2 .. N_base/10 + 1: with N_base a multiple of 10 the last line holds
  // no fraction and is an empty line.
  for (int k = 2; k <= N_base / 10 + 1; ++k) {
    row.clear();
    for (int j = 10 * k - 9; j <= std::min(10 * k, N_base); ++j) row.push_back(100.0f * ru.x(j));
    msg.write(more, row);
  }
  const float total = static_cast<float>(ru.Nl_eff) * b.chi2_Nl;  // single precision
  msg.write({X(70), Lit("Total chi2 = "), E(12, 4), Lit("  for Nl_eff ="), I(6), Lit(" lambdas!")},
            {total, ru.Nl_eff});
  msg.empty();

  const core::RunTimes& t = ru.times;
  const core::TimeMark ff = core::elapsed(t.FF), rf = core::elapsed(t.RF), bi = core::elapsed(t.BI),
                      ex0 = core::elapsed(t.EX0);
  write_timing_line("*QivTIME>  FF= ", I(8), {ff.wall, rf.wall, bi.wall, ex0.wall, all.wall},
                    arq_out, msg);
  write_timing_line("*TotTIME>  FF= ", F(8, 3), {ff.tot, rf.tot, bi.tot, ex0.tot, all.tot}, arq_out,
                    msg);
  write_timing_line("*UsrTIME>  FF= ", F(8, 3), {ff.usr, rf.usr, bi.usr, ex0.usr, all.usr}, arq_out,
                    msg);
  write_timing_line("*SysTIME>  FF= ", F(8, 3), {ff.sys, rf.sys, bi.sys, ex0.sys, all.sys}, arq_out,
                    msg);
  msg.empty();
}

namespace {

// The last rows: the synthetic spectrum over l_ini <= l_obs(i) <= l_fin
// (the cushion points left out). A clipped (-1) or flagged (-2) point shows
// its mask value in place of its weight.
void write_synthetic_spectrum(const core::State& st, const core::GridHeader& h, core::Writer& out) {
  const core::Obs& obs = st.obs;
  auto in_range = [&](int i) { return h.l_ini <= obs.l_obs(i) && obs.l_obs(i) <= h.l_fin; };
  int n = 0;
  for (int i = 1; i <= obs.Nl_obs; ++i) n += in_range(i) ? 1 : 0;
  out.write({I(5), X(4), Lit("[Nl_obs]")}, {n});
  static const Layout point{F(8, 2), X(1), F(10, 5), X(1), F(9, 5), X(1), F(8, 3)};
  for (int i = 1; i <= obs.Nl_obs; ++i) {
    if (!in_range(i)) continue;
    const float mask = st.work.f_mask(i);
    const float wei = mask < 0.0f ? mask : obs.wei_obs(i);
    out.write(point, {obs.l_obs(i), obs.f_obs(i), st.work.f_syn(i), wei});
  }
}

// The solutions of the chain statistics, then the kinematics before the
// reduced-base refit.
void write_chain_statistics(core::State& st, core::Writer& out) {
  const core::Run& ru = st.run;
  core::Scratch& sc = st.scratch;
  const int N_base = st.base.N_base;
  const int N_chains = ru.cfg.N_chains;
  const int n_sol = N_chains + 2;
  std::vector<core::Value>& row = sc.res_row;
  out.empty();
  out.empty();
  out.text("## Synthesis Results - Average & Chains ##");
  out.empty();

  // Light fractions: best (the reduced-base refit's when it ran), mean, chains.
  out.write({Lit("# j      x_j: min, <> & last-chain-values for 1 ..."), I(3), Lit(" chains")},
            {N_chains});
  static const Layout x_row{I(3), Rep(20, {X(2), F(10, 4)})};
  for (int j = 1; j <= N_base; ++j) {
    row.clear();
    row.push_back(j);
    row.push_back(100.0f * ru.ex0s_chains.Gpar_min(j));  // percentages in single precision
    row.push_back(100.0f * ru.chains.Gpar_ave(j));
    for (int ic = 1; ic <= N_chains; ++ic) row.push_back(100.0f * ru.chains.chainpar(j, ic));
    out.write(x_row, row);
  }
  out.empty();

  // Mass fractions Mcor_j of the same solutions, best model first.
  out.write({Lit("# j      m_j: min, <> & last-chain-values for 1 ..."), I(3), Lit(" chains")},
            {N_chains});
  static const Layout m_row{I(3), Rep(20, {X(2), E(10, 4)})};
  for (int j = 1; j <= N_base; ++j) {
    row.clear();
    row.push_back(j);
    for (int k = 1; k <= n_sol; ++k) row.push_back(100.0f * sc.res_Mcor_j(j, k));
    out.write(m_row, row);
  }
  out.empty();

  // AV, chi2/Nl_eff and Mcor_tot of the solutions; the two blanks after the
  // last value of a line are not written.
  out.write({Lit("# AV, chi2 & Mass for <> & i_chain = 1 ..."), I(3), Lit(" solutions")},
            {N_chains});
  auto solutions_row = [&](std::string_view label, const core::Field& value,
                           const core::Array1<float>& v) {
    row.clear();
    for (int k = 1; k <= n_sol; ++k) row.push_back(v(k));
    out.write({Lit(label), Rep(20, {value, X(2)})}, row);
  };
  solutions_row("AV   ", F(10, 4), sc.res_AV);
  solutions_row("chi2 ", E(10, 4), sc.res_chi2);
  solutions_row("Mass ", E(10, 4), sc.res_Mass);
  out.write(labelled(F(7, 2), 34, "[v0_min (km/s) before EX0s...]"), {ru.v0_before_EX0s});
  out.write(labelled(F(7, 2), 34, "[vd_min (km/s) before EX0s...]"), {ru.vd_before_EX0s});
  out.empty();
  out.empty();
}

}  // namespace

Results compute_results(core::State& st, core::Writer& msg) {
  core::Run& ru = st.run;
  core::Scratch& sc = st.scratch;
  const int N_base = st.base.N_base;
  const int N_par = N_base + 3;
  const core::CalcMass& cm = st.calcmass;
  Results b;

  // The elapsed time of the whole run (the stages' come from their own marks).
  b.all = core::elapsed(ru.times.start, ru.times.end);

  // The power law carries no mass: its (L/M)_j is written as 0.
  if (st.calcmass.i_FitPowerLaw == 1) st.calcmass.fbase_norm(N_base) = 0.0f;

  // The best model. Solution 1 of the chain statistics is the best model,
  // solution 2 the mean vector, solution 2 + ic chain ic.
  float* AV_j = sc.res_AV_j.data();
  extinction::update_av_array(st.yav_stuff, N_base, ru.AV, ru.YAV, AV_j);
  model::kcalc_fsyn(st, st.obs.Nl_obs, ru.x.data(), AV_j, ru.v0, ru.vd, st.work.f_syn.data(), msg);
  // chi2 kept as a real, as the fit keeps it.
  const float chi2 = static_cast<float>(model::fk_chi2(st, ru.x.data(), AV_j, ru.v0, ru.vd, msg));
  b.chi2_Nl = per_point(chi2, ru.Nl_eff);
  b.adev = spectral::f_adev(st.obs, st.work.f_syn.data());
  b.sum_x = 100.0f * spectral::sum_of_x(ru.x.data(), N_base);
  float* Mini_j = sc.res_Mini_j.data();
  spectral::convertlight2mass(N_base, ru.x.data(), AV_j, cm.q_norm, cm.fobs_norm,
                              cm.fbase_norm.data(), cm.i_FitPowerLaw, ru.Mstars.data(), b.Flux_tot,
                              b.Mini_tot, b.Mcor_tot, Mini_j, sc.res_Mcor_j.col(1));
  sc.res_AV(1) = ru.AV;
  sc.res_chi2(1) = b.chi2_Nl;
  sc.res_Mass(1) = b.Mcor_tot;

  // Every chain's last position, then the mean vector, each at the best
  // model's kinematics. Their initial-mass fractions are not kept.
  float* Mini_k = sc.res_Mini_k.data();
  auto solution = [&](const float* par, int k) {
    float* x = sc.res_x.data();
    float AV = 0, YAV = 0, fn = 0;
    optimizer::Unpack_par2xAVYAVfn(N_par, par, x, AV, YAV, fn, msg);
    extinction::update_av_array(st.yav_stuff, N_base, AV, YAV, AV_j);
    const float c2 = static_cast<float>(model::fk_chi2(st, x, AV_j, ru.v0, ru.vd, msg));
    float Flux_tot = 0, Mini_tot = 0, Mcor_tot = 0;
    spectral::convertlight2mass(N_base, x, AV_j, cm.q_norm, cm.fobs_norm, cm.fbase_norm.data(),
                                cm.i_FitPowerLaw, ru.Mstars.data(), Flux_tot, Mini_tot, Mcor_tot,
                                Mini_k, sc.res_Mcor_j.col(k));
    sc.res_AV(k) = AV;
    sc.res_chi2(k) = per_point(c2, ru.Nl_eff);
    sc.res_Mass(k) = Mcor_tot;
  };
  for (int ic = 1; ic <= ru.cfg.N_chains; ++ic) solution(ru.chains.chainpar.col(ic), 2 + ic);
  solution(ru.chains.Gpar_ave.data(), 2);
  return b;
}

void write_results(core::State& st, const Results& res, const core::GridHeader& h,
                   core::Writer& out) {
  write_header(st, h, res.all, out);
  write_best_model(st, res, st.scratch.res_Mini_j.data(), st.scratch.res_Mcor_j.col(1), out);
  write_chain_statistics(st, out);
  out.text("## Synthetic spectrum (Best Model) ##l_obs f_obs f_syn wei");
  write_synthetic_spectrum(st, h, out);
}

}  // namespace korvandel::output
