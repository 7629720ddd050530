// Time marks of the run's timing report: wall-clock seconds (whole seconds)
// and the process's CPU time (user, system and their sum, seconds).
#ifndef KORVANDEL_CORE_TIMING_HPP
#define KORVANDEL_CORE_TIMING_HPP

namespace korvandel::core {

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

// Marks taken immediately before and after one fit stage's fit call.
struct StageMarks {
  TimeMark start, end;
};

// The marks of one run: its start and end, and those of the first fits (FF),
// the re-fit after clipping (RF), the final burn-in (BI) and the reduced-base
// refit (EX0). All are zero until taken, so a stage that did not run has
// elapsed time 0.
struct RunTimes {
  TimeMark start, end;
  StageMarks FF, RF, BI, EX0;
};

// The stage's elapsed time: end - start.
inline TimeMark elapsed(const StageMarks& s) { return elapsed(s.start, s.end); }

}  // namespace korvandel::core

#endif
