// The process-wide state: the seventeen shared records of the fit, the
// working arrays of the per-run routine and the saved scratch arrays of the
// routines, all at their fixed limits. It is allocated once, in `main`, and
// passed by reference; nothing is allocated during a run. A run resets what
// must start empty (State::reset_for_run) and overwrites the rest before it
// reads it.
#ifndef KORVANDEL_CORE_STATE_HPP
#define KORVANDEL_CORE_STATE_HPP

#include <cstddef>
#include <new>
#include <string>
#include <vector>

#include "core/arrays.hpp"
#include "core/base_cache.hpp"
#include "core/records.hpp"
#include "core/text_records.hpp"
#include "core/timing.hpp"

namespace korvandel::core {

// Limits.
inline constexpr int Nl_max = 14000;     // points of any spectrum; masks per file
inline constexpr int Nb_max = 300;       // base components, power law included
inline constexpr int Np_max = 303;       // parameters: Nb_max fractions, AV, YAV, fn
inline constexpr int Nchains_max = 1000; // Markov chains
inline constexpr int NRCAV_max = 20;     // terms of the AV series of the fast chi2
inline constexpr int Nlaw_max = 100000;  // records of an extinction-law file
inline constexpr int Ngauss_max = 14000; // nodes of the smoothing kernel: as many as a spectrum's points

// ------------------------------------------------------------ vector storage

// Rows of the fast chi2's arrays are padded to whole vectors of 8 doubles
// (64 bytes, one cache line and one AVX-512 register).
inline constexpr int Nb_pad = 304;  // Nb_max rounded up to a multiple of 8

// Allocator of std::vector storage that starts on a 64-byte boundary.
template <class T>
struct CacheAligned {
  using value_type = T;
  CacheAligned() = default;
  template <class U>
  CacheAligned(const CacheAligned<U>&) {}
  T* allocate(std::size_t n) {
    return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(64)));
  }
  void deallocate(T* p, std::size_t) { ::operator delete(p, std::align_val_t(64)); }
  template <class U>
  bool operator==(const CacheAligned<U>&) const { return true; }
};
template <class T>
using AlignedVector = std::vector<T, CacheAligned<T>>;

// The vector instructions of the fast chi2 and of the kinematic convolution:
// two, four or eight doubles per register. Every path gives the same bits
// (each lane is one scalar sum in its own order); model/simd.hpp has the
// kernels' helpers.
enum class SimdPath : int { sse2 = 0, avx2 = 1, avx512 = 2 };

// The widest path compiled into this build (0 SSE2, 1 AVX2, 2 AVX-512):
// every path by default. The wider paths need a compiler that inlines
// always_inline helpers into functions of another target (GCC); a build with
// clang compiles the SSE2 path only (CMakeLists.txt), with the same bits.
#ifndef KORVANDEL_SIMD_BUILT
#define KORVANDEL_SIMD_BUILT 2
#endif

// The widest path this CPU runs (AVX-512 needs its F, VL, DQ and BW parts)
// among those this build has.
inline SimdPath cpu_simd_path() {
  __builtin_cpu_init();
  SimdPath p = SimdPath::sse2;
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
      __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512bw"))
    p = SimdPath::avx512;
  else if (__builtin_cpu_supports("avx2"))
    p = SimdPath::avx2;
  return static_cast<int>(p) > KORVANDEL_SIMD_BUILT ? static_cast<SimdPath>(KORVANDEL_SIMD_BUILT) : p;
}

// The path the kernels start on: the CPU's, or the narrower one a build pins
// with -DKORVANDEL_SIMD_PATH=sse2|avx2 (CMake), for checking every path end
// to end.
inline SimdPath default_simd_path() {
  SimdPath p = cpu_simd_path();
#ifdef KORVANDEL_SIMD_PIN
  if (static_cast<int>(p) > KORVANDEL_SIMD_PIN) p = static_cast<SimdPath>(KORVANDEL_SIMD_PIN);
#endif
  return p;
}

// ------------------------------------------------------------ shared records

// The observed spectrum on the fitting grid.
struct Obs {
  int Nl_obs = 0;
  Array1<float> l_obs{Nl_max};    // Angstrom
  Array1<float> f_obs{Nl_max};    // flux / fobs_norm
  Array1<float> wei_obs{Nl_max};  // 1/error; 0 for a point that is not fitted
};

