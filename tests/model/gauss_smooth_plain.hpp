// The kinematic convolution written plainly, every kernel node evaluated
// inline at every output point: the second route that GaussSmooth, which
// builds its kernel once per call, must match bit for bit.
#ifndef KORVANDEL_TESTS_MODEL_GAUSS_SMOOTH_PLAIN_HPP
#define KORVANDEL_TESTS_MODEL_GAUSS_SMOOTH_PLAIN_HPP

#include <cmath>

namespace korvandel::plain {

// N points of an evenly spaced grid l with fluxes f, smoothed at (v0, vd) with
// n nodes onto the same grid.
inline void gauss_smooth_plain(int N, const float* l, const float* f, float v0, float vd, int n,
                               float* out) {
  const float dy = 12.0f / static_cast<float>(n - 1);
  const float dl = l[1] - l[0];
  for (int i = 0; i < N; ++i) {
    float sum = 0.0f;
    float y = -6.0f;
    for (int k = 0; k < n; ++k) {
      const double lp =
          double(l[i]) / (1.0 + (double(v0) + double(y) * std::fabs(double(vd))) / 299792.5);
      float fv;
      if (lp < l[0]) {
        fv = f[0];
      } else if (lp > l[N - 1]) {
        fv = f[N - 1];
      } else {
        const int m = static_cast<int>((lp - l[0]) / dl + 1.0);
        fv = m >= N ? f[N - 1]
                    : f[m - 1] + static_cast<float>(lp - l[m - 1]) * (f[m] - f[m - 1]) /
                                     (l[m] - l[m - 1]);
      }
      sum = sum + static_cast<float>(std::exp(-double(y) * double(y) / 2.0)) * fv;
      y = y + dy;
    }
    out[i] = sum * dy / 2.5066283f;
  }
}

}  // namespace korvandel::plain

#endif
