// The run state for unit tests: one per test program, made on first use (it
// holds about 90 MB, too much to build for every test).
#ifndef KORVANDEL_TESTS_CORE_STATE_FIXTURE_HPP
#define KORVANDEL_TESTS_CORE_STATE_FIXTURE_HPP

#include "core/state.hpp"

namespace korvandel::testing {

inline core::State& test_state() {
  static core::State* st = new core::State();  // lives until the process ends
  return *st;
}

}  // namespace korvandel::testing

#endif