// The base as the fit uses it (smoothed to the current kinematics in the fits).
struct Base {
  int N_base = 0;
  Spectra f_base{Nb_max, Nl_max};  // f_base(j, i)
};

// The base before kinematic smoothing.
struct OBase {
  Spectra of_base{Nb_max, Nl_max};  // of_base(j, i)
};

struct AgeAndMet {
  Array1<float> age_j{Nb_max};  // years
  Array1<float> Z_j{Nb_max};
};

struct CalcMass {
  float q_norm = 0;                  // A(l_norm)/A(V)
  Array1<float> fbase_norm{Nb_max};  // component flux at l_norm before normalisation
  int i_FitPowerLaw = 0;
  float fobs_norm = 0;               // observed flux in the normalisation window
};

struct ParLimits {
  Array1<float> parlimits_low{Np_max};
  Array1<float> parlimits_upp{Np_max};
};

struct ScubiTechnicalParameters {
  float alpha = 1;
  float alpha_rate = 0;
  int i_RescaleEps = 0;
  float f_RescaleEps = 0;
  int i_UpdateAlpha = 0;
  int i_MoveOneParOnly = 0;
  int i_PickWorstR = 0;
  float prob_PickWorstR = 0;
  int N_par_GR = 0;
  int i_UpdateAVYAVStep = 0;
  Array1<int> i_HelpParMove2Average{Np_max};
  Array1<float> prob_HelpParMove2Average{Np_max};
};

struct YavStuff {
  Array1<int> iYAV_flag{Nb_max};
  int N_YAV_components = 0;
};

struct RcAvStuff {
  int NRC_AV = 0;
  int i_RC_CRASH_FLAG = 0;
  int NRC_AV_Default = 0;
};

// Precomputed terms of the fast chi2, one plane per series term m: C1 (m, j)
// a row of components, C2 (m, j, k) the upper triangle (k >= j) row by row
// with 64-byte aligned rows; model/fast_chi2.hpp indexes them.
inline constexpr std::size_t C2_plane_size = 47392;  // doubles of one plane of C2 (Nb_max rows)
struct RapidChi2 {
  double chi2_0 = 0;
  AlignedVector<double> C1 = AlignedVector<double>(static_cast<std::size_t>(NRCAV_max) * Nb_pad, 0.0);
  AlignedVector<double> C2 = AlignedVector<double>(NRCAV_max * C2_plane_size, 0.0);
  double rho_ave = 0;
  // Of the last calc_RC_terms: the largest |C2(m, j, k)| of each term, and
  // whether every C2 entry is finite (they bound the extinction terms).
  std::vector<double> C2_maxabs = std::vector<double>(NRCAV_max, 0.0);
  bool C2_finite = false;
};

struct SspChi2Stuff {
  float x_ssp = 0;
  Array1<float> f_ssp{Nl_max};
};

struct GoldenSearchAux {
  float v0_gs = 0, vd_gs = 0;
  int Nl_gs = 0;
  Array1<float> l_gs{Nl_max};
  Array1<float> f_gs{Nl_max};
};

// ------------------------------------------------------------ per-run data

// The Markov chains of a fit and the best points they found, parameter index
// fastest: chain c is at chainpar(., c) with energy CEne(c), the best point it
// visited at cpar_min(., c) with energy CEne_min(c); the best point of all is
// Gpar_min with energy GE_min, and Gpar_ave is the mean over chains of the
// chain means.
struct ChainSet {
  Array2<float> chainpar{Np_max, Nchains_max};
  Array1<float> CEne{Nchains_max};
  Array2<float> cpar_min{Np_max, Nchains_max};
  Array1<float> CEne_min{Nchains_max};
  Array1<float> Gpar_min{Np_max};
  float GE_min = 0;
  Array1<float> Gpar_ave{Np_max};

  // The best points and their energies 0 (the positions stay).
  void reset_best_points();
};

