#include "extinction/laws.hpp"

#include <cmath>
#include <string>

#include "core/stop.hpp"

namespace korvandel::extinction {

namespace {

// Every constant below is a single-precision value and every operation is
// done in single precision; powers with integer exponents are successive
// products (y2 = y*y, y3 = y2*y, ...), each term is coefficient * power, and
// the terms are added left to right as the formulas are written.

// Table HZ-A: the tabulated Galactic curve A(l)/A(V) (Allen 1976). Row 10
// is (3330, 1.69) for "HZ1" and (3330, 1.682) for "HZ3".
constexpr int kNHz = 20;
constexpr float kHzL[kNHz] = {1000.f, 1110.f, 1250.f, 1430.f, 1670.f, 2000.f,  2220.f,
                              2500.f, 2850.f, 3330.f, 3650.f, 4000.f, 4400.f,  5000.f,
                              5530.f, 6700.f, 9000.f, 10000.f, 20000.f, 100000.f};
constexpr float kHzQ[kNHz] = {4.2f,  3.7f,  3.3f,  3.0f,  2.7f,  2.8f,  2.9f,
                              2.3f,  1.97f, 1.69f, 1.58f, 1.45f, 1.32f, 1.13f,
                              1.0f,  0.74f, 0.46f, 0.38f, 0.11f, 0.0f};
constexpr float kHz3Row10 = 1.682f;

// Table HZ-S: the SMC curve E(l-V)/E(B-V) (Prevot et al. 1984), R_V = 2.72.
constexpr int kNSmc = 30;
constexpr float kSmcL[kNSmc] = {1275.f, 1330.f, 1385.f, 1435.f, 1490.f, 1545.f,  1595.f,  1647.f,
                                1700.f, 1755.f, 1810.f, 1860.f, 1910.f, 2000.f,  2115.f,  2220.f,
                                2335.f, 2445.f, 2550.f, 2665.f, 2778.f, 2890.f,  2995.f,  3105.f,
                                3704.f, 4255.f, 5291.f, 12500.f, 16500.f, 22000.f};
constexpr float kSmcE[kNSmc] = {13.54f, 12.52f, 11.51f, 10.8f, 9.84f, 9.28f, 9.06f, 8.49f,
                                8.01f,  7.71f,  7.17f,  6.9f,  6.76f, 6.38f, 5.85f, 5.3f,
                                4.53f,  4.24f,  3.91f,  3.49f, 3.15f, 3.0f,  2.65f, 2.29f,
                                1.81f,  1.0f,   0.0f,   -2.02f, -2.36f, -2.47f};
constexpr float kRvSmc = 2.72f;

// Parameters of `red` for "HZ2" and "HZ3".
struct UvCurve {
  float x0, gamma, c1, c2, c3, c4, R_V, l_last;
};
constexpr UvCurve kHz2Uv{4.595f, 1.051f, -0.38f, 0.74f, 3.96f, 0.26f, 3.1f, 3650.f};
constexpr UvCurve kHz3Uv{4.608f, 0.994f, -0.69f, 0.89f, 2.55f, 0.50f, 3.1f, 3330.f};

// Table 4 of Gordon et al. 2003: x in 1/micron and A(l)/A(V).
constexpr int kNGordon = 29;
constexpr float x_gordon[kNGordon] = {0.455f, 0.606f, 0.8f,   1.235f, 1.538f, 1.818f,
                                      2.273f, 2.703f, 3.375f, 3.625f, 3.875f, 4.125f,
                                      4.375f, 4.625f, 4.875f, 5.125f, 5.375f, 5.625f,
                                      5.875f, 6.125f, 6.375f, 6.625f, 6.875f, 7.125f,
                                      7.375f, 7.625f, 7.875f, 8.125f, 8.375f};
constexpr float q_smcbar[kNGordon] = {0.016f, 0.169f, 0.131f, 0.567f, 0.801f, 1.0f,
                                      1.374f, 1.672f, 2.0f,   2.22f,  2.428f, 2.661f,
                                      2.947f, 3.161f, 3.293f, 3.489f, 3.637f, 3.866f,
                                      4.013f, 4.243f, 4.472f, 4.776f, 5.0f,   5.272f,
                                      5.575f, 5.795f, 6.074f, 6.297f, 6.436f};
constexpr float q_lmc2[kNGordon] = {0.101f, 0.097f, 0.299f, 0.5004f, 0.76f,  1.0f,
                                    1.349f, 1.665f, 1.899f, 2.067f,  2.249f, 2.447f,
                                    2.777f, 2.922f, 2.921f, 2.812f,  2.805f, 2.863f,
                                    2.932f, 3.06f,  3.11f,  3.299f,  3.408f, 3.515f,
                                    3.67f,  3.862f, 3.937f, 4.055f,  3.969f};
constexpr float q_lmcave[kNGordon] = {0.03f,  0.186f, 0.257f, 0.4705f, 0.7457f, 1.0f,
                                      1.293f, 1.518f, 1.786f, 1.969f,  2.149f,  2.391f,
                                      2.771f, 2.967f, 2.846f, 2.646f,  2.565f,  2.566f,
                                      2.598f, 2.607f, 2.668f, 2.787f,  2.874f,  2.983f,
                                      3.118f, 3.231f, 3.374f, 3.366f,  3.467f};

// Straight line through (lk, Ak) and (lk1, Ak1), evaluated at l; used between
// bracketing rows and, with the first or last two rows, beyond them.
float row_line(float lk, float lk1, float Ak, float Ak1, float l) {
  return Ak + (Ak - Ak1) * (lk - l) / (lk1 - lk);  // order as written: ((dA)(dl))/(step)
}

// Interpolation over rows r0..r1 (0-based) of a table whose A values are
// given by `A(k)`: the first pair k, k+1 with l_k <= l <= l_k+1.
template <class Av>
float interpolate(const float* lt, int r0, int r1, const Av& A, float l) {
  for (int k = r0; k < r1; ++k) {
    if (lt[k] <= l && l <= lt[k + 1]) return row_line(lt[k], lt[k + 1], A(k), A(k + 1), l);
  }
  return 0.0f;  // not reached: the callers pass l inside the rows' span
}

// The extinction A of hyperz law `law` at l for V-band extinction AV, before
// the floor at 0; e1100 and e1200 are `red` at 1100 and 1200 Angstrom for
// laws 2 and 3.
float hyperz_A(int law, float l, float AV, float e1100, float e1200) {
  switch (law) {
    case 1: {
      const auto A = [&](int k) { return AV * kHzQ[k]; };
      if (l <= kHzL[0]) return row_line(kHzL[0], kHzL[1], A(0), A(1), l);
      if (l >= kHzL[18]) return row_line(kHzL[18], kHzL[19], A(18), A(19), l);
      return interpolate(kHzL, 0, 18, A, l);
    }
    case 2:
    case 3: {
      const UvCurve& uv = law == 2 ? kHz2Uv : kHz3Uv;
      const int r0 = law == 2 ? 10 : 9;  // first table row the law uses (0-based)
      const auto A = [&](int k) {
        return AV * (law == 3 && k == 9 ? kHz3Row10 : kHzQ[k]);
      };
      if (l >= 1200.f && l <= uv.l_last) {
        const float E = red(l, uv.x0, uv.gamma, uv.c1, uv.c2, uv.c3, uv.c4);
        return AV * (1.0f + E / uv.R_V);
      }
      if (l < 1200.f) {
        const float E = e1100 + (l - 1100.f) * (e1200 - e1100) / 100.f;
        return AV * (1.0f + E / uv.R_V);
      }
      if (l >= kHzL[18]) return row_line(kHzL[18], kHzL[19], A(18), A(19), l);
      return interpolate(kHzL, r0, 18, A, l);
    }
    case 4: {
      const auto A = [&](int k) { return AV * (1.0f + kSmcE[k] / kRvSmc); };
      if (l <= kSmcL[0]) return row_line(kSmcL[0], kSmcL[1], A(0), A(1), l);
      if (l >= kSmcL[28]) return row_line(kSmcL[28], kSmcL[29], A(28), A(29), l);
      return interpolate(kSmcL, 0, 29, A, l);
    }
    default: {  // 5: Calzetti with straight-line extensions, w in micron
      // 0.0001f is 9.99999975e-5, so that w(6300) = 0.62999998 falls below
      // 0.63 and 6300 A takes the cubic, as in "CAL". The ranges are tested on
      // the exact product (it fits a double); rounded to single it would be
      // 0.63f itself and pick the straight line.
      const double w = static_cast<double>(0.0001f) * static_cast<double>(l);
      const float v = 1.0f / static_cast<float>(w);
      float k;
      if (w >= 0.63f && w <= 2.2f) {
        k = 4.05f + 2.659f * (1.04f * v - 1.857f);
      } else if (w >= 0.12f && w < 0.63f) {
        const float v2 = v * v;
        const float v3 = v2 * v;
        k = 4.05f + 2.659f * (1.509f * v - 2.156f - 0.198f * v2 + 0.011f * v3);
      } else if (w < 0.12f) {
        k = 13.258138f - 0.011387643f * (l - 1100.f);
      } else {
        k = 0.37495875f - 0.000057399273f * (l - 21900.f);
      }
      return AV * k / 4.05f;  // (AV k) / 4.05
    }
  }
}

}  // namespace

float cardelli_redlaw(float l, float R_V) {
  const float x = 10000.0f / l;
  float a, b;
  if (x >= 8.0f && x <= 10.0f) {  // far ultraviolet
    const float y = x - 8.0f;
    const float y2 = y * y;
    const float y3 = y2 * y;
    a = -1.073f - 0.628f * y + 0.137f * y2 - 0.070f * y3;
    b = 13.670f + 4.257f * y - 0.420f * y2 + 0.374f * y3;
  } else if (x >= 3.3f && x <= 8.0f) {  // ultraviolet
    float Fa = 0.0f, Fb = 0.0f;
    if (x >= 5.9f) {
      const float z = x - 5.9f;
      const float z2 = z * z;
      const float z3 = z2 * z;
      Fa = -0.04473f * z2 - 0.009779f * z3;
      Fb = 0.2130f * z2 + 0.1207f * z3;
    }
    const float da = x - 4.67f;
    const float db = x - 4.62f;
    a = 1.752f - 0.316f * x - 0.104f / (da * da + 0.341f) + Fa;
    b = -3.09f + 1.825f * x + 1.206f / (db * db + 0.263f) + Fb;
  } else if (x >= 1.1f && x <= 3.3f) {  // optical and near infrared
    const float y = x - 1.82f;
    const float y2 = y * y;
    const float y3 = y2 * y;
    const float y4 = y3 * y;
    const float y5 = y4 * y;
    const float y6 = y5 * y;
    const float y7 = y6 * y;
    a = 1.0f + 0.17699f * y - 0.50447f * y2 - 0.02427f * y3 + 0.72085f * y4 + 0.01979f * y5 -
        0.77530f * y6 + 0.32999f * y7;
    b = 1.41338f * y + 2.28305f * y2 + 1.07233f * y3 - 5.38434f * y4 - 0.62251f * y5 +
        5.30260f * y6 - 2.09002f * y7;
  } else if (x >= 0.3f && x <= 1.1f) {  // infrared
    const float p = std::pow(x, 1.61f);  // single-precision power
    a = 0.574f * p;
    b = -0.527f * p;
  } else {
    return 0.0f;
  }
  return a + b / R_V;
}

float calzetti_redlaw(float l) {
  const float x = 10000.0f / l;
  if (l >= 1200.f && l <= 6300.f) {
    const float x2 = x * x;
    const float x3 = x2 * x;
    return 1.0f + 0.65654314f * (-2.156f + 1.509f * x - 0.198f * x2 + 0.011f * x3);
  }
  if (l >= 6300.f && l <= 22000.f) {
    return 1.0f + (2.659f / 4.05f) * (-1.857f + 1.040f * x);
  }
  return 0.0f;
}

float red(float l, float x0, float gamma, float c1, float c2, float c3, float c4) {
  const float x = 1.0f / (0.0001f * l);
  float F = 0.0f;
  if (x >= 5.9f) {
    const float d = x - 5.9f;
    F = 0.539f * (d * d) + 0.0564f * (d * d * d);
  }
  const float u = x - x0 * x0 / x;
  return c1 + c2 * x + c3 / (u * u + gamma * gamma) + c4 * F;
}

void hyperz_red_spec(const float* l, const float* F, float AV, float* F_out, int mode, int n,
                     int law, core::Writer& msg) {
  if (law < 1 || law > 5) {
    msg.free(" No reddening law is given.....");
    return;
  }
  float e1100 = 0.0f, e1200 = 0.0f;
  if (law == 2 || law == 3) {
    const UvCurve& uv = law == 2 ? kHz2Uv : kHz3Uv;
    e1100 = red(1100.f, uv.x0, uv.gamma, uv.c1, uv.c2, uv.c3, uv.c4);
    e1200 = red(1200.f, uv.x0, uv.gamma, uv.c1, uv.c2, uv.c3, uv.c4);
  }
  for (int i = 0; i < n; ++i) {
    float A = hyperz_A(law, l[i], AV, e1100, e1200);
    if (A < 0.0f) A = 0.0f;
    if (mode == 1) {
      F_out[i] = F[i] * std::pow(10.0f, -0.4f * A);  // single-precision power
    } else if (mode == 2) {
      F_out[i] = F[i] * std::pow(10.0f, 0.4f * A);
    }
  }
}

float hyperz_redlaw(float l, int law, core::Writer& msg) {
  const float F = 1.0f;
  float F_out = 1.0f;  // an unknown law leaves it untouched: A = 0
  hyperz_red_spec(&l, &F, 1.0f, &F_out, 1, 1, law, msg);
  return 0.0f - 2.5f * std::log10(F_out);  // 0 - ...: an unreddened point gives +0, not -0
}

float gordontab4_redlaw(float l, std::string_view name, core::Writer& msg) {
  const std::string opt = core::fixed(name, 3);
  const float* q;
  if (opt == "GD1") {
    q = q_smcbar;
  } else if (opt == "GD2") {
    q = q_lmc2;
  } else if (opt == "GD3") {
    q = q_lmcave;
  } else {
    msg.free("OOPS! Bad red_law_option = ", opt);
    throw core::Stop("gordontab4_redlaw: bad law name " + opt);
  }
  const float x = 10000.0f / l;
  for (int k = 0; k + 1 < kNGordon; ++k) {
    if (x_gordon[k] <= x && x <= x_gordon[k + 1]) {
      return q[k] + (q[k + 1] - q[k]) * (x - x_gordon[k]) / (x_gordon[k + 1] - x_gordon[k]);
    }
  }
  return 0.0f;  // outside 1194.03 .. 21978.02 Angstrom
}

}  // namespace korvandel::extinction
