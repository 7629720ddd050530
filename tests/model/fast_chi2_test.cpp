#include "model/fast_chi2.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "extinction/red_term.hpp"
#include "model/fast_chi2_plain.hpp"
#include "model/simd.hpp"
#include "model/synth.hpp"
#include "core/state_fixture.hpp"

using namespace korvandel;
using korvandel::model::C1_index;
using korvandel::model::C2_index;
using korvandel::model::int_power;
using korvandel::model::plain_calc_RC_terms;
using korvandel::model::plain_vfchi2;
using korvandel::model::PlainTerms;
using korvandel::core::State;

namespace {

// A small deterministic generator (64-bit LCG), so fixtures do not depend on
// the standard library's distributions.
struct Lcg {
  std::uint64_t s;
  double uniform() {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(s >> 11) * (1.0 / 9007199254740992.0);
  }
  double range(double lo, double hi) { return lo + (hi - lo) * uniform(); }
};

// A smooth law rising to the blue, A(l)/A(V) = (l/5500)^-1.3, normalised at
// 4020 A as the reddening term of a run is.
float reddening_term(double l) {
  const double q_norm = std::pow(4020.0 / 5500.0, -1.3);
  return static_cast<float>(-0.4 * (std::pow(l / 5500.0, -1.3) - q_norm));
}

// N smooth components on Nl points from 3700 to 7000 A, an observed spectrum
// made of them (light fractions x_true) with extinction AV_obs and noise of
// relative size `noise`, weights 1/error for 2% errors with every 17th point
// masked.
// The problem is set up in the test program's one State.
State* make_problem(int N, int Nl, std::uint64_t seed, double AV_obs = 0.6, double noise = 0.02,
                    std::vector<float>* x_fit = nullptr) {
  State* st = &korvandel::testing::test_state();
  st->rc_av_stuff = core::RcAvStuff{};
  st->yav_stuff.iYAV_flag.fill(0);
  Lcg g{seed};
  st->base.N_base = N;
  st->obs.Nl_obs = Nl;
  std::vector<double> x_true(N);
  double xs = 0;
  for (double& x : x_true) xs += (x = g.range(0.1, 1.0));
  std::vector<double> slope(N), wiggle(N), period(N);
  for (int j = 0; j < N; ++j) {
    slope[j] = g.range(-0.4, 0.4);
    wiggle[j] = g.range(0.0, 0.3);
    period[j] = g.range(80.0, 400.0);
  }
  for (int i = 1; i <= Nl; ++i) {
    const double l = 3700.0 + 3300.0 * (i - 1) / std::max(Nl - 1, 1);
    st->obs.l_obs(i) = static_cast<float>(l);
    st->red_factor(i) = reddening_term(l);
    double model = 0;
    for (int j = 1; j <= N; ++j) {
      const double f = 1.0 + slope[j - 1] * (l - 4020.0) / 3300.0 +
                       wiggle[j - 1] * std::sin(l / period[j - 1]);
      st->base.f_base(j, i) = static_cast<float>(f);
      model += x_true[j - 1] / xs * f * std::pow(10.0, AV_obs * st->red_factor(i));
    }
    const double err = 0.02 * model;
    st->obs.f_obs(i) = static_cast<float>(model * (1.0 + noise * g.range(-1.7, 1.7)));
    st->obs.wei_obs(i) = i % 17 == 0 ? 0.0f : static_cast<float>(1.0 / err);
  }
  if (x_fit)
    for (int j = 0; j < N; ++j) x_fit->push_back(static_cast<float>(x_true[j] / xs));
  return st;
}

// Independent reference: the chi2 of the model sum_j |x_j| f_base(j, i)
// exp(AV_j rho_i), everything in double (rho_i with the single-precision ln 10
// of the series, so that the series converges to exactly this).
double reference_chi2(const State& st, const float* x, const float* AV_j) {
  const double ln10 = static_cast<float>(std::log(10.0));
  double chi2 = 0;
  for (int i = 1; i <= st.obs.Nl_obs; ++i) {
    double f = 0;
    for (int j = 1; j <= st.base.N_base; ++j)
      f += std::fabs(double(x[j - 1])) * st.base.f_base(j, i) *
           std::exp(double(AV_j[j - 1]) * ln10 * st.red_factor(i));
    const double r = st.obs.wei_obs(i) * (f - st.obs.f_obs(i));
    chi2 += r * r;
  }
  return chi2;
}

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }
std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

