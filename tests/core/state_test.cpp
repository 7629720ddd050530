// The reset at the start of every run: what a run must find empty, and what
// it keeps from the previous run.
#include "core/state.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "core/state_fixture.hpp"

using namespace korvandel::core;

namespace {

class StateReset : public ::testing::Test {
 protected:
  State* st_ = &korvandel::testing::test_state();
};

// A previous run that used the whole of every array.
void dirty(State& st) {
  st.obs.l_obs.fill(1);
  st.obs.f_obs.fill(1);
  st.obs.wei_obs.fill(1);
  Work& w = st.work;
  for (Array1<float>* a : {&w.ol_obs, &w.of_obs, &w.oerr_obs, &w.oflag_obs, &w.ol_base,
                           &w.llow_mask, &w.lupp_mask, &w.mask_weight, &w.l_syn, &w.f_mask,
                           &w.err_obs, &w.f_syn, &w.l_aux, &w.f_aux1, &w.f_aux2, &w.f_aux3}) {
    a->fill(2);
  }
  st.base.f_base.fill(3);
  st.obase.of_base.fill(3);
  st.age_and_met.age_j.fill(4);
  st.age_and_met.Z_j.fill(4);
  st.calcmass.fbase_norm.fill(4);
  st.run.Mstars.fill(4);
  st.run.aFe_j.fill(4);
  st.run.x.fill(0.5f);
  st.run.SSP_chi2.fill(4);
  st.run.SSP_x.fill(4);
  st.run.SSP_AV.fill(4);
  st.run.SSP_adev.fill(4);
  for (auto& name : st.run.component_j) name = fixed("ssp_1.0e9_z02.dat", 15);
  st.scubi.i_HelpParMove2Average.fill(1);
  st.scubi.prob_HelpParMove2Average.fill(0.5f);
  st.run.chains.chainpar.fill(5);
  st.run.chains.cpar_min.fill(5);
  st.run.ex0s_chains.chainpar.fill(5);
  st.run.ex0s_chains.cpar_min.fill(5);
  st.run.chains.GE_min = 5;
  st.run.ex0s_chains.GE_min = 5;
  st.run.chains.Gpar_min.fill(5);
  st.run.chains.Gpar_ave.fill(5);
  st.run.ex0s_chains.Gpar_min.fill(5);
  st.run.ex0s_chains.Gpar_ave.fill(5);
  st.run.chains.CEne_min.fill(5);
  st.run.ex0s_chains.CEne_min.fill(5);
  st.rc_av_stuff.i_RC_CRASH_FLAG = 1;
  st.fscale_chi2 = 9;
  // Kept from run to run until a run overwrites them.
  st.run.cfg.N_chains = 7;
  st.calcmass.q_norm = 1.25f;
  st.calcmass.fobs_norm = 3.5f;
  st.parlimits.parlimits_upp.fill(6);
  st.yav_stuff.iYAV_flag.fill(1);
  st.yav_stuff.N_YAV_components = 4;
  st.red_factor.fill(7);
  st.rapidchi2.chi2_0 = 8;
  st.ssp_chi2_stuff.f_ssp.fill(8);
  st.goldensearch_aux.f_gs.fill(8);
  st.fxk_fits = 1;
  st.n_gauss = 4;
  st.rc_av_stuff.NRC_AV_Default = 5;
}

template <class A>
bool all_equal(const A& a, float v) {
  for (int i = 1; i <= a.size(); ++i) {
    if (a(i) != v) return false;
  }
  return true;
}
bool all_equal(const Spectra& s, float v) {
  for (int j = 1; j <= s.n_components(); ++j) {
    for (int i = 1; i <= s.n_points(); ++i) {
      if (s(j, i) != v) return false;
    }
  }
  return true;
}
bool all_equal(const Array2<float>& a, float v) {
  for (int c = 1; c <= a.n2(); ++c) {
    for (int k = 1; k <= a.n1(); ++k) {
      if (a(k, c) != v) return false;
    }
  }
  return true;
}

TEST_F(StateReset, EmptiesWhatARunMustFindEmpty) {
  State& st = *st_;
  dirty(st);
  st.reset_for_run(2.5f);

  EXPECT_TRUE(all_equal(st.obs.l_obs, 0));
  EXPECT_TRUE(all_equal(st.obs.f_obs, 0));
  EXPECT_TRUE(all_equal(st.obs.wei_obs, 0));
  const Work& w = st.work;
  for (const Array1<float>* a : {&w.ol_obs, &w.of_obs, &w.oerr_obs, &w.oflag_obs, &w.ol_base,
                                 &w.llow_mask, &w.lupp_mask, &w.mask_weight, &w.l_syn, &w.f_mask,
                                 &w.err_obs, &w.f_syn, &w.f_aux1, &w.f_aux2, &w.f_aux3}) {
    EXPECT_TRUE(all_equal(*a, 0));
  }
  // A run that reads fewer components than the previous one finds the base
  // zero beyond its own, up to the last component and point.
  EXPECT_TRUE(all_equal(st.base.f_base, 0));
  EXPECT_TRUE(all_equal(st.obase.of_base, 0));
  EXPECT_EQ(st.base.f_base(Nb_max, Nl_max), 0.0f);

  for (const Array1<float>* a :
       {&st.age_and_met.age_j, &st.age_and_met.Z_j, &st.calcmass.fbase_norm, &st.run.Mstars,
        &st.run.aFe_j, &st.run.SSP_chi2, &st.run.SSP_x, &st.run.SSP_AV, &st.run.SSP_adev}) {
    EXPECT_TRUE(all_equal(*a, 0));
  }
  EXPECT_TRUE(all_equal(st.run.x, -0.99f));
  ASSERT_EQ(st.run.component_j.size(), static_cast<std::size_t>(Nb_max));
  for (const auto& name : st.run.component_j) EXPECT_EQ(name, "none           ");

  for (int k = 1; k <= Np_max; ++k) {
    ASSERT_EQ(st.scubi.i_HelpParMove2Average(k), 0);
    ASSERT_EQ(st.scubi.prob_HelpParMove2Average(k), 0.0f);
  }
  EXPECT_TRUE(all_equal(st.run.chains.chainpar, 0));
  for (const ChainSet* set : {&st.run.chains, &st.run.ex0s_chains}) {
    EXPECT_TRUE(all_equal(set->cpar_min, 0));
    for (const Array1<float>* a : {&set->Gpar_min, &set->Gpar_ave, &set->CEne_min}) {
      EXPECT_TRUE(all_equal(*a, 0));
    }
    EXPECT_EQ(set->GE_min, 0.0f);
  }
  EXPECT_EQ(st.rc_av_stuff.i_RC_CRASH_FLAG, 0);
  EXPECT_EQ(st.fscale_chi2, 2.5f);
}

TEST_F(StateReset, KeepsWhatEveryRunOverwritesBeforeReading) {
  State& st = *st_;
  dirty(st);
  st.reset_for_run(1.0f);
  EXPECT_TRUE(all_equal(st.work.l_aux, 2));
  EXPECT_TRUE(all_equal(st.run.ex0s_chains.chainpar, 5));
  EXPECT_EQ(st.run.cfg.N_chains, 7);
  EXPECT_EQ(st.calcmass.q_norm, 1.25f);
  EXPECT_EQ(st.calcmass.fobs_norm, 3.5f);
  EXPECT_TRUE(all_equal(st.parlimits.parlimits_upp, 6));
  EXPECT_EQ(st.yav_stuff.iYAV_flag(Nb_max), 1);
  EXPECT_EQ(st.yav_stuff.N_YAV_components, 4);
  EXPECT_TRUE(all_equal(st.red_factor, 7));
  EXPECT_EQ(st.rapidchi2.chi2_0, 8.0);
  EXPECT_TRUE(all_equal(st.ssp_chi2_stuff.f_ssp, 8));
  EXPECT_TRUE(all_equal(st.goldensearch_aux.f_gs, 8));
  EXPECT_EQ(st.fxk_fits, 1);
  EXPECT_EQ(st.n_gauss, 4);
  EXPECT_EQ(st.rc_av_stuff.NRC_AV_Default, 5);
}

}  // namespace
