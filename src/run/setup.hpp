// The parameter box and the starting chains of a run: the layout of the
// parameter vector (x_1 .. x_N_base, AV, YAV, fn), the box in which each
// parameter may move, the starting position of every Markov chain, and the
// chains engine's settings for the first fits.
#ifndef KORVANDEL_RUN_SETUP_HPP
#define KORVANDEL_RUN_SETUP_HPP

#include "core/state.hpp"
#include "core/text_records.hpp"
#include "optimizer/fit_loop.hpp"
#include "optimizer/random.hpp"

namespace korvandel::run {

// Reads st.run.cfg, st.base.N_base and st.yav_stuff.N_YAV_components; draws
// from the run's random state st.run.idum (which carries on into the fits).
// Writes st.run.N_par, st.parlimits, chainpar(k, c) of st.run.chains for
// k = 1 .. N_par and c = 1 .. N_chains, and of st.scubi the help-move settings,
// N_par_GR and prob_PickWorstR; returns the step counts of the first fits in
// N_sim and Nmax_steps.
//
// Chain 1 starts at equal fractions, AV = YAV = 0, fn = 1 (inside the box or
// not); every later chain draws, in this order, fn, a population vector
// (scaled by fn), AV and YAV, the last draw made even when YAV is off, so
// that every chain consumes its random numbers in the same pattern.
void setup_parameters(core::State& st, optimizer::Random& rng, int& N_sim, int& Nmax_steps,
                      core::Writer& msg);

// The settings of the run's fits on the full base: N_par and the effective
// points of st.run, its chains, kinematics box and verbosity from the
// configuration (the fits' own lines also print the ages and masses), and
// whether the kinematics are held (IsKinFixed); no step sink.
optimizer::FitSettings fit_settings(const core::Run& r);

}  // namespace korvandel::run

#endif