// Runs f once on each vector path the CPU has (AVX-512, AVX2, SSE2), with
// the fast chi2 of the test state on that path; the state's path is put back.
template <class F>
void on_every_path(F f) {
  core::State& st = korvandel::testing::test_state();
  const core::SimdPath saved = st.scratch.simd;
  for (int p = static_cast<int>(model::simd::cpu_path()); p >= 0; --p) {
    st.scratch.simd = static_cast<core::SimdPath>(p);
    SCOPED_TRACE(model::simd::path_name(st.scratch.simd));
    f();
  }
  st.scratch.simd = saved;
}

// Bits of two chi2 values, or both NaN.
::testing::AssertionResult same_value(float got, float want) {
  if (std::isnan(got) && std::isnan(want)) return ::testing::AssertionSuccess();
  if (bits(got) == bits(want)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << got << " instead of " << want;
}

void random_vectors(Lcg& g, int N, std::vector<float>& x, std::vector<float>& AV_j,
                    bool two_values) {
  x.resize(N);
  AV_j.resize(N);
  for (float& v : x) v = static_cast<float>(g.range(-0.05, 0.2));
  const float AV = static_cast<float>(g.range(0.0, 1.5)), YAV = static_cast<float>(g.range(0, 1));
  for (int j = 0; j < N; ++j)
    AV_j[j] = two_values ? (j % 3 == 1 ? AV + YAV : AV) : static_cast<float>(g.range(-0.2, 2.0));
}

}  // namespace

// ------------------------------------------------------------ bit-exactness

// The interleaved, blocked and vectorised loops against the plain ones: every
// C1/C2 entry and every chi2 bit for bit, over odd and even series lengths,
// component counts and point counts across the pass boundaries. The observed
// spectrum is fitted to 1e-5, so that chi2 is a difference of terms some 1e10
// times larger: a change in the order of any sum shows in its rounded value.
// Every vector path gives these bits.
TEST(FastChi2, TermsAndChi2MatchPlainLoopsBitForBit) {
  struct Case { int N, Nl, M; };
  on_every_path([] {
  for (const Case c : {Case{1, 3, 1}, Case{7, 257, 2}, Case{12, 600, 7}, Case{23, 511, 10},
                       Case{9, 300, 20}, Case{40, 256, 13}, Case{70, 300, 5}}) {
    SCOPED_TRACE(::testing::Message() << "N=" << c.N << " Nl=" << c.Nl << " M=" << c.M);
    std::vector<float> x_fit;
    const float AV_obs = 0.3f;
    auto st = make_problem(c.N, c.Nl, 1000 + c.N, AV_obs, 1e-5, &x_fit);
    st->rc_av_stuff.NRC_AV = c.M;
    std::ostringstream out;
    core::Writer msg(out);
    model::calc_RC_terms(*st, msg);
    EXPECT_EQ(out.str(), "");

    const PlainTerms p = plain_calc_RC_terms(*st);
    EXPECT_EQ(bits(st->rapidchi2.chi2_0), bits(p.chi2_0));
    EXPECT_EQ(bits(st->rapidchi2.rho_ave), bits(p.rho_ave));
    int bad = 0;
    for (int j = 1; j <= c.N; ++j)
      for (int m = 1; m <= c.M; ++m) {
        bad += bits(st->rapidchi2.C1[C1_index(m, j)]) != bits(p.C1[(j - 1) * c.M + m - 1]);
        for (int k = 1; k <= c.N; ++k)
          bad += bits(st->rapidchi2.C2[C2_index(m, j, k)]) !=
                 bits(p.C2[((j - 1) * c.N + k - 1) * c.M + m - 1]);
      }
    EXPECT_EQ(bad, 0) << "entries differing from the plain sums";

    Lcg g{77u + c.N};
    std::vector<float> x, AV_j;
    for (int trial = 0; trial < 10; ++trial) {
      random_vectors(g, c.N, x, AV_j, trial % 2 == 0);
      if (trial >= 4) {  // near the fit: one extinction, or one per component
        for (int j = 0; j < c.N; ++j) {
          x[j] = x_fit[j] * static_cast<float>(1.0 + 1e-6 * g.range(-1, 1));
          AV_j[j] = trial % 2 == 0 ? AV_obs : AV_obs + 1e-7f * static_cast<float>(j % 5);
        }
      }
      const float plain = plain_vfchi2(*st, x.data(), AV_j.data());
      if (plain < 0) continue;  // the resize path is tested on its own
      EXPECT_EQ(bits(model::VeryFastF_chi2(*st, x.data(), AV_j.data(), 0, msg)), bits(plain))
          << "trial " << trial << ": " << plain;
    }
  }
  });
}

