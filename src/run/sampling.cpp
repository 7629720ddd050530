#include "run/sampling.hpp"

#include <string>

#include "optimizer/chains.hpp"
#include "optimizer/fit_loop.hpp"
#include "output/chain_samples.hpp"
#include "run/setup.hpp"

namespace korvandel::run {

int sampling_budget(int Nglobal_steps, int N_chains, int& N_FreezeIn) {
  constexpr int kMaxSteps = 1000000;
  N_FreezeIn = Nglobal_steps / N_chains;  // steps of each chain, truncated
  return N_FreezeIn > kMaxSteps / 2 ? kMaxSteps : 2 * N_FreezeIn;
}

namespace {

// The freeze-in and the sampling judge convergence by the soft test.
constexpr int kGR_method = 0;

// The chain-sample file: every step the engine hands over becomes a step
// line (savestep).
class ChainSampleSink : public optimizer::StepSink {
 public:
  ChainSampleSink(core::State& st, core::Writer& file, core::Writer& msg)
      : st_(st), file_(file), msg_(msg) {}
  void step(int i_step, int i_chain, int N_par, const float* par, float E) override {
    output::savestep(st_, i_step, i_chain, N_par, par, E, file_, msg_);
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
  const optimizer::Schedule schedule{.N_loops = 1,
                                     .Temp_ini = 1.0f,
                                     .Temp_fin = 1.0f,
                                     .fini_eps = c.ffin_eps,
                                     .ffin_eps = c.ffin_eps,
                                     .R_ini = R,
                                     .R_fin = R,
                                     .GR_method = kGR_method,
                                     .N_sim = N_sim,
                                     .Nmax_steps = Nmax_steps,
                                     .eff_target = c.eff_target,
                                     .i_Worst2Best = 0};
  optimizer::FitSettings settings = fit_settings(r);
  settings.N_par = st.base.N_base + 3;
  settings.IsKinFixed = 1;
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

  // The engine's adaptive moves off, for the freeze-in and the sampling.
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

  // The freeze-in, nothing saved.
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

  // The sampling budget.
  int N_FreezeIn = 0;
  const int Nmax_steps = sampling_budget(freeze_steps, c.N_chains, N_FreezeIn);

  // The banner of the sampling.
  if (verbose) {
    msg.text(stars);
    msg.text("* STARTING PDF SAMPLING...");
    msg.write({Lit("* N_FreezeIn = "), I(9)}, {N_FreezeIn});
    msg.write({Lit("* Nmax_steps = "), I(9)}, {Nmax_steps});
    msg.write({Lit("* Steps saved in "), A()}, {r.rec.arq_out});
    msg.text(stars);
  }

  // The chain-sample file, and its header.
  core::OutFile file(r.rec.arq_out, msg);
  core::Writer& out = file.writer();
  output::write_chain_sample_header(out, r.rec, st.base.N_base, c.N_chains, N_sim, N_FreezeIn,
                                    Nmax_steps);

  // The sampling: the engine hands every step to savestep.
  ChainSampleSink sink(st, out, msg);
  sampling_fit(st, rng, 0.1f, N_sim, Nmax_steps, &sink, msg);

  // The file is put in place.
  file.close();
}

}  // namespace korvandel::run
