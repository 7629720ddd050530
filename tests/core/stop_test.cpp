// Where a stop happened: the line of context that follows its message.
#include "core/stop.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/text_records.hpp"

using namespace korvandel::core;

namespace {

TEST(StopContext, NamesTheRunAndTheFileAtFault) {
  struct Case {
    Stop stop;
    const char* expected;
  };
  const std::string obs = fixed("obs2.txt", 100);
  Case cases[] = {
      {Stop("x"), "[MAIN] Stopped before the first run"},
      {Stop("x").at("standard input", 6), "[MAIN] Stopped before the first run at file standard input, record 6"},
      {Stop("x").at("standard input", 16).in_run(2, 3),
       "[MAIN] Stopped in run 2 of 3 at file standard input, record 16"},
      {Stop("x").at(fixed("bad.cfg", 100)).in_files(obs, "r2.out").in_run(2, 3),
       "[MAIN] Stopped in run 2 of 3 (arq_obs = obs2.txt, arq_out = r2.out) at file bad.cfg"},
      {Stop("x").in_files(obs, "r2.out").in_run(1, 1),
       "[MAIN] Stopped in run 1 of 1 (arq_obs = obs2.txt, arq_out = r2.out)"},
      // The innermost file wins: a routine further out does not replace it.
      {Stop("x").at("base/comp1.txt", 7).at("Base.list").in_run(1, 1),
       "[MAIN] Stopped in run 1 of 1 at file base/comp1.txt, record 7"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.stop.context(), c.expected);
}

}  // namespace