// Moves of light fractions reuse the extinction terms: mode 1 after a full
// evaluation gives the full evaluation's value for the new fractions, for
// vectors with two extinction values and with one per component.
TEST(FastChi2, ReuseModeEqualsFullEvaluation) {
  auto st = make_problem(30, 400, 5);
  st->rc_av_stuff.NRC_AV = 9;
  std::ostringstream out;
  core::Writer msg(out);
  model::calc_RC_terms(*st, msg);
  Lcg g{9};
  for (bool two_values : {true, false}) {
    std::vector<float> x1, x2, AV_j, unused;
    random_vectors(g, 30, x1, AV_j, two_values);
    random_vectors(g, 30, x2, unused, two_values);
    model::VeryFastF_chi2(*st, x1.data(), AV_j.data(), 0, msg);
    const float reused = model::VeryFastF_chi2(*st, x2.data(), AV_j.data(), 1, msg);
    const float full = model::VeryFastF_chi2(*st, x2.data(), AV_j.data(), 0, msg);
    EXPECT_EQ(bits(reused), bits(full));
    EXPECT_NE(reused, model::VeryFastF_chi2(*st, x1.data(), AV_j.data(), 1, msg));
  }
  EXPECT_EQ(out.str(), "");
}

// The chains engine's pattern of calls: full evaluations at extinction
// vectors drawn from a small pool (so that A, B, A repeats, as after a rejected
// AV move), reuse-mode moves in between, light fractions of which many are
// exactly +0 or -0 (single zeros, runs of zeros, the first and last rows), and
// new series terms now and then (other base spectra, another series length,
// or the same length without calc_RC_terms). Every value must be the plain
// loops' value for the extinctions of the last full evaluation, bit for bit,
// on every vector path (the rows of zero fractions are formed when a later
// evaluation first needs them).
TEST(FastChi2, ZeroFractionsAndHeldExtinctionTermsMatchPlainLoops) {
  on_every_path([] {
  for (const int N : {37, 38, 131}) {
    SCOPED_TRACE(N);
    std::vector<float> x_fit;
    auto st = make_problem(N, 300, 400 + N, 0.3, 1e-5, &x_fit);
    st->rc_av_stuff.NRC_AV = 9;
    std::ostringstream out;
    core::Writer msg(out);
    model::calc_RC_terms(*st, msg);
    Lcg g{31u + N};
    std::vector<std::vector<float>> pool(4, std::vector<float>(N));
    for (int j = 0; j < N; ++j) {
      pool[0][j] = j % 4 == 2 ? 0.9f : 0.3f;  // AV and AV + YAV
      pool[1][j] = j % 4 == 2 ? 0.7f : 0.3f;
      pool[2][j] = static_cast<float>(g.range(-0.2, 1.2));  // one per component
      pool[3][j] = j % 2 ? 0.0f : -0.0f;  // zero extinctions of either sign
    }
    const std::vector<float>* last_full = nullptr;
    std::vector<float> x(N);
    int compared = 0, zeros = 0;
    for (int step = 0; step < 600; ++step) {
      if (step % 150 == 149) {  // new terms: the next evaluation is a full one
        const int kind = step / 150 % 3;
        if (kind == 0) st->base.f_base(N / 2, 100) *= 1.25f;
        if (kind == 2) st->rc_av_stuff.NRC_AV = 8;  // a shorter series from the same terms
        if (kind != 2) model::calc_RC_terms(*st, msg);
        last_full = nullptr;
      }
      for (int j = 0; j < N; ++j) {
        const double u = g.uniform();
        x[j] = u < 0.45 ? 0.0f : u < 0.6 ? -0.0f : x_fit[j] * static_cast<float>(g.range(0.5, 2));
      }
      if (step % 7 == 0) std::fill(x.begin() + N / 3, x.begin() + N / 3 + 5, 0.0f);
      if (step % 5 == 0) x[0] = x[N - 1] = x[N - 2] = 0.0f;
      for (float v : x) zeros += v == 0.0f;
      const bool full = last_full == nullptr || g.uniform() < 0.4;
      const std::vector<float>& AV_j =
          full ? pool[static_cast<std::size_t>(g.uniform() * 4)] : *last_full;
      const float plain = plain_vfchi2(*st, x.data(), AV_j.data());
      if (plain < 0) continue;  // the resize path is tested on its own
      const float fast = model::VeryFastF_chi2(*st, x.data(), AV_j.data(), full ? 0 : 1, msg);
      ASSERT_EQ(bits(fast), bits(plain)) << "step " << step << (full ? " full" : " reuse");
      if (full) last_full = &AV_j;
      ++compared;
    }
    EXPECT_GT(compared, 500);
    EXPECT_GT(zeros, 600 * N / 2);
    EXPECT_EQ(out.str(), "");
  }
  });
}

