#include "run/grid.hpp"

#include <climits>
#include <cstdlib>

#include "run/fitspectrum.hpp"
#include "core/state.hpp"
#include "core/stop.hpp"

namespace korvandel::run {

using core::A;
using core::Field;
using core::I;
using core::Layout;
using core::Lit;
using core::Reader;
using core::State;
using core::Stop;
using core::Value;
using core::Writer;
using core::kNameLen;
using core::text;

namespace {

[[noreturn]] void bad_header(Writer& msg, const Layout& second, std::initializer_list<Value> values) {
  msg.write({Lit(" Problem with your grid file! ")});
  msg.write(second, values);
  throw Stop("bad grid file header");
}

}  // namespace

void read_grid_header(Reader& grid, GridHeader& h, Writer& msg) {
  grid.get(h.N_runs);
  h.base_dir = grid.field(kNameLen);
  h.obs_dir = grid.field(kNameLen);
  h.mask_dir = grid.field(kNameLen);
  h.out_dir = grid.field(kNameLen);
  grid.get(h.idum_orig);
  grid.get(h.llow_SN);
  grid.get(h.lupp_SN);
  grid.get(h.l_ini);
  grid.get(h.l_fin);
  grid.get(h.dl);
  grid.get(h.fscale_chi2);
  grid.read({text(h.run_mode, 3)});
  grid.get(h.IsErrSpecAvailable);
  grid.get(h.IsFlagSpecAvailable);

  const Field what = Lit(" What are you doing? ");
  if (h.run_mode != "PDF" && h.run_mode != "FIT" && h.run_mode != "FXK") {
    bad_header(msg, {what, A(), Lit(" should be = FIT or FXK ...")}, {h.run_mode});
  }
  if (h.IsErrSpecAvailable != 0 && h.IsErrSpecAvailable != 1) {
    bad_header(msg, {what, Lit(" IsErrSpecAvailable = "), I(3)}, {h.IsErrSpecAvailable});
  }
  if (h.IsFlagSpecAvailable != 0 && h.IsFlagSpecAvailable != 1) {
    bad_header(msg, {what, Lit(" IsFlagSpecAvailable = "), I(3)}, {h.IsFlagSpecAvailable});
  }
  if (h.IsErrSpecAvailable == 0 && h.IsFlagSpecAvailable == 1) {
    bad_header(msg,
               {what, Lit(" IsFlagSpecAvailable = "), I(3), Lit(" but IsErrSpecAvailable = "), I(3)},
               {h.IsFlagSpecAvailable, h.IsErrSpecAvailable});
  }
}

int first_run_seed(int header_seed) {
  if (header_seed == 0) return -123456;
  // -|seed|; the most negative int has no positive counterpart and stays put.
  return header_seed == INT_MIN ? INT_MIN : -std::abs(header_seed);
}

void run_grid(Reader& grid, State& st, optimizer::Random& rng, Writer& msg, RunFunction run) {
  if (run == nullptr) run = fitspectrum;
  GridHeader h;
  read_grid_header(grid, h, msg);
  int seed = first_run_seed(h.idum_orig);
  for (int k = 1; k <= h.N_runs; ++k) {
    st.progress.run(k, h.N_runs, "");  // the file name follows from the run record
    run(st, rng, h, seed, grid, msg);
    // Each run gets a seed lower by one; a zero header seed gives every run
    // the same seed. Seeds stay negative, so every run re-seeds ran2.
    if (h.idum_orig != 0 && seed > INT_MIN) --seed;
  }
  st.progress.done();
}

}  // namespace korvandel::run