// Working arrays of the per-run routine.
struct Work {
  Array1<float> ol_obs{Nl_max}, of_obs{Nl_max}, oerr_obs{Nl_max}, oflag_obs{Nl_max};
  Array1<float> ol_base{Nl_max};
  Array1<float> llow_mask{Nl_max}, lupp_mask{Nl_max}, mask_weight{Nl_max};
  Array1<float> l_syn{Nl_max};
  Array1<float> f_mask{Nl_max};
  Array1<float> err_obs{Nl_max};
  Array1<float> f_syn{Nl_max};
  Array1<float> l_aux{Nl_max}, f_aux1{Nl_max}, f_aux2{Nl_max}, f_aux3{Nl_max};
};

// The values of one run that several steps share: its inputs, the counts and
// figures of its preparation, and its results.
struct Run {
  RunRecord rec;
  Config cfg;
  int idum = 0;       // the run's random state
  int idum_orig = 0;  // the seed the run was given
  RunTimes times;     // time marks of the run's timing report

  // Inputs and preparation.
  int NOl_obs = 0;     // points of the observed spectrum (on the fitting grid after resampling)
  int Nl_base = 0;     // points of the component grid
  int N_masks = 0;
  int N_cushion = 0;
  float l_syn_ini = 0, l_syn_fin = 0;
  int Nl_syn = 0;
  int NOl_eff = 0;     // usable points after preparation
  int Nl_eff = 0;      // points used by the fit, lowered by the clipping
  int n_censored_weights = 0;
  float wei_limit = 0;
  float SN_SNwindow = 0, SN_normwindow = 0, SNerr_SNwindow = 0, SNerr_normwindow = 0;

  // Per component, from the base list.
  std::vector<std::string> component_j = std::vector<std::string>(Nb_max, fixed("none", 15));
  // The component spectrum files as opened (directory joined), "" for none.
  std::vector<std::string> base_file = std::vector<std::string>(Nb_max);
  Array1<float> Mstars{Nb_max};
  Array1<float> aFe_j{Nb_max};

  // Results.
  Array1<float> x{Nb_max, -0.99f};  // best light fractions
  float AV = 0, YAV = 0, v0 = 0, vd = 0;
  float v0_before_EX0s = 0, vd_before_EX0s = 0;
  ChainSet chains;               // the fits of the full base
  ChainSet ex0s_chains;          // the reduced-base refit, from a copy of `chains`
  Array1<float> x_prev{Nb_max};  // light fractions that choose the reduced base
  int N_par = 0;
  int Nglobal_steps = 0;
  int Ntot_cliped = 0, i_CLIP_BUG_FLAG = 0;
  int IsBurnInOver = 0;
  int IsKinFixed = 0;
  int NEX0s_base = 0;
  Array1<float> SSP_chi2{Nb_max}, SSP_x{Nb_max}, SSP_AV{Nb_max}, SSP_adev{Nb_max};
};

// ------------------------------------------------------------ routine scratch

// Nodes and weights of the Gaussian kernel of GaussSmooth, the steps of the
// input grid, and the brackets of a block of output points at every node
// (interval, offset, step). Room for Ngauss_max nodes is reserved at start-up
// (the configuration check refuses a larger n_gauss); the brackets of the
// usual kernel sizes too, and a kernel of more than 1024 nodes grows them
// once, to at most 64 x Ngauss_max.
struct GaussKernel {
  std::vector<float> y, w;
  std::vector<double> den;                 // Doppler divisor of each node
  AlignedVector<float> steps;              // l_in(m + 1) - l_in(m), or its reciprocal
  AlignedVector<int> bracket_m;            // 0-based left point, -1 / -2 below / above the grid
  AlignedVector<float> bracket_t, bracket_s;  // offset from the left point; its step
  SimdPath simd = default_simd_path();     // vector path of GaussSmooth
  GaussKernel() {
    y.reserve(Ngauss_max);
    w.reserve(Ngauss_max);
    den.reserve(Ngauss_max);
    steps.reserve(Nl_max);
    bracket_m.reserve(64 * 1024);
    bracket_t.reserve(64 * 1024);
    bracket_s.reserve(64 * 1024);
  }
};

