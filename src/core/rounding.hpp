// Conversions of reals to integers, as the formulas write them.
#ifndef KORVANDEL_CORE_ROUNDING_HPP
#define KORVANDEL_CORE_ROUNDING_HPP

#include <climits>
#include <cmath>

namespace korvandel::core {

// int(x): truncation toward zero, saturated at the int range, so that a grid
// step of 0 or a huge value cannot overflow a count; NaN gives 0.
inline int trunc_int(float x) {
  if (std::isnan(x)) return 0;
  if (x <= static_cast<float>(INT_MIN)) return INT_MIN;
  if (x >= static_cast<float>(INT_MAX)) return INT_MAX;  // 2^31, just above INT_MAX
  return static_cast<int>(x);
}

// nint(x): the nearest integer, halves away from zero, saturated at the int
// range; NaN gives 0. A single-precision x is widened exactly to double, so
// that it rounds as it stands.
inline int nearest_int(double x) {
  if (std::isnan(x)) return 0;
  if (x <= static_cast<double>(INT_MIN)) return INT_MIN;
  if (x >= static_cast<double>(INT_MAX)) return INT_MAX;
  return static_cast<int>(std::lround(x));
}

}  // namespace korvandel::core

#endif
