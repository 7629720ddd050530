// The run state for unit tests: one per test program, made on first use (it
// holds about 90 MB, too much to build for every test).
#ifndef KORVANDEL_TESTS_RUN_STATE_FIXTURE_HPP
#define KORVANDEL_TESTS_RUN_STATE_FIXTURE_HPP

#include "run/state.hpp"

namespace korvandel::testing {

inline run::State& test_state() {
  static run::State* st = new run::State();  // lives until the process ends
  return *st;
}

}  // namespace korvandel::testing

#endif
