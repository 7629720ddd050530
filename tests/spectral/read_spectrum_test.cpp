#include "spectral/read_spectrum.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "input/input_fixtures.hpp"

using namespace korvandel;
using korvandel::testing::Captured;
using korvandel::testing::TempDir;

namespace {

struct Read {
  int N = -1;
  std::vector<float> l = std::vector<float>(20, -5.0f), f = std::vector<float>(20, -5.0f);
  std::string out;
};

Read read(const std::string& path, int Nl_max = 20) {
  Read r;
  Captured c;
  spectral::ReadSpecWithHeader(path, Nl_max, r.N, r.l.data(), r.f.data(), c.msg);
  r.out = c.text();
  return r;
}

}  // namespace

TEST(ReadSpecWithHeader, SkipsTheLeadingCommentRecordsAndReadsToTheEnd) {
  TempDir dir;
  struct Case {
    const char* text;
    std::vector<float> l, f;
  };
  const Case cases[] = {
      // Three '#' records, then five data records.
      {"# a\n#b\n#\n1 10\n2 20\n3 30\n4 40\n5 50\n", {1, 2, 3, 4, 5}, {10, 20, 30, 40, 50}},
      // No header; extra columns ignored; blank records passed over, also at the end.
      {"1 10 99 98\n\n2 20\n   \n3 30\n\n\n", {1, 2, 3}, {10, 20, 30}},
      // A record of one value takes its flux from the next record, whose
      // other values are then skipped.
      {"1\n10 2 20\n3 30\n", {1, 3}, {10, 30}},
      // A pair cut by the end of the file is not counted.
      {"1 10\n2 20\n3\n", {1, 2}, {10, 20}},
  };
  for (const Case& k : cases) {
    const Read r = read(dir.write("s.txt", k.text));
    ASSERT_EQ(r.N, static_cast<int>(k.l.size())) << k.text;
    for (int i = 0; i < r.N; ++i) {
      EXPECT_EQ(r.l[i], k.l[i]);
      EXPECT_EQ(r.f[i], k.f[i]);
    }
    EXPECT_EQ(r.out, "");
  }
}

TEST(ReadSpecWithHeader, ReadsAtMostNlMaxRecords) {
  TempDir dir;
  std::string five = "#\n";
  for (int i = 1; i <= 5; ++i) five += std::to_string(i) + " 1.5\n";
  Read r = read(dir.write("five.txt", five), 5);
  EXPECT_EQ(r.N, 5);
  EXPECT_EQ(r.out, "");  // ends right after its Nl_max-th record: no message

  r = read(dir.write("six.txt", five + "6 1.5\n7 1.5\n"), 5);
  EXPECT_EQ(r.N, 5);
  EXPECT_EQ(r.l[4], 5.0f);
  EXPECT_EQ(r.l[5], -5.0f);  // nothing beyond the capacity is written
  EXPECT_EQ(r.out, " [ReadSpecWithHeader] BUG! N > Nl_max!!  5\n");
}

TEST(ReadSpecWithHeader, StopsOnFilesItCannotRead) {
  TempDir dir;
  const std::pair<const char*, const char*> cases[] = {
      {"empty", ""},
      {"only_header", "# one\n# two\n"},
      {"blank_then_hash", " # not a header\n1 2\n"},
      {"hash_after_data", "# ok\n1 2\n# late comment\n"},
      {"not_a_number", "1 2\n3 x\n"},
  };
  for (const auto& [name, text] : cases) {
    Captured c;
    int N = 0;
    float l[8], f[8];
    EXPECT_THROW(spectral::ReadSpecWithHeader(dir.write(name, text), 8, N, l, f, c.msg), core::Stop)
        << name;
    EXPECT_NE(c.text().find(dir.file(name)), std::string::npos) << c.text();  // names the file
  }
  Captured c;
  int N = 0;
  float l[8], f[8];
  EXPECT_THROW(spectral::ReadSpecWithHeader(dir.file("missing"), 8, N, l, f, c.msg), core::Stop);
  EXPECT_NE(c.text().find("missing"), std::string::npos);
}
