#include "run/fitspectrum.hpp"

#include "optimizer/random.hpp"

namespace korvandel::run {

void fitspectrum(State& st, optimizer::Random& /*rng*/, GridHeader& h, int idum_orig, Reader& grid,
                 Writer& /*msg*/) {
  st.reset_for_run(h.fscale_chi2);
  st.run.idum_orig = idum_orig;
  st.run.idum = idum_orig;
  RunRecord& r = st.run.rec;
  grid.read({text(r.arq_obs, kNameLen), text(r.arq_config, kNameLen), text(r.arq_base, kNameLen),
             text(r.arq_masks, kNameLen), text(r.red_law_option, 3), &r.v0_ini, &r.vd_ini,
             text(r.arq_out, kNameLen)});
}

}  // namespace korvandel::run