// One set of the extinction terms of VeryFastF_chi2, smat1 (L_j) and smat2
// (Q_jk for k > j, row j at (j-1) Nb_pad, and exact zeros left of it; Q_jj in
// smat2_diag), with what it was formed for: the
// extinctions AV_j (compared by their bits), N_base, the series length and
// the count of calc_RC_terms calls. A set whose terms are known to be finite
// before they are formed forms its rows of smat2 only as the light fractions
// need them (row_formed); it keeps the factors of its extinctions for that:
// the components' class of extinction value and, per class c of a row,
// exp(s rho_ave) and the powers s^(m-1) of the pair (c, class of k) for every
// column k.
inline constexpr int kMaxExtinctionClasses = 4;
struct ExtinctionTerms {
  AlignedVector<double> smat1 = AlignedVector<double>(Nb_pad, 0.0);
  AlignedVector<double> smat2 = AlignedVector<double>(static_cast<std::size_t>(Nb_max) * Nb_pad, 0.0);
  AlignedVector<double> smat2_diag = AlignedVector<double>(Nb_pad, 0.0);
  Array1<float> AV_j{Nb_max};
  int N_base = 0, NRC_AV = 0;
  unsigned long long rc_terms_count = 0;
  bool filled = false;       // formed at least once
  bool finite = false;       // every term of smat2 is finite
  bool smat1_finite = false; // every L_j is finite
  bool lazy = false;         // rows formed on demand
  std::vector<unsigned char> row_formed = std::vector<unsigned char>(Nb_max, 0);
  Array1<int> cls{Nb_pad};  // (the padding columns take class kMaxExtinctionClasses: no factor)
  int n_classes = 0;        // distinct extinctions of the classes (0: no classes)
  AlignedVector<double> pair_p = AlignedVector<double>(
      static_cast<std::size_t>(kMaxExtinctionClasses) * NRCAV_max * Nb_pad, 0.0);
  AlignedVector<double> pair_e =
      AlignedVector<double>(static_cast<std::size_t>(kMaxExtinctionClasses) * Nb_pad, 0.0);
  double Q_bound = 0;  // |Q_jk| <= Q_bound for every pair (infinite when unknown)
  // A packed copy of Q_jk over a support S (the non-zero fractions of a
  // recent reuse call): row i holds Q(S_i, S_i') for i' > i at i n_pad + i',
  // zeros elsewhere, n_pad the size of S rounded up to 8.
  AlignedVector<double> packed = AlignedVector<double>(static_cast<std::size_t>(Nb_max) * Nb_pad, 0.0);
  std::vector<int> support = std::vector<int>(Nb_max, 0);
  AlignedVector<double> support_L = AlignedVector<double>(Nb_pad, 0.0);  // L_j of its members
  std::vector<const double*> support_row = std::vector<const double*>(Nb_max, nullptr);  // their rows
  std::vector<unsigned char> member = std::vector<unsigned char>(Nb_max, 0);  // 1 for a member of S
  std::vector<int> support_pos = [] {  // 0, 1, 2, ...: the positions of its rows
    std::vector<int> v(Nb_max);
    for (int i = 0; i < Nb_max; ++i) v[static_cast<std::size_t>(i)] = i;
    return v;
  }();
  int n_support = 0;
  bool packed_valid = false;
  int packed_extra = -1;  // the fraction outside S of the last call, if one
};

// Saved arrays of individual routines (their private scratch between calls).
struct Scratch {
  Array1<float> stats{Nl_max};         // stats_f, stats4sn
  Array1<float> clip_wei{Nl_max};      // Clip_Spectrum: weights on entry, residuals
  Array1<float> fsyn_m{Nl_max};        // kcalc_fsyn: the unsmoothed model
  Array1<float> slow_fsyn{Nl_max};     // slowf_chi2
  Array1<float> fk_fsyn{Nl_max};       // fk_chi2
  Array1<float> fun_vd{Nl_max};        // fun_vd_chi2
  Array1<float> fun_v0{Nl_max};        // fun_v0_chi2
  Array1<float> ssp_m{Nl_max};         // f_ssp_chi2_av: the reddened component
  Array1<float> AV_j_slow{Nb_max};     // fpar_slowchi2
  Array1<float> AV_j_fast{Nb_max};     // fpar_vfchi2
  Array1<float> AV_j{Nb_max};          // per-component extinctions (fit loop, fit schedule)
  GaussKernel gauss;                   // GaussSmooth kernel, filled once per call
  Array1<double> rho{Nl_max}, beta{Nl_max};  // calc_RC_terms
  // VeryFastF_chi2: the extinction terms of the last two extinction vectors;
  // set smat_cur holds those of the last full evaluation.
  ExtinctionTerms smat[2];
  int smat_cur = 0;
  unsigned long long rc_terms_count = 0;  // calls of calc_RC_terms
  AlignedVector<float> rc_block = AlignedVector<float>(static_cast<std::size_t>(Nb_pad) * 256);  // calc_RC_terms: a transposed block of the base
  SimdPath simd = default_simd_path();  // vector path of the fast chi2
  Array1<float> l_fromfile{Nlaw_max}, q_fromfile{Nlaw_max};  // extinction-law file
  // read_base: the grid of the component being read and the record of each
  // of its points, checked against the first component's grid.
  Array1<float> comp_l{Nl_max};
  Array1<int> comp_records{Nl_max};

