// The general resampling scheme written as the plain double loop over all
// output and input bins, with the same edge and sum arithmetic as RebinSpec:
// the reference of the resampling tests and benchmark.
#ifndef KORVANDEL_TESTS_SPECTRAL_REBIN_PLAIN_HPP
#define KORVANDEL_TESTS_SPECTRAL_REBIN_PLAIN_HPP

#include <algorithm>

namespace korvandel::testing {

inline void rebin_plain(int N_in, const float* l_in, const float* f_in, int N_out,
                        const float* l_out, float* f_out) {
  auto lo = [](const float* l, int N, int i) -> double {
    if (i > 1) return 0.5 * (static_cast<double>(l[i - 2]) + static_cast<double>(l[i - 1]));
    const double a = l[0];
    return N >= 2 ? a - 0.5 * (static_cast<double>(l[1]) - a) : a;
  };
  auto hi = [](const float* l, int N, int i) -> double {
    if (i < N) return 0.5 * (static_cast<double>(l[i - 1]) + static_cast<double>(l[i]));
    const double a = l[N - 1];
    return N >= 2 ? a + 0.5 * (a - static_cast<double>(l[N - 2])) : a;
  };
  for (int i = 1; i <= N_out; ++i) {
    const double lo_o = lo(l_out, N_out, i), hi_o = hi(l_out, N_out, i);
    double sum = 0.0;
    for (int j = 1; j <= N_in; ++j) {
      const double lo_i = lo(l_in, N_in, j), hi_i = hi(l_in, N_in, j);
      if (lo_i < hi_o && lo_o < hi_i) {
        sum += static_cast<double>(f_in[j - 1]) * (std::min(hi_i, hi_o) - std::max(lo_i, lo_o));
      }
    }
    const double width = hi_o - lo_o;
    f_out[i - 1] = width > 0.0 ? static_cast<float>(sum / width) : 0.0f;
  }
}

}  // namespace korvandel::testing

#endif
