/*
 * Samples wall-clock and process CPU time, and subtracts two samples to get a duration.
 */
#include "core/timing.hpp"

#include <sys/resource.h>

#include <ctime>

namespace korvandel::core {

// Seconds and microseconds are summed in double before narrowing: 2 s and 500000 us give 2.5.
TimeMark time_mark() {
  TimeMark m;
  m.wall = static_cast<int>(std::time(nullptr));
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  m.usr = static_cast<float>(static_cast<double>(ru.ru_utime.tv_sec) + 1e-6 * static_cast<double>(ru.ru_utime.tv_usec));
  m.sys = static_cast<float>(static_cast<double>(ru.ru_stime.tv_sec) + 1e-6 * static_cast<double>(ru.ru_stime.tv_usec));
  m.tot = m.usr + m.sys;
  return m;
}

// Initialised by position, so the order must match TimeMark's fields: wall, tot, usr, sys.
TimeMark elapsed(const TimeMark& start, const TimeMark& end) {
  return TimeMark{end.wall - start.wall, end.tot - start.tot, end.usr - start.usr, end.sys - start.sys};
}

}  // namespace korvandel::core
