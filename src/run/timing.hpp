// Time marks of the run's timing report: wall-clock seconds (whole seconds)
// and the process's CPU time (user, system and their sum, seconds).
#ifndef KORVANDEL_RUN_TIMING_HPP
#define KORVANDEL_RUN_TIMING_HPP

namespace korvandel::run {

struct TimeMark {
  int wall = 0;     // wall-clock seconds
  float tot = 0;    // CPU seconds, user + system
  float usr = 0;    // CPU seconds, user
  float sys = 0;    // CPU seconds, system
};

// The current time.
TimeMark time_mark();

// end - start, field by field. Two zero marks (a stage that did not run) give 0.
TimeMark elapsed(const TimeMark& start, const TimeMark& end);

}  // namespace korvandel::run

#endif
