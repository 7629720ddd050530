/*
 * Checks that one float under E(10, 4) becomes a ten-character exponent field closed by a newline.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "run/text_records.hpp"

using namespace korvandel::run;

TEST(TextRecordsSmoke, WritesTheLayoutExamples) {
  const Value v[] = {1234.5678f};
  EXPECT_EQ(format_records({E(10, 4)}, v), "1.2346E+03\n");
}