// The moves of a chain: one fraction at a time goes from zero to non-zero
// (the trial holds one fraction outside the packed support), from non-zero
// to zero, or changes; about half the trials are taken. Now and then the
// extinction moves and comes back (the held terms and their packed copy
// serve the full evaluation). Every value must be the plain loops', on every
// path; the first and last components are moved too.
TEST(FastChi2, MovesOfOneFractionMatchPlainLoops) {
  on_every_path([] {
    for (const int N : {45, 131}) {
      SCOPED_TRACE(N);
      std::vector<float> x_fit;
      auto st = make_problem(N, 300, 700 + N, 0.3, 1e-5, &x_fit);
      st->rc_av_stuff.NRC_AV = 7;
      std::ostringstream out;
      core::Writer msg(out);
      model::calc_RC_terms(*st, msg);
      Lcg g{5u + N};
      std::vector<float> AV_j(N, 0.3f), AV_b(N, 0.35f);
      for (int j = 0; j < N; j += 3) AV_j[j] = 0.8f;  // AV + YAV
      std::vector<float> p = x_fit;
      for (int j = 0; j < N; ++j)
        if (g.uniform() < 0.5) p[j] = 0.0f;
      ASSERT_EQ(bits(model::VeryFastF_chi2(*st, p.data(), AV_j.data(), 0, msg)),
                bits(plain_vfchi2(*st, p.data(), AV_j.data())));
      int compared = 0;
      for (int step = 0; step < 400; ++step) {
        std::vector<float> q = p;
        const int j = step % 17 == 0 ? (step % 2 ? 0 : N - 1)
                                     : static_cast<int>(g.uniform() * N);
        const double u = g.uniform();
        q[j] = q[j] == 0.0f ? x_fit[j] * static_cast<float>(g.range(0.5, 1.5))
               : u < 0.3    ? 0.0f
                            : q[j] * static_cast<float>(g.range(0.8, 1.2));
        if (step % 50 == 49) {  // an extinction move, rejected: the held terms come back
          ASSERT_EQ(bits(model::VeryFastF_chi2(*st, p.data(), AV_b.data(), 0, msg)),
                    bits(plain_vfchi2(*st, p.data(), AV_b.data())));
          ASSERT_EQ(bits(model::VeryFastF_chi2(*st, p.data(), AV_j.data(), 0, msg)),
                    bits(plain_vfchi2(*st, p.data(), AV_j.data())))
              << "step " << step;
        }
        const float plain = plain_vfchi2(*st, q.data(), AV_j.data());
        ASSERT_EQ(bits(model::VeryFastF_chi2(*st, q.data(), AV_j.data(), 1, msg)), bits(plain))
            << "step " << step;
        ++compared;
        if (g.uniform() < 0.5) p = q;
      }
      EXPECT_EQ(compared, 400);
      EXPECT_EQ(out.str(), "");
    }
  });
}

