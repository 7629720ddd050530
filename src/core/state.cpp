#include "core/state.hpp"

namespace korvandel::core {

void ChainSet::reset_best_points() {
  cpar_min.fill(0);
  CEne_min.fill(0);
  Gpar_min.fill(0);
  GE_min = 0;
  Gpar_ave.fill(0);
}

void State::reset_for_run(float fscale_chi2_of_grid) {
  // Spectra and per-point working arrays.
  obs.l_obs.fill(0);
  obs.f_obs.fill(0);
  obs.wei_obs.fill(0);
  for (Array1<float>* a :
       {&work.ol_obs, &work.of_obs, &work.oerr_obs, &work.oflag_obs, &work.ol_base,
        &work.llow_mask, &work.lupp_mask, &work.mask_weight, &work.l_syn, &work.f_mask,
        &work.err_obs, &work.f_syn, &work.f_aux1, &work.f_aux2, &work.f_aux3}) {
    a->fill(0);
  }
  base.f_base.fill(0);
  obase.of_base.fill(0);
  base_cache.current = false;  // of_base is empty again; the cached base stays

  // Per-component arrays.
  age_and_met.age_j.fill(0);
  age_and_met.Z_j.fill(0);
  calcmass.fbase_norm.fill(0);
  run.Mstars.fill(0);
  run.aFe_j.fill(0);
  run.SSP_chi2.fill(0);
  run.SSP_x.fill(0);
  run.SSP_AV.fill(0);
  run.SSP_adev.fill(0);
  run.x.fill(-0.99f);
  for (std::string& name : run.component_j) name = fixed("none", 15);
  for (std::string& name : run.base_file) name.clear();

  // Per-parameter and per-chain arrays.
  scubi.i_HelpParMove2Average.fill(0);
  scubi.prob_HelpParMove2Average.fill(0);
  run.chains.chainpar.fill(0);
  run.chains.reset_best_points();
  run.ex0s_chains.reset_best_points();  // its positions are copied before they are read

  // Flags and the chi2 scale.
  rc_av_stuff.i_RC_CRASH_FLAG = 0;
  fscale_chi2 = fscale_chi2_of_grid;

  // The run's own scalars start from their defaults.
  run.NOl_obs = run.Nl_base = run.N_masks = run.N_cushion = run.Nl_syn = 0;
  run.NOl_eff = run.Nl_eff = run.n_censored_weights = 0;
  run.l_syn_ini = run.l_syn_fin = run.wei_limit = 0;
  run.SN_SNwindow = run.SN_normwindow = run.SNerr_SNwindow = run.SNerr_normwindow = 0;
  run.AV = run.YAV = run.v0 = run.vd = 0;
  run.v0_before_EX0s = run.vd_before_EX0s = 0;
  run.N_par = run.Nglobal_steps = run.Ntot_cliped = run.i_CLIP_BUG_FLAG = 0;
  run.IsBurnInOver = run.IsKinFixed = run.NEX0s_base = 0;
}

}  // namespace korvandel::core
