#include "output/chain_samples.hpp"

#include <cmath>
#include <string>
#include <string_view>

#include "extinction/red_term.hpp"
#include "optimizer/fit_loop.hpp"
#include "optimizer/parvec.hpp"
#include "core/stop.hpp"

namespace korvandel::output {

namespace {

// log10 taken in double and rounded to single; log10 of 0 is -inf and of a
// negative value or NaN is NaN, both written as asterisks.
float log10_single(float v) { return static_cast<float>(std::log10(static_cast<double>(v))); }

}  // namespace

void savestep(core::State& st, int /*i_step*/, int i_chain, int N_par, const float* par, float E,
              core::Writer& out, core::Writer& msg) {
  // i_chain I2, then seven times (1 blank, F8.4).
  static const core::Layout step_line{core::I(2), core::Rep(7, {core::X(1), core::F(8, 4)})};

  core::Scratch& sc = st.scratch;
  float* x = sc.step_x.data();
  float AV = 0, YAV = 0, fn = 0;
  optimizer::Unpack_par2xAVYAVfn(N_par, par, x, AV, YAV, fn, msg);
  const int N_b = N_par - 3;
  float* AV_j = sc.step_AV_j.data();
  extinction::update_av_array(st.yav_stuff, N_b, AV, YAV, AV_j);

  // The built-in power law (the last component when i_FitPowerLaw = 1) takes
  // no part in the means.
  const int n = st.calcmass.i_FitPowerLaw == 1 ? N_b - 1 : N_b;

  // Masses M_j = 10^(0.4 AV_j q_norm) fobs_norm x_j / fbase_norm(j) Mstars(j):
  // the light fraction de-reddened at l_norm in observed flux units, divided
  // by the component's light-to-mass ratio (its initial mass), times the
  // fraction of that mass still in stars. Single-precision products left to
  // right; the power in double, rounded to single.
  const core::CalcMass& cm = st.calcmass;
  float* M = sc.step_M.data();
  float Mass = 0;
  for (int j = 1; j <= n; ++j) {
    const float expo = 0.4f * AV_j[j - 1] * cm.q_norm;
    const float pw = static_cast<float>(std::pow(10.0, static_cast<double>(expo)));
    M[j - 1] = pw * cm.fobs_norm * x[j - 1] / cm.fbase_norm(j) * st.run.Mstars(j);
    Mass += M[j - 1];  // single-precision sum in component order
  }

  // Light- and mass-weighted means of log age (years) and metallicity; every
  // sum in single precision, in component order.
  float sx = 0, sx_la = 0, sx_Z = 0, smu = 0, smu_la = 0, smu_Z = 0;
  for (int j = 1; j <= n; ++j) {
    const float la = log10_single(st.age_and_met.age_j(j) + 1.0f);
    const float Z = st.age_and_met.Z_j(j);
    const float xj = x[j - 1];
    const float mu = M[j - 1] / Mass;
    sx += xj;
    sx_la += xj * la;
    sx_Z += xj * Z;
    smu += mu;
    smu_la += mu * la;
    smu_Z += mu * Z;
  }
  const float at_flux = sx_la / sx;
  const float am_flux = log10_single(sx_Z / sx / 0.02f);  // relative to solar Z = 0.02
  const float at_mass = smu_la / smu;
  const float am_mass = log10_single(smu_Z / smu / 0.02f);
  const float log_mass = log10_single(Mass);
  const float log_chi2 = log10_single(2.0f * E);

  out.write(step_line, {i_chain, at_flux, am_flux, at_mass, am_mass, AV, log_mass, log_chi2});
}

int sampling_budget(int Nglobal_steps, int N_chains, int& N_FreezeIn) {
  constexpr int kMaxSteps = 1000000;
  N_FreezeIn = Nglobal_steps / N_chains;  // steps of each chain, truncated
  return N_FreezeIn > kMaxSteps / 2 ? kMaxSteps : 2 * N_FreezeIn;
}

namespace {

// The chain-sample file: every step the engine hands over becomes a step
// line (savestep).
class ChainSampleSink : public optimizer::StepSink {
 public:
  ChainSampleSink(core::State& st, core::Writer& file, core::Writer& msg)
      : st_(st), file_(file), msg_(msg) {}
  void step(int i_step, int i_chain, int N_par, const float* par, float E) override {
    savestep(st_, i_step, i_chain, N_par, par, E, file_, msg_);
  }