// Mode 1 reads the terms of the last full evaluation even after new series
// terms: a set whose rows were formed only for the non-zero fractions of that
// evaluation is completed from the terms it was formed with before they change.
TEST(FastChi2, ReuseAfterNewSeriesTermsReadsTheTermsOfTheLastFullEvaluation) {
  on_every_path([] {
    const int N = 29;
    auto st = make_problem(N, 300, 90);
    st->rc_av_stuff.NRC_AV = 7;
    std::ostringstream out;
    core::Writer msg(out);
    model::calc_RC_terms(*st, msg);
    std::vector<float> x_zeros(N, 0.0f), x(N), AV_j(N, 0.45f);
    for (int j = 0; j < N; ++j) x[j] = 0.01f + 0.002f * static_cast<float>(j);
    for (int j = 0; j < N; j += 4) x_zeros[j] = x[j];
    model::VeryFastF_chi2(*st, x_zeros.data(), AV_j.data(), 0, msg);
    const float before = plain_vfchi2(*st, x.data(), AV_j.data());
    for (int i = 1; i <= 300; ++i) st->base.f_base(3, i) *= 1.5f;
    model::calc_RC_terms(*st, msg);
    ASSERT_NE(bits(plain_vfchi2(*st, x.data(), AV_j.data())), bits(before));
    EXPECT_EQ(bits(model::VeryFastF_chi2(*st, x.data(), AV_j.data(), 1, msg)), bits(before));
  });
}

// A zero light fraction can be left out of the sums only while its terms are
// finite: with an infinite or NaN term in the row of a zero x_j, 0 Q_jk is NaN
// and so is the chi2, as in the plain loops. Non-finite terms come from the
// data (a NaN or an infinite flux at one point of the component) or from an
// extinction whose exponential overflows. An infinite fraction is kept and
// must give the plain loops' value too: +inf when the observed flux is
// negative (L_j > 0, nothing cancels), where adding its zero entries
// (inf times 0) would give NaN. Row 2 and rows that fall in various lanes of
// every vector width are tried.
TEST(FastChi2, NonFiniteTermsOfZeroFractionsReachTheSum) {
  on_every_path([] {
    const int N = 19;
    for (const int kind : {0, 1, 2, 3}) {
      for (const int j0 : {2, 6, 9, 16}) {  // the 1-based component concerned
        SCOPED_TRACE(::testing::Message() << "kind " << kind << " j=" << j0);
        auto st = make_problem(N, 200, 61);
        st->rc_av_stuff.NRC_AV = 6;
        std::ostringstream out;
        core::Writer msg(out);
        std::vector<float> x(N, 0.1f), AV_j(N, 0.4f);
        if (kind == 0) st->base.f_base(j0, 50) = NAN;
        if (kind == 3) st->base.f_base(j0, 50) = INFINITY;
        if (kind == 2)
          for (int i = 1; i <= 200; ++i) st->obs.f_obs(i) = -st->obs.f_obs(i);
        model::calc_RC_terms(*st, msg);
        if (kind == 1) AV_j[j0 - 1] = static_cast<float>(1000.0 / st->rapidchi2.rho_ave);
        x[j0 - 1] = kind == 2 ? INFINITY : 0.0f;
        const float plain = plain_vfchi2(*st, x.data(), AV_j.data());
        if (kind == 2) {
          EXPECT_EQ(plain, INFINITY);
        } else {
          EXPECT_TRUE(std::isnan(plain)) << plain;
        }
        EXPECT_TRUE(same_value(model::VeryFastF_chi2(*st, x.data(), AV_j.data(), 0, msg), plain));
        EXPECT_TRUE(same_value(model::VeryFastF_chi2(*st, x.data(), AV_j.data(), 1, msg), plain));
      }
    }
  });
}

TEST(FastChi2, IntegerPowers) {
  EXPECT_EQ(int_power(0.0, 0), 1.0);
  EXPECT_EQ(int_power(-0.0, 0), 1.0);
  EXPECT_EQ(int_power(0.0, 3), 0.0);
  EXPECT_EQ(int_power(-2.0, 5), -32.0);
  const double b = 1.1;
  EXPECT_EQ(bits(int_power(b, 6)), bits((b * b) * ((b * b) * (b * b))));  // b^2 (b^4)
  EXPECT_EQ(bits(int_power(b, 7)), bits(((b * (b * b)) * ((b * b) * (b * b)))));
}

