#include "spectral/rebin.hpp"

#include <algorithm>
#include <cmath>

#include "core/rounding.hpp"
#include "core/stop.hpp"

namespace korvandel::spectral {

using core::F;
using core::I;
using core::Lit;
using core::trunc_int;  // int() of a wavelength

namespace {

// Bin edges of a grid l(1..N), in double precision: the lower edge of bin 1 is
// l(1) - (l(2) - l(1))/2, that of bin i > 1 the midpoint of l(i-1) and l(i);
// the upper edge of bin N is l(N) + (l(N) - l(N-1))/2, that of bin i < N the
// midpoint of l(i) and l(i+1). Neighbouring bins share their edge. A grid of
// one point has a bin of zero width.
double lower_edge(const float* l, int N, int i) {
  const double a = l[i - 1];
  if (i > 1) return 0.5 * (static_cast<double>(l[i - 2]) + a);
  return N >= 2 ? a - 0.5 * (static_cast<double>(l[1]) - a) : a;
}
double upper_edge(const float* l, int N, int i) {
  const double a = l[i - 1];
  if (i < N) return 0.5 * (a + static_cast<double>(l[i]));
  return N >= 2 ? a + 0.5 * (a - static_cast<double>(l[N - 2])) : a;
}

// Index copy for an input on a model grid with point j at j + offset A.
void fast_copy(const char* scheme, int offset, int N_in, const float* l_in, const float* f_in,
               int N_out, const float* l_out, float* f_out, core::Writer& msg) {
  const std::string bug = std::string(" [RebinSpec] BUG in ") + scheme + " scheme! ";
  for (int i = 1; i <= N_out; ++i) {
    const int li = trunc_int(l_out[i - 1]);
    const int j = li - offset;
    // An index beyond the input grid is the same failure as a wrong
    // wavelength at that index (the grid is not the assumed model grid).
    const bool inside = j >= 1 && j <= N_in;
    if (inside) f_out[i - 1] = f_in[j - 1];
    if (!inside || li != trunc_int(l_in[j - 1])) {
      if (inside) {
        msg.free(bug, i, l_out[i - 1], j, l_in[j - 1]);
      } else {
        msg.free(bug, i, l_out[i - 1], j);
      }
      msg.free(" [RebinSpec] Try setting", " i_FastBC03_FLAG = 0 in arq_config");
      throw core::Stop(std::string("RebinSpec: input is not the ") + scheme + " grid");
    }
  }
}

}  // namespace

void RebinSpec(int i_FastBC03_FLAG, int N_in, const float* l_in, const float* f_in, int N_out,
               const float* l_out, float* f_out, core::Writer& msg) {
  if (i_FastBC03_FLAG > 0 && N_out >= 2) {
    const float step = l_out[1] - l_out[0];  // single precision, compared exactly
    if (step != 1.0f) {
      msg.write({Lit(" [RebinSpec] Tried FastBC03-"),
                 Lit("rebinning but dl NE 1 Angs. Going for slow rebinning!"), I(4), F(8, 3)},
                {i_FastBC03_FLAG, step});
    } else {
      const int first = trunc_int(l_out[0]), last = trunc_int(l_out[N_out - 1]);
      if (i_FastBC03_FLAG == 1 && first > 3221 && last <= 9300) {
        fast_copy("FastBC03", 2974, N_in, l_in, f_in, N_out, l_out, f_out, msg);
        return;
      }
      if (i_FastBC03_FLAG == 2 && first > 3000 && last <= 6996) {
        fast_copy("FastBR04", 3000, N_in, l_in, f_in, N_out, l_out, f_out, msg);
        return;
      }
    }
  }

  // General scheme: the mean flux density over each output bin, every input
  // bin weighted by its overlap with it. Both grids increase, so the input
  // bins that overlap output bin i are a run ja..jb, and both ends move only
  // forward with i: one walk over the two grids finds every run. Each output
  // value is the sum of the same overlapping bins, in increasing j, with the
  // same arithmetic as the loop over all input bins.
  int ja = 1;  // first input bin whose upper edge may lie above lo_o
  int jb = 0;  // last input bin whose lower edge lies below hi_o
  for (int i = 1; i <= N_out; ++i) {
    const double lo_o = lower_edge(l_out, N_out, i);
    const double hi_o = upper_edge(l_out, N_out, i);
    while (ja <= N_in && !(lo_o < upper_edge(l_in, N_in, ja))) ++ja;
    while (jb < N_in && lower_edge(l_in, N_in, jb + 1) < hi_o) ++jb;
    double sum = 0.0;
    for (int j = ja; j <= jb; ++j) {
      const double lo_i = lower_edge(l_in, N_in, j);
      const double hi_i = upper_edge(l_in, N_in, j);
      if (lo_i < hi_o && lo_o < hi_i) {
        sum += static_cast<double>(f_in[j - 1]) * (std::min(hi_i, hi_o) - std::max(lo_i, lo_o));
      }
    }
    const double width = hi_o - lo_o;
    f_out[i - 1] = width > 0.0 ? static_cast<float>(sum / width) : 0.0f;  // rounded once
  }
}

}  // namespace korvandel::spectral