 private:
  core::State& st_;
  core::Writer& file_;
  core::Writer& msg_;
};

// One Fit_Scubidu loop at temperature 1 with the kinematics held, the soft
// convergence test and no restart rule, continuing the run's chains; every
// step goes to `steps` when it is not null. Returns the steps over all chains.
int sampling_fit(core::State& st, optimizer::Random& rng, float R, int N_sim, int Nmax_steps,
                 optimizer::StepSink* steps, core::Writer& msg) {
  core::Run& r = st.run;
  const core::Config& c = r.cfg;
  const optimizer::Schedule schedule{1, 1.0f, 1.0f,  c.ffin_eps, c.ffin_eps,   R,
                                     R, 0,    N_sim, Nmax_steps, c.eff_target, 0};
  optimizer::FitSettings settings;
  settings.N_par = st.base.N_base + 3;
  settings.N_chains = c.N_chains;
  settings.Nl_eff = r.Nl_eff;
  settings.IsKinFixed = 1;
  settings.v0_low = c.v0_low;
  settings.v0_upp = c.v0_upp;
  settings.vd_low = c.vd_low;
  settings.vd_upp = c.vd_upp;
  settings.i_verbose_fits = c.i_verbose_fits;
  settings.i_PrintAgeMass = c.i_verbose_fits;
  settings.steps = steps;
  const optimizer::FitOutcome o = optimizer::Fit_Scubidu(
      st, rng, r.idum, schedule, settings, r.chains, {r.x.data(), r.AV, r.YAV, r.v0, r.vd}, msg);
  return o.Nglobal_steps;
}

}  // namespace

void pdf_sampling(core::State& st, optimizer::Random& rng, int N_sim, core::Writer& msg) {
  using core::A;
  using core::E;
  using core::I;
  using core::Lit;
  core::Run& r = st.run;
  const core::Config& c = r.cfg;
  const bool verbose = c.i_verbose > 0;
  const std::string stars(80, '*');

  // 1. The engine's adaptive moves off, for the freeze-in and the sampling.
  core::ScubiTechnicalParameters& tp = st.scubi;
  for (int k = 1; k <= st.base.N_base + 3; ++k) {
    tp.i_HelpParMove2Average(k) = 0;
    tp.prob_HelpParMove2Average(k) = 0.0f;
  }
  tp.i_PickWorstR = 0;
  tp.prob_PickWorstR = 0.0f;
  tp.i_UpdateAVYAVStep = 0;
  tp.i_RescaleEps = 0;
  tp.i_UpdateAlpha = 0;
  tp.alpha_rate = 1.0f;
  tp.i_MoveOneParOnly = 1;
  constexpr int kGR_method = 0;  // the soft convergence test

  // 2, 3. The freeze-in, nothing saved.
  constexpr int kFreezeInSteps = 1000000;
  if (verbose) {
    msg.text(stars);
    msg.text("* STARTING FREEZE-IN LOOP...");
    msg.write({Lit("* alpha      = "), E(9, 3)}, {tp.alpha});
    msg.write({Lit("* N_sim      = "), I(9)}, {N_sim});
    msg.write({Lit("* Nmax_steps = "), I(9)}, {kFreezeInSteps});
    msg.write({Lit("* GR-R       = "), E(8, 2), Lit("==> "), E(8, 2), Lit("  Method = "), I(2),
               Lit("  (0/1=Soft/Hard)")},
              {c.R_BurnIn, c.R_BurnIn, kGR_method});
    msg.text(stars);
  }
  const int freeze_steps = sampling_fit(st, rng, c.R_BurnIn, N_sim, kFreezeInSteps, nullptr, msg);

  // 4. The sampling budget.
  int N_FreezeIn = 0;
  const int Nmax_steps = sampling_budget(freeze_steps, c.N_chains, N_FreezeIn);

  // 5.
  if (verbose) {
    msg.text(stars);
    msg.text("* STARTING PDF SAMPLING...");
    msg.write({Lit("* N_FreezeIn = "), I(9)}, {N_FreezeIn});
    msg.write({Lit("* Nmax_steps = "), I(9)}, {Nmax_steps});
    msg.write({Lit("* Steps saved in "), A()}, {r.rec.arq_out});
    msg.text(stars);
  }

  // 6. The chain-sample file, and its header.
  core::OutFile file(r.rec.arq_out, msg);
  core::Writer& out = file.writer();
  const std::string hashes(79, '#');
  out.text(hashes);
  out.text("##  OUTPUT OF KorvandelChains_v04 - SAMPLE-PDF option! -");
  out.text(hashes);
  out.text("#");
  out.write({Lit("# arq_obs       "), A()}, {r.rec.arq_obs});
  out.write({Lit("# arq_base      "), A()}, {r.rec.arq_base});
  out.write({Lit("# arq_config    "), A()}, {r.rec.arq_config});
  out.write({Lit("# red_law       "), A()}, {r.rec.red_law_option});
  out.write({Lit("# N_base      "), I(8)}, {st.base.N_base});
  out.write({Lit("# N_chains    "), I(8)}, {c.N_chains});
  out.write({Lit("# N_sim       "), I(8)}, {N_sim});
  out.write({Lit("# N_FreezeIn  "), I(8)}, {N_FreezeIn});
  out.write({Lit("# Nmax_steps  "), I(8)}, {Nmax_steps});
  out.text("#");
  out.text("# i_chain at_flux am_flux at_mass am_mass AV log(Mass) & log(Chi2)");

  // 7. The sampling: the engine hands every step to savestep.
  ChainSampleSink sink(st, out, msg);
  sampling_fit(st, rng, 0.1f, N_sim, Nmax_steps, &sink, msg);

  // 8. The file is closed.
  file.close();
}

}  // namespace korvandel::output