// ------------------------------------------------------------ against the slow chi2

// With every AV_j = 0 only the m = 1 terms contribute: the fast value is the
// chi2 of the unreddened model, at any series length.
TEST(FastChi2, EqualsSlowChi2AtZeroExtinction) {
  auto st = make_problem(15, 700, 21);
  std::ostringstream out;
  core::Writer msg(out);
  Lcg g{4};
  std::vector<float> x, AV_j;
  random_vectors(g, 15, x, AV_j, true);
  std::fill(AV_j.begin(), AV_j.end(), 0.0f);
  const double ref = reference_chi2(*st, x.data(), AV_j.data());
  const double slow = model::slowf_chi2(*st, x.data(), AV_j.data());
  for (int M : {1, 4, 20}) {
    st->rc_av_stuff.NRC_AV = M;
    model::calc_RC_terms(*st, msg);
    const float fast = model::VeryFastF_chi2(*st, x.data(), AV_j.data(), 0, msg);
    EXPECT_NEAR(fast, ref, 2e-7 * ref) << "M=" << M;
    EXPECT_NEAR(fast, slow, 1e-5 * slow) << "M=" << M;  // the slow model is summed in single
  }
}

// For AV ~ 0.5 to 1 on a realistic reddening term the truncation error falls
// with every added pair of terms until it reaches single-precision rounding
// (from 8 and 0.8 at one term to 1e-8 at 13 terms on this fixture).
TEST(FastChi2, ConvergesToTheSlowChi2AsTermsAreAdded) {
  auto st = make_problem(20, 900, 33, 0.8);
  std::ostringstream out;
  core::Writer msg(out);
  Lcg g{12};
  std::vector<float> x(20, 0.05f), AV_j;
  for (float& v : x) v = static_cast<float>(g.range(0.02, 0.08));
  for (float AV : {0.5f, 1.0f}) {
    SCOPED_TRACE(AV);
    AV_j.assign(20, AV);
    for (int j = 0; j < 20; j += 4) AV_j[j] = AV + 0.4f;  // components with YAV
    const double ref = reference_chi2(*st, x.data(), AV_j.data());
    double previous = INFINITY;
    for (int M = 1; M <= 19; M += 2) {  // (an even length can go negative here)
      st->rc_av_stuff.NRC_AV = M;
      model::calc_RC_terms(*st, msg);
      const double err =
          std::fabs(model::VeryFastF_chi2(*st, x.data(), AV_j.data(), 0, msg) - ref) / ref;
      if (previous > 1e-6) {
        EXPECT_LT(err, previous) << "M=" << M;
      }
      previous = err;
      if (M >= 13) {
        EXPECT_LT(err, 2e-7) << "M=" << M;
      }
    }
    const double slow = model::slowf_chi2(*st, x.data(), AV_j.data());
    EXPECT_NEAR(model::VeryFastF_chi2(*st, x.data(), AV_j.data(), 0, msg), slow, 1e-5 * slow);
  }
  EXPECT_EQ(out.str(), "");
}

// A constant reddening term makes every beta_i exactly 0 (0.25 ln 10 sums
// exactly): one term is exact for any AV, and further terms add exact zeros.
TEST(FastChi2, ConstantReddeningTermNeedsOneTerm) {
  auto st = make_problem(6, 300, 8);
  for (int i = 1; i <= 300; ++i) st->red_factor(i) = 0.25f;
  std::ostringstream out;
  core::Writer msg(out);
  std::vector<float> x = {0.1f, 0.3f, -0.2f, 0.05f, 0.2f, 0.1f};
  std::vector<float> AV_j = {2.0f, 2.0f, 3.5f, 2.0f, 0.0f, 2.0f};
  st->rc_av_stuff.NRC_AV = 1;
  model::calc_RC_terms(*st, msg);
  for (int i = 1; i <= 300; ++i) ASSERT_EQ(st->scratch.beta(i), 0.0);
  const float one = model::VeryFastF_chi2(*st, x.data(), AV_j.data(), 0, msg);
  const double ref = reference_chi2(*st, x.data(), AV_j.data());
  EXPECT_NEAR(one, ref, 2e-7 * ref);
  st->rc_av_stuff.NRC_AV = 6;
  model::calc_RC_terms(*st, msg);
  EXPECT_EQ(bits(model::VeryFastF_chi2(*st, x.data(), AV_j.data(), 0, msg)), bits(one));
}

