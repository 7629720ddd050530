#include "spectral/stats.hpp"

#include <cmath>

#include "core/stop.hpp"

namespace korvandel::spectral {

using core::F;
using core::Lit;

// Sums of this family are accumulated in double and rounded to single
// precision once, where the result is stored.

void calc_Fnorm(int N, const float* l, const float* f, float l_norm, float& f_norm,
                core::Writer& msg) {
  for (int i = 1; i <= N - 1; ++i) {
    const float l1 = l[i - 1], l2 = l[i];
    if (l1 <= l_norm && l_norm <= l2) {
      const float f1 = f[i - 1], f2 = f[i];
      // Single precision, in this order: slope, times the distance to l(i+1),
      // plus f(i+1); at l_norm = l(i+1) the value is f(i+1) exactly.
      const float slope = (f2 - f1) / (l2 - l1);
      const float step = slope * (l_norm - l2);
      f_norm = f2 + step;
      return;
    }
  }
  const float l_first = N >= 1 ? l[0] : 0.0f;
  const float l_last = N >= 1 ? l[N - 1] : 0.0f;
  msg.write({Lit("[calc_Fnorm] Spectrum does NOT contain l_norm = "), F(7, 1), Lit(" l goes from "),
             F(7, 1), Lit(" -> "), F(7, 1)},
            {l_norm, l_first, l_last});
  throw core::Stop("l_norm outside the spectrum");
}

void avevar(const float* data, int n, float& ave, float& var) {
  double s = 0.0;
  for (int j = 0; j < n; ++j) s += data[j];
  ave = static_cast<float>(s / n);  // the mean is stored in single precision
  // Compensated two-pass variance (Numerical Recipes sec. 14.1): the sum of
  // the deviations corrects the rounding error of the mean.
  double ep = 0.0, v = 0.0;
  for (int j = 0; j < n; ++j) {
    const double d = static_cast<double>(data[j]) - static_cast<double>(ave);
    ep += d;
    v += d * d;
  }
  var = static_cast<float>((v - ep * ep / n) / (n - 1));
  if (var < 0) var = 0;  // rounding must not give a negative variance
}

void sort(int n, float* ra) {
  // Heapsort (Numerical Recipes sec. 8.3), 1-based as there: the hiring phase
  // builds a max-heap, the retirement phase moves the largest remaining value
  // to the end of the array.
  if (n < 2) return;
  auto a = [ra](int k) -> float& { return ra[k - 1]; };
  int l = n / 2 + 1;
  int ir = n;
  for (;;) {
    float rra;
    if (l > 1) {
      rra = a(--l);
    } else {
      rra = a(ir);
      a(ir) = a(1);
      if (--ir == 1) {
        a(1) = rra;
        return;
      }
    }
    int i = l;
    int j = l + l;
    while (j <= ir) {
      if (j < ir && a(j) < a(j + 1)) ++j;
      if (rra < a(j)) {
        a(i) = a(j);
        i = j;
        j += j;
      } else {
        j = ir + 1;
      }
    }
    a(i) = rra;
  }
}

void mdian1(float* x, int n, float& xmed) {
  sort(n, x);
  const int m = n / 2;
  if (n % 2 == 0) {
    xmed = 0.5f * (x[m - 1] + x[m]);  // single precision: sum, then half
  } else {
    xmed = x[m];
  }
}

void stats_f(int N, const float* l, const float* f, float llow, float lupp, float& ave,
             float& sig, float& med, core::Array1<float>& scratch) {
  int n = 0;
  for (int i = 0; i < N; ++i) {
    if (llow <= l[i] && l[i] <= lupp) scratch(++n) = f[i];
  }
  ave = sig = med = 0;
  if (n >= 2) {
    float var = 0;
    avevar(scratch.data(), n, ave, var);
    sig = std::sqrt(var);
    mdian1(scratch.data(), n, med);
  }
}

void stats4sn(int N, const float* l, const float* f, const float* w, float llow, float lupp,
              float& ave, float& sig, core::Array1<float>& scratch) {
  int n = 0;
  for (int i = 0; i < N; ++i) {
    if (llow <= l[i] && l[i] <= lupp && w[i] > 0) scratch(++n) = f[i];
  }
  ave = sig = 0;
  if (n >= 2) {
    float var = 0;
    avevar(scratch.data(), n, ave, var);
    sig = std::sqrt(var);
  }
}

float sum_of_x(const float* x, int N) {
  double s = 0.0;
  for (int i = 0; i < N; ++i) s += std::fabs(x[i]);
  return static_cast<float>(s);
}

float f_adev(const core::Obs& obs, const float* f_syn) {
  // A point with f_obs = 0 has no relative deviation: it is left out of the
  // mean like an unweighted point, and no point at all gives 0.
  double s = 0.0;
  int n = 0;
  for (int i = 1; i <= obs.Nl_obs; ++i) {
    const float fo = obs.f_obs(i);
    if (obs.wei_obs(i) > 0 && fo != 0.0f) {
      s += std::fabs((fo - f_syn[i - 1]) / fo);  // the ratio in single precision
      ++n;
    }
  }
  if (n == 0) return 0.0f;
  return static_cast<float>(s / n * 100.0);
}

}  // namespace korvandel::spectral