  // Chains engine (one call).
  Array2<float> cpar_ave{Np_max, Nchains_max}, cpar_var{Np_max, Nchains_max};
  Array2<double> s_par{Np_max, Nchains_max}, s_par2{Np_max, Nchains_max};
  Array1<float> a_c{Nchains_max}, eff_c{Nchains_max};
  Array1<float> eps_engine{Np_max}, R_j{Np_max}, par_lo{Np_max}, par_hi{Np_max};
  Array1<float> trial{Np_max}, work_par{Np_max};
  Array1<float> chain_vals{Nchains_max};  // one parameter over the chains (statistics of the reports)

  // Chain-sample step line (savestep).
  Array1<float> step_x{Nb_max}, step_AV_j{Nb_max}, step_M{Nb_max};

  // Fit loop.
  Array1<float> eps_ini{Np_max}, eps_fin{Np_max}, eps{Np_max};

  // Results file: the solutions of the chain statistics (1 the best model, 2
  // the mean vector, 2 + ic chain ic), the best model's initial-mass
  // fractions (res_Mini_j; res_Mini_k takes those of the other solutions, not
  // written) and the value list of one written row.
  Array1<float> res_x{Nb_max}, res_AV_j{Nb_max}, res_Mini_j{Nb_max}, res_Mini_k{Nb_max};
  Array2<float> res_Mcor_j{Nb_max, Nchains_max + 2};
  Array1<float> res_AV{Nchains_max + 2}, res_chi2{Nchains_max + 2}, res_Mass{Nchains_max + 2};
  std::vector<Value> res_row = [] {
    std::vector<Value> v;
    v.reserve(Nchains_max + 3);
    return v;
  }();

  // Reduced-base refit.
  Spectra full_of_base{Nb_max, Nl_max};
  ChainSet short_chains;  // the chains on the reduced base
  Array1<int> keep{Np_max};
  Array1<int> saved_iYAV_flag{Nb_max};
  Array1<float> saved_low{Np_max}, saved_upp{Np_max}, saved_prob_help{Np_max};
  Array1<int> saved_i_help{Np_max};
  Array1<float> xn{Nb_max};
  Array1<int> idx{Nb_max};
};

// ------------------------------------------------------------ the state

struct State {
  // The seventeen shared records.
  Obs obs;
  Base base;
  OBase obase;
  AgeAndMet age_and_met;
  CalcMass calcmass;
  ParLimits parlimits;
  ScubiTechnicalParameters scubi;
  YavStuff yav_stuff;
  Array1<float> red_factor{Nl_max};
  RcAvStuff rc_av_stuff;
  RapidChi2 rapidchi2;
  SspChi2Stuff ssp_chi2_stuff;
  GoldenSearchAux goldensearch_aux;
  int fxk_fits = 0;
  int n_gauss = 0;
  float fscale_chi2 = 0;  // record scalechi2_factor

  Work work;
  Run run;
  Scratch scratch;
  // The base of an earlier run of the process, for the runs that use the
  // same files and fitting grid (input/base_cache).
  BaseCache base_cache{Nb_max, Nl_max};

  // Resets what a run must find empty, before its run record is read.
  void reset_for_run(float fscale_chi2_of_grid);
};

}  // namespace korvandel::core

#endif