// ------------------------------------------------------------ series length

TEST(FastChi2, SeriesLongerThanTheCapIsCutWithFramedMessage) {
  auto st = make_problem(4, 50, 2);
  st->rc_av_stuff.NRC_AV = 21;
  std::ostringstream out;
  core::Writer msg(out);
  model::calc_RC_terms(*st, msg);
  const std::string at(55, '@');
  EXPECT_EQ(out.str(),
            at + "\n[calc_RC_terms] SERIOUS BUG! NRC_AV > NRCAV_max  21 20\n" + at + "\n");
  EXPECT_EQ(st->rc_av_stuff.NRC_AV, 20);
  EXPECT_EQ(st->rc_av_stuff.i_RC_CRASH_FLAG, 1);
  const PlainTerms p = plain_calc_RC_terms(*st);  // the terms are those of 20
  EXPECT_EQ(bits(st->rapidchi2.C2[C2_index(20, 4, 3)]), bits(p.C2[((3 * 4) + 2) * 20 + 19]));
}

namespace {

// One component fitted exactly (f_obs = x f 10^(AV r)) at a large AV: the
// truncated series of the cross term misses positive terms and goes negative.
State* exact_one_component(float AV) {
  auto st = make_problem(1, 200, 3);
  for (int i = 1; i <= 200; ++i) {
    st->red_factor(i) = static_cast<float>(0.6 * (i - 100.5) / 100.0);
    st->obs.f_obs(i) = static_cast<float>(0.7 * st->base.f_base(1, i) *
                                          std::pow(10.0, AV * st->red_factor(i)));
    st->obs.wei_obs(i) = 1.0f / (0.01f * st->obs.f_obs(i));
  }
  return st;
}

std::string resized_line(int n, float chi2) {
  return "[VeryFastF_chi2] ATT!! Resized NRC_AV to" + core::format_I(n, 3) + "  because chi2 = " +
         core::format_F(chi2, 12, 3) + "!\n";
}

}  // namespace

// A negative value adds one term per retry until the value is not negative;
// a retry is a full evaluation even when the caller asked for mode 1.
TEST(FastChi2, NegativeChi2AddsTermsUntilNonNegative) {
  const float AV = 3.0f, x = 0.7f, x_far = 0.01f;
  auto st = exact_one_component(AV);
  std::ostringstream out;
  core::Writer msg(out);
  // The values expected at each length, by the plain loops.
  std::vector<float> plain(21);
  for (int M = 1; M <= 20; ++M) {
    st->rc_av_stuff.NRC_AV = M;
    model::calc_RC_terms(*st, msg);
    plain[M] = plain_vfchi2(*st, &x, &AV);
  }
  ASSERT_LT(plain[2], 0.0f);
  int M_ok = 3;
  while (M_ok <= 20 && plain[M_ok] < 0) ++M_ok;
  ASSERT_LE(M_ok, 20);

  st->rc_av_stuff.NRC_AV = 2;
  model::calc_RC_terms(*st, msg);
  EXPECT_GE(model::VeryFastF_chi2(*st, &x_far, &AV, 0, msg), 0.0f);  // terms held for AV
  ASSERT_EQ(out.str(), "");
  const float chi2 = model::VeryFastF_chi2(*st, &x, &AV, 1, msg);
  std::string expected;
  for (int M = 2; M < M_ok; ++M) expected += resized_line(M + 1, plain[M]);
  EXPECT_EQ(out.str(), expected);
  EXPECT_EQ(st->rc_av_stuff.NRC_AV, M_ok);
  EXPECT_EQ(bits(chi2), bits(plain[M_ok]));
  EXPECT_EQ(st->rc_av_stuff.i_RC_CRASH_FLAG, 0);

  // The same through the parameter vector (x, AV, YAV, fn), whose reuse mode
  // forms the extinctions only when the series must grow.
  st->rc_av_stuff.NRC_AV = 2;
  model::calc_RC_terms(*st, msg);
  const float far[4] = {x_far, AV, 0.0f, 1.0f}, near[4] = {x, AV, 0.0f, 1.0f};
  EXPECT_GE(model::fpar_vfchi2(*st, 4, far, 0, msg), 0.0f);
  out.str("");
  EXPECT_EQ(bits(model::fpar_vfchi2(*st, 4, near, 1, msg)), bits(plain[M_ok]));
  EXPECT_EQ(out.str(), expected);
}

