#include "output/chain_samples.hpp"

#include <cmath>
#include <string>

#include "extinction/red_term.hpp"
#include "optimizer/parvec.hpp"
#include "spectral/mass.hpp"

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
  // right after the de-reddening factor.
  const core::CalcMass& cm = st.calcmass;
  float* M = sc.step_M.data();
  float Mass = 0;
  for (int j = 1; j <= n; ++j) {
    const float pw = spectral::dereddening_at_l_norm(AV_j[j - 1], cm.q_norm);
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

void write_chain_sample_header(core::Writer& out, const core::RunRecord& rec, int N_base,
                               int N_chains, int N_sim, int N_FreezeIn, int Nmax_steps) {
  using core::A;
  using core::I;
  using core::Lit;
  const std::string hashes(79, '#');
  out.text(hashes);
  out.text("##  OUTPUT OF KorvandelChains_v04 - SAMPLE-PDF option! -");
  out.text(hashes);
  out.text("#");
  out.write({Lit("# arq_obs       "), A()}, {rec.arq_obs});
  out.write({Lit("# arq_base      "), A()}, {rec.arq_base});
  out.write({Lit("# arq_config    "), A()}, {rec.arq_config});
  out.write({Lit("# red_law       "), A()}, {rec.red_law_option});
  out.write({Lit("# N_base      "), I(8)}, {N_base});
  out.write({Lit("# N_chains    "), I(8)}, {N_chains});
  out.write({Lit("# N_sim       "), I(8)}, {N_sim});
  out.write({Lit("# N_FreezeIn  "), I(8)}, {N_FreezeIn});
  out.write({Lit("# Nmax_steps  "), I(8)}, {Nmax_steps});
  out.text("#");
  out.text("# i_chain at_flux am_flux at_mass am_mass AV log(Mass) & log(Chi2)");
}

}  // namespace korvandel::output
