#include "model/gauss_smooth.hpp"

#include <cmath>
#include <string>

#include "core/stop.hpp"

namespace korvandel::model {

namespace {

constexpr double kClight = 299792.5;    // speed of light, km/s, with this last digit
constexpr float kSqrt2Pi = 2.5066283f;  // sqrt(2 pi) in single precision
constexpr int kStackNodes = 1024;       // kernels up to this size keep their divisors on the stack

// The output points, with the kernel weights w and the Doppler divisor of
// node k given by divisor(k).
template <class Divisor>
void smooth_points(int N_in, const float* l_in, const float* f_in, double dl, int n_gauss,
                   const float* w, float dy, const Divisor& divisor, int N_out, const float* l_out,
                   float* f_out) {
  const double l_first = l_in[0];
  const double l_last = l_in[N_in - 1];
  const float f_first = f_in[0];
  const float f_last = f_in[N_in - 1];
  for (int i = 0; i < N_out; ++i) {
    const double lo = l_out[i];
    float sum = 0.0f;
    for (int k = 0; k < n_gauss; ++k) {
      // Rest-frame wavelength of this node, divided in double. It is kept in
      // double for the bracketing and the offset from grid point m, and the
      // offset is stored as a single-precision real: rounding the wavelength
      // itself to single would cost up to half its ulp (2.4e-4 A at 4000 A)
      // in the interpolated flux.
      const double lp = lo / divisor(k);
      float f;
      if (lp < l_first) {
        f = f_first;
      } else if (lp > l_last) {
        f = f_last;
      } else {
        // Interval index found arithmetically on the evenly spaced grid
        // (1-based m: points m and m + 1). Rounding can push m to N_in when
        // lp is at or just below the last point: the value there is f_in(N_in).
        const int m = static_cast<int>((lp - l_first) / dl + 1.0);
        if (m >= N_in) {
          f = f_last;
        } else {
          const float lk = l_in[m - 1];
          const float fk = f_in[m - 1];
          const float t = static_cast<float>(lp - lk);  // offset from point m, single
          f = fk + t * (f_in[m] - fk) / (l_in[m] - lk);  // ((t)(df))/(step), single
        }
      }
      sum = sum + w[k] * f;  // single-precision product and sum, nodes in order
    }
    f_out[i] = sum * dy / kSqrt2Pi;  // (sum dy) / sqrt(2 pi), single precision
  }
}

}  // namespace

void GaussSmooth(int N_in, const float* l_in, const float* f_in, float v0, float vd, int n_gauss,
                 int N_out, const float* l_out, float* f_out, core::GaussKernel& kernel,
                 core::Writer& msg) {
  if (n_gauss <= 4) {
    msg.free(" [GaussSmooth] nu too small! ", n_gauss);
    throw core::Stop("GaussSmooth: n_gauss = " + std::to_string(n_gauss));
  }
  const float dy = 12.0f / static_cast<float>(n_gauss - 1);
  const double dl = l_in[1] - l_in[0];  // the step, a single-precision difference
  const double avd = std::fabs(vd);  // a negative dispersion acts as a positive one
  const double dv0 = v0;

  // The kernel depends only on the node: its abscissa y_k (a running
  // single-precision sum from -6, dy added after each node), its weight
  // exp(-y_k^2/2) evaluated in double and rounded to single, and the Doppler
  // divisor 1 + (v0 + y_k |vd|)/c in double. Computed once per call, these
  // are the values an inline evaluation would give at every output point.
  // Within the capacity reserved at start-up the resize allocates nothing.
  kernel.y.resize(static_cast<std::size_t>(n_gauss));
  kernel.w.resize(static_cast<std::size_t>(n_gauss));
  float y = -6.0f;
  for (int k = 0; k < n_gauss; ++k) {
    kernel.y[k] = y;
    const double yd = y;
    kernel.w[k] = static_cast<float>(std::exp(-yd * yd / 2.0));  // rounded to single
    y = y + dy;  // running single-precision sum, as the nodes are stepped
  }
  const auto doppler = [&](int k) {
    return 1.0 + (dv0 + static_cast<double>(kernel.y[k]) * avd) / kClight;
  };

  if (n_gauss <= kStackNodes) {
    double den[kStackNodes];
    for (int k = 0; k < n_gauss; ++k) den[k] = doppler(k);
    smooth_points(N_in, l_in, f_in, dl, n_gauss, kernel.w.data(), dy,
                  [&](int k) { return den[k]; }, N_out, l_out, f_out);
  } else {
    smooth_points(N_in, l_in, f_in, dl, n_gauss, kernel.w.data(), dy, doppler, N_out, l_out,
                  f_out);
  }
}

}  // namespace korvandel::model