// Once the crash flag is set (earlier in the run, or by the resize itself at
// the cap) the negative value is returned after one resize.
TEST(FastChi2, NegativeChi2WithCrashFlagIsReturned) {
  const float AV = 3.0f, x = 0.7f;
  {
    auto st = exact_one_component(AV);
    std::ostringstream out;
    core::Writer msg(out);
    st->rc_av_stuff.NRC_AV = 2;
    st->rc_av_stuff.i_RC_CRASH_FLAG = 1;
    model::calc_RC_terms(*st, msg);
    const float negative = plain_vfchi2(*st, &x, &AV);
    ASSERT_LT(negative, 0.0f);
    EXPECT_EQ(bits(model::VeryFastF_chi2(*st, &x, &AV, 0, msg)), bits(negative));
    EXPECT_EQ(out.str(), resized_line(3, negative));
    EXPECT_EQ(st->rc_av_stuff.NRC_AV, 3);
    // Mode 1 still reads the terms of the last full evaluation, those of the
    // two-term series; a full evaluation forms them from the new series.
    out.str("");
    EXPECT_EQ(bits(model::VeryFastF_chi2(*st, &x, &AV, 1, msg)), bits(negative));
    EXPECT_EQ(out.str(), resized_line(4, negative));
    const float four = plain_vfchi2(*st, &x, &AV);
    ASSERT_LT(four, 0.0f);
    out.str("");
    EXPECT_EQ(bits(model::VeryFastF_chi2(*st, &x, &AV, 0, msg)), bits(four));
    EXPECT_EQ(out.str(), resized_line(5, four));
  }
  {
    // At 20 terms an extinction of 40 magnitudes is still far from converged.
    const float AV_big = 40.0f;
    auto st = exact_one_component(AV_big);
    std::ostringstream out;
    core::Writer msg(out);
    st->rc_av_stuff.NRC_AV = 20;
    model::calc_RC_terms(*st, msg);
    const float negative = plain_vfchi2(*st, &x, &AV_big);
    ASSERT_LT(negative, 0.0f);
    EXPECT_EQ(bits(model::VeryFastF_chi2(*st, &x, &AV_big, 0, msg)), bits(negative));
    const std::string at(55, '@');
    EXPECT_EQ(out.str(), resized_line(21, negative) + at +
                             "\n[calc_RC_terms] SERIOUS BUG! NRC_AV > NRCAV_max  21 20\n" + at +
                             "\n");
    EXPECT_EQ(st->rc_av_stuff.NRC_AV, 20);
    EXPECT_EQ(st->rc_av_stuff.i_RC_CRASH_FLAG, 1);
  }
}

// The parameter vector: x_1..x_N, AV, YAV (added where iYAV_flag is 1), fn
// (not used).
TEST(FastChi2, ParameterVectorUnpacksLikeTheSlowTwin) {
  auto st = make_problem(5, 300, 17);
  st->rc_av_stuff.NRC_AV = 10;
  std::ostringstream out;
  core::Writer msg(out);
  model::calc_RC_terms(*st, msg);
  for (int j = 1; j <= 5; ++j) st->yav_stuff.iYAV_flag(j) = j == 2 ? 1 : (j == 4 ? 2 : 0);
  std::vector<float> par = {0.2f, 0.1f, 0.3f, 0.25f, 0.15f, 0.4f, 0.5f, 123.0f};
  const std::vector<float> AV_j = {0.4f, 0.9f, 0.4f, 0.4f, 0.4f};
  const float fast = model::fpar_vfchi2(*st, 8, par.data(), 0, msg);
  EXPECT_EQ(bits(fast), bits(plain_vfchi2(*st, par.data(), AV_j.data())));
  par[7] = 1.0f;
  EXPECT_EQ(bits(model::fpar_vfchi2(*st, 8, par.data(), 1, msg)), bits(fast));
  EXPECT_NEAR(fast, model::fpar_slowchi2(*st, 8, par.data()), 1e-5 * fast);
}
