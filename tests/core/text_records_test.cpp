// Text records: the list-directed reader, text-field reading, the
// fixed-column writer, free-format lines, the directory join and the two file
// dispositions. The expected renderings of I, F and E fields were checked
// against the output of gfortran 12 for the same edit descriptors (E fields
// against its ES form: one non-zero digit before the point).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "core/stop.hpp"
#include "core/text_records.hpp"
#include "e2e/temp_dir.hpp"

using namespace korvandel::core;

namespace {

// ------------------------------------------------------------ reading

struct ReadCase {
  const char* name;
  const char* input;  // the request reads (int, real, text 8); the file then holds "NEXT"
  int i;
  float x;
  const char* s;  // rtrimmed
};
// Test names in place of the bytes of the case.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

// Initial values of the three targets: a target that the request does not
// reach, or that gets an empty value, keeps them.
constexpr int kI0 = -7;
constexpr float kX0 = -7.5f;
const char* const kS0 = "init";

class ListDirected : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ListDirected, ReadsIntRealTextThenSkipsTheRestOfTheRecord) {
  const ReadCase& c = GetParam();
  std::istringstream in(std::string(c.input) + "\nNEXT\n");
  std::ostringstream out;
  Writer msg(out);
  Reader r(in, "test.in", msg);
  int i = kI0;
  float x = kX0;
  std::string s = fixed(kS0, 8);
  ASSERT_TRUE(r.read({&i, &x, text(s, 8)}));
  EXPECT_EQ(i, c.i);
  EXPECT_EQ(x, c.x);
  EXPECT_EQ(s, fixed(c.s, 8));
  EXPECT_EQ(s.size(), 8u);
  // The next request starts at the next record.
  EXPECT_EQ(rtrim(r.field(20)), "NEXT");
  EXPECT_EQ(out.str(), "");
}

const ReadCase kReadCases[] = {
    {"Blanks", "5 2.5 abc", 5, 2.5f, "abc"},
    {"Commas", "5,2.5,abc", 5, 2.5f, "abc"},
    {"CommaWithBlanks", "5 ,  2.5 ,abc", 5, 2.5f, "abc"},
    {"Tabs", "5\t2.5\tabc", 5, 2.5f, "abc"},
    {"LabelAfterValues", "5 2.5 abc  [label] 9 9 9", 5, 2.5f, "abc"},
    {"BlankRecordsBeforeInteger", "\n   \n5 2.5 abc", 5, 2.5f, "abc"},
    {"OverRecords", "5\n\n   \n2.5\nabc [label]", 5, 2.5f, "abc"},
    {"CommaAfterRecordEndIsTheSeparator", "5\n,2.5,abc", 5, 2.5f, "abc"},
    {"CommaThenRecordEndThenCommaIsEmpty", "5,\n,abc", 5, kX0, "abc"},
    {"EmptyBetweenCommas", "5,,abc", 5, kX0, "abc"},
    {"LeadingCommaIsEmpty", ",2.5,abc", kI0, 2.5f, "abc"},
    {"SlashEndsRequest", "5 / 2.5 abc", 5, kX0, kS0},
    {"SlashAlone", "/", kI0, kX0, kS0},
    {"SlashEndsBareText", "5 2.5 ab/cd", 5, 2.5f, "ab"},
    {"SlashEndsNumber", "5/2.5 abc", 5, kX0, kS0},
    {"ApostrophesHoldBlanksCommasSlashes", "5 2.5 'a b,c/d'", 5, 2.5f, "a b,c/d"},
    {"DoubledApostrophe", "5 2.5 'it''s'", 5, 2.5f, "it's"},
    {"DoubledQuotationMark", "5 2.5 \"say\"\"x\"", 5, 2.5f, "say\"x"},
    {"QuotedTextOverTwoRecords", "5 2.5 'ab\ncd'", 5, 2.5f, "abcd"},
    {"EmptyQuotedText", "5 2.5 ''", 5, 2.5f, ""},
    {"TextCutToItsField", "5 2.5 abcdefghijkl", 5, 2.5f, "abcdefgh"},
    {"ApostropheInsideBareText", "5 2.5 it's", 5, 2.5f, "it's"},
    {"RepeatCount", "2*3 abc", 3, 3.0f, "abc"},
    {"RepeatCountOverAllTypes", "3*7", 7, 7.0f, "7"},
    {"RepeatCountLongerThanTheList", "5*1", 1, 1.0f, "1"},
    {"RepeatedEmptyValues", "2* abc", kI0, kX0, "abc"},
    {"RepeatedEmptyValuesThenComma", "2*,abc", kI0, kX0, "abc"},
    {"Signs", "+5 -2.5 abc", 5, -2.5f, "abc"},
    {"NegativeInt", "-12 0 abc", -12, 0.0f, "abc"},
    {"RealAsInteger", "5 -3 abc", 5, -3.0f, "abc"},
    {"RealLeadingPoint", "5 .5 abc", 5, 0.5f, "abc"},
    {"RealTrailingPoint", "5 7. abc", 5, 7.0f, "abc"},
    {"ExponentE", "5 2.5E2 abc", 5, 250.0f, "abc"},
    {"ExponentLowerE", "5 1e3 abc", 5, 1000.0f, "abc"},
    {"ExponentD", "5 2.5D-1 abc", 5, 0.25f, "abc"},
    {"ExponentPlus", "5 1.5d+01 abc", 5, 15.0f, "abc"},
    {"RealRoundedOnceToSingle", "5 0.1 abc", 5, 0.1f, "abc"},
    {"UnderflowReadsAsZero", "5 1e-60 abc", 5, 0.0f, "abc"},
    {"IntLimits", "-2147483648 2147483647 abc", std::numeric_limits<int>::min(), 2147483647.0f, "abc"},
    {"CrLfRecords", "5 2.5 abc\r", 5, 2.5f, "abc"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ListDirected, ::testing::ValuesIn(kReadCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ListDirectedText, BareAndQuotedRunModeGiveTheSameField) {
  std::istringstream in("FIT\n'FIT'\n\"FIT\" [run mode]\nFITTING\n");
  std::ostringstream out;
  Writer msg(out);
  Reader r(in, "grid", msg);
  for (int k = 0; k < 4; ++k) {
    std::string mode = fixed("xxx", 3);
    r.read({text(mode, 3)});
    EXPECT_EQ(mode, "FIT") << "record " << r.record();
  }
}

TEST(ListDirectedText, SkipConsumesExactlyOneRecordWhateverItHolds) {
  std::istringstream in("[header] 'unclosed, 1 2 3 /\n\n7\n");
  std::ostringstream out;
  Writer msg(out);
  Reader r(in, "cfg", msg);
  r.skip();
  r.skip();  // an empty record is consumed too
  int v = 0;
  r.get(v);
  EXPECT_EQ(v, 7);
  EXPECT_EQ(r.record(), 3);
}

TEST(ListDirectedText, DoubleTargetsAndMultipleRequests) {
  std::istringstream in("1.5 [first]\n2,3\n0.1\n");
  std::ostringstream out;
  Writer msg(out);
  Reader r(in, "f", msg);
  float a = 0;
  int b = 0, c = 0;
  double d = 0;
  r.get(a);
  r.get(b, c);
  r.get(d);
  EXPECT_EQ(a, 1.5f);
  EXPECT_EQ(b, 2);
  EXPECT_EQ(c, 3);
  EXPECT_EQ(d, 0.1);  // read in double precision, not through a float
  EXPECT_EQ(r.record(), 3);
}

// An end of file inside a request, or a value that cannot be read as the
// requested type: a diagnostic naming the file and the record, then the stop.
struct ErrorCase {
  const char* name;
  const char* input;
  int n_ints;         // the request: n_ints integers, then (if real) one real
  bool real;
  const char* where;  // expected in the diagnostic
};
// Test names in place of the bytes of the case.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class ListDirectedErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ListDirectedErrors, WriteADiagnosticThenStop) {
  const ErrorCase& c = GetParam();
  std::istringstream in(c.input);
  std::ostringstream out;
  Writer msg(out);
  Reader r(in, "bad.in", msg);
  int i[3] = {};
  float x = 0;
  auto request = [&] {
    if (c.real) {
      if (c.n_ints == 0) r.read({&x});
      if (c.n_ints == 1) r.read({&i[0], &x});
    } else {
      if (c.n_ints == 1) r.read({&i[0]});
      if (c.n_ints == 2) r.read({&i[0], &i[1]});
    }
  };
  EXPECT_THROW(request(), Stop);
  const std::string text = out.str();
  EXPECT_NE(text.find("bad.in"), std::string::npos) << text;
  EXPECT_NE(text.find(c.where), std::string::npos) << text;
  EXPECT_EQ(text.back(), '\n');
}

const ErrorCase kErrorCases[] = {
    {"WordForInteger", "\n abc 5\n", 1, false, "\"abc\" as an integer in file bad.in, record 2"},
    {"RealForInteger", "2.5\n", 1, false, "\"2.5\" as an integer"},
    {"QuotedForInteger", "'5'\n", 1, false, "\"5\" as an integer"},
    {"IntegerOverflow", "2147483648\n", 1, false, "\"2147483648\" as an integer"},
    {"IncompleteExponent", "1.5E\n", 0, true, "\"1.5E\" as a real"},
    {"ExponentWithoutLetter", "1.5+3\n", 0, true, "\"1.5+3\" as a real"},
    {"NotANumber", "NaN\n", 0, true, "\"NaN\" as a real"},
    {"RealOverflow", "3 1e39\n", 1, true, "\"1e39\" as a real in file bad.in, record 1"},
    {"ZeroRepeat", "0*5\n", 1, false, "record 1"},
    {"EmptyFile", "", 1, false, "end of file bad.in after record 0"},
    {"EndInsideRequest", "1\n\n", 2, false, "end of file bad.in after record 2"},
    {"EndInsideQuotedText", "1 'abc\n", 1, true, "end of file bad.in after record 1"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ListDirectedErrors, ::testing::ValuesIn(kErrorCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ListDirectedErrors, TextRecordsAtTheEndStopToo) {
  for (int which = 0; which < 3; ++which) {
    std::istringstream in("only\n");
    std::ostringstream out;
    Writer msg(out);
    Reader r(in, "short.in", msg);
    r.skip();
    if (which == 0) {
      EXPECT_THROW(r.skip(), Stop);
    } else if (which == 1) {
      EXPECT_THROW(r.field(10), Stop);
    } else {
      EXPECT_THROW(r.first_char(), Stop);
    }
    EXPECT_NE(out.str().find("short.in after record 1"), std::string::npos) << out.str();
  }
}

TEST(ListDirectedAtEnd, ExpectedEndReturnsFalse) {
  std::istringstream in("1 2\n3 4 [rest]\n\n  \n");
  std::ostringstream out;
  Writer msg(out);
  Reader r(in, "sample", msg);
  std::vector<int> got;
  int a = 0, b = 0;
  while (r.read({&a, &b}, AtEnd::Expected)) {
    got.push_back(a);
    got.push_back(b);
  }
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_FALSE(r.skip(AtEnd::Expected));
  EXPECT_EQ(out.str(), "");
}

TEST(ListDirectedAtEnd, EndInsideAnExpectedRequestReturnsFalse) {
  std::istringstream in("1 2\n3\n");
  std::ostringstream out;
  Writer msg(out);
  Reader r(in, "sample", msg);
  int a = 0, b = 0;
  EXPECT_TRUE(r.read({&a, &b}, AtEnd::Expected));
  EXPECT_FALSE(r.read({&a, &b}, AtEnd::Expected));
  EXPECT_EQ(a, 3);
  EXPECT_EQ(out.str(), "");
}

TEST(ListDirectedOneRecord, TheValuesOfADataRecordStandOnIt) {
  // A slash or a null value completes a record as usual; the end of the file
  // after a short record (blank records only) cuts the request, which is an
  // error unless that end is expected.
  std::istringstream in("1 2\n3 /\n,5\n\n6\n  \n");
  std::ostringstream out;
  Writer msg(out);
  Reader r(in, "table", msg);
  int a = 0, b = 0;
  std::vector<int> got;
  while (r.read({&a, &b}, AtEnd::Expected, Spread::OneRecord)) {
    got.push_back(a);
    got.push_back(b);
  }
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 2, 3, 5}));
  EXPECT_EQ(out.str(), "");

  // A last record short of its values ends the data too; the side channel
  // names it, standard output stays as it is.
  std::istringstream last("1 2\n3\n \n");
  std::ostringstream diag_out;
  Writer diag(diag_out);
  Writer with_diag(out, diag);
  Reader t(last, "table", with_diag);
  EXPECT_TRUE(t.read({&a, &b}, AtEnd::Expected, Spread::OneRecord));
  EXPECT_FALSE(t.read({&a, &b}, AtEnd::Expected, Spread::OneRecord));
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(diag_out.str(), " [Read] ATT: file table ends with record 2, which holds 1 of 2 "
                            "values: the data end before it\n");

  std::istringstream end("1 2\n3\n\n");
  Reader s(end, "table", msg);
  EXPECT_TRUE(s.read({&a, &b}, AtEnd::Stop, Spread::OneRecord));
  EXPECT_THROW(s.read({&a, &b}, AtEnd::Stop, Spread::OneRecord), Stop);
  EXPECT_EQ(out.str(), " [Read] ERROR! Unexpected end of file table after record 3: a read "
                       "request needed more values\n");
}

TEST(TextFieldReading, FirstNCharactersAndFirstCharacter) {
  std::istringstream in("/data/my  dir/ x\nabcdefghij\n\n# comment\n\r\nxy\r\n");
  std::ostringstream out;
  Writer msg(out);
  Reader r(in, "grid", msg);
  EXPECT_EQ(r.field(20), "/data/my  dir/ x    ");  // blanks kept, padded
  EXPECT_EQ(r.field(4), "abcd");                   // cut
  EXPECT_EQ(r.field(3), "   ");                    // empty record
  EXPECT_EQ(r.first_char(), '#');
  EXPECT_EQ(r.first_char(), ' ');   // an empty record (its CR dropped)
  EXPECT_EQ(r.field(4), "xy  ");    // CR LF ends the record before the CR
  EXPECT_EQ(r.record(), 6);
}

TEST(NameReading, NamesAreHeldWholeAndPaddedTo100) {
  const std::string long_name(130, 'n');
  const std::string long_dir = std::string(120, 'd') + "/";
  std::istringstream in("short.txt '" + long_name + "' 7\n" + long_dir + "\nd/\nrest\n");
  std::ostringstream out;
  Writer msg(out);
  Reader r(in, "grid", msg);
  std::string a, b;
  int k = 0;
  ASSERT_TRUE(r.read({name_ref(a), name_ref(b), &k}));
  EXPECT_EQ(a, fixed("short.txt", 100));
  EXPECT_EQ(b, long_name);
  EXPECT_EQ(k, 7);
  EXPECT_EQ(r.name_record(), long_dir);
  EXPECT_EQ(r.name_record(), fixed("d/", 100));
  std::string text;
  EXPECT_TRUE(r.record_text(text));
  EXPECT_EQ(text, "rest");
  EXPECT_FALSE(r.record_text(text));
  EXPECT_EQ(out.str(), "");
}

// ------------------------------------------------------------ writing

struct FieldCase {
  Field field;
  Value value;
  const char* expected;
};

TEST(FixedColumnFields, RenderOneValue) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::string name100 = fixed("abc", 100);
  const FieldCase cases[] = {
      // Integers.
      {I(5), 42, "   42"},
      {I(3), -12, "-12"},
      {I(3), 1234, "***"},
      {I(3), -123, "***"},
      {I(1), 0, "0"},
      {I(3), 2, "  2"},
      // Fixed.
      {F(7, 2), 2.5f, "   2.50"},
      {F(6, 2), -1000.0f, "******"},
      {F(7, 2), -1000.0f, "*******"},
      {F(8, 2), -1000.0f, "-1000.00"},
      {F(6, 2), 999.999f, "******"},  // rounds up to 1000.00
      {F(5, 2), 0.995f, " 1.00"},
      {F(9, 3), 12.3456f, "   12.346"},
      {F(3, 1), 10.0f, "***"},
      // The zero before the point: written when the field has room for it.
      {F(4, 2), 0.5f, "0.50"},
      {F(3, 2), 0.5f, ".50"},
      {F(3, 2), 0.0f, ".00"},
      {F(5, 2), -0.5f, "-0.50"},
      {F(4, 2), -0.5f, "-.50"},
      {F(3, 2), -0.5f, "***"},
      // A negative value that rounds to zero keeps its minus sign.
      {F(5, 2), -0.001f, "-0.00"},
      {F(4, 2), -0.001f, "-.00"},
      {F(3, 2), -0.001f, "***"},
      {F(5, 2), -0.0f, "-0.00"},
      {F(4, 1), -0.04f, "-0.0"},
      // Ties are rounded to even on the exact binary value.
      {F(5, 2), 0.125f, " 0.12"},
      {F(5, 2), 0.375f, " 0.38"},
      {F(5, 1), 0.25f, "  0.2"},
      {F(5, 0), 2.5f, "   2."},
      {F(5, 0), 3.5f, "   4."},
      {F(5, 2), 2.675f, " 2.67"},  // the single nearest to 2.675 is below it
      // No decimals.
      {F(2, 0), 0.4f, "0."},
      {F(1, 0), 0.4f, "*"},
      {F(2, 0), -0.4f, "**"},
      // Integers in a real field.
      {F(6, 1), 3, "   3.0"},
      // Exponent form.
      {E(12, 5), 1234.567f, " 1.23457E+03"},
      {E(10, 4), 1234.5678f, "1.2346E+03"},
      {E(10, 4), -1234.5678f, "**********"},
      {E(11, 4), -1234.5678f, "-1.2346E+03"},
      {E(9, 2), 0.0f, " 0.00E+00"},
      {E(9, 2), -0.0f, "-0.00E+00"},
      {E(8, 2), 1.0e-3f, "1.00E-03"},
      {E(8, 2), 0.5f, "5.00E-01"},
      {E(10, 0), 1234.5678f, "    1.E+03"},
      {E(12, 4), 9.99995, "  1.0000E+01"},
      {E(12, 4), 1.0e-100, "  1.0000-100"},  // three-digit exponent drops the E
      {E(12, 4), 3.0e38f, "  3.0000E+38"},
      {E(7, 2), 1.0f, "*******"},
      // Non-finite values never reach a file: asterisks.
      {F(10, 4), nan, "**********"},
      {F(10, 4), inf, "**********"},
      {F(10, 4), -inf, "**********"},
      {E(12, 4), nan, "************"},
      {E(12, 4), -inf, "************"},
      // Texts.
      {A(5), "ab", "   ab"},
      {A(2), "abcdef", "ab"},
      {A(3), "abc", "abc"},
      {A(), "FIT", "FIT"},
      {A(), std::string_view(name100), name100.c_str()},
  };
  for (const FieldCase& c : cases) {
    const Value v[] = {c.value};
    EXPECT_EQ(format_records({c.field}, v), std::string(c.expected) + "\n")
        << "field kind " << static_cast<int>(c.field.kind) << " w=" << c.field.w
        << " d=" << c.field.d << " value " << c.value.as_real() << c.value.as_int();
  }
}

struct LayoutCase {
  const char* name;
  Layout layout;
  std::vector<Value> values;
  std::string expected;
};

TEST(FixedColumnRecords, LayoutsAndRepeatedGroups) {
  const std::string name100 = fixed("abc", 100);
  const LayoutCase cases[] = {
      {"LiteralsAndBlanks", {Lit("abc"), X(2), Lit("d")}, {}, "abc  d\n"},
      {"LiteralBlanksAreWritten", {Lit("a  ")}, {}, "a  \n"},
      {"TrailingBlankFieldNotWritten", {I(3), X(4)}, {5}, "  5\n"},
      {"WholeTextKeepsItsTrailingBlanks", {A(), X(3)}, {std::string_view(name100)},
       name100 + "\n"},
      {"LiteralAfterLastValue", {I(3), Lit(" km/s")}, {5}, "  5 km/s\n"},
      {"NoValuesStopsAtFirstValueField", {Lit("a"), I(3), Lit("b")}, {}, "a\n"},
      {"GroupFilled",
       {A(5), Rep(3, {F(10, 4), X(2)})},
       {"abcde", 1.0f, 2.0f, 3.0f},
       "abcde    1.0000      2.0000      3.0000\n"},
      {"GroupEndsEarly",
       {A(5), Rep(3, {F(10, 4), X(2)})},
       {"abcde", 1.0f, 2.0f},
       "abcde    1.0000      2.0000\n"},
      {"LiteralsUpToTheNextValueField",
       {Lit("x"), Rep(2, {I(3), Lit(","), X(1)})},
       {1},
       "x  1,\n"},
      {"ContinuationFromTheLastGroup",
       {Lit("x"), Rep(2, {I(3), Lit(","), X(1)})},
       {1, 2, 3, 4, 5},
       "x  1,   2,\n  3,   4,\n  5,\n"},
      {"ContinuationFromTheLastTopLevelGroup",
       {I(2), X(1), Rep(3, {I(2), X(1), Lit("|")})},
       {1, 2, 3, 4, 5, 6, 7, 8, 9},
       " 1  2 | 3 | 4 |\n 5 | 6 | 7 |\n 8 | 9 |\n"},
      {"ContinuationFromTheStartWithoutGroup", {Lit(">"), I(3), X(2)}, {5, 6}, ">  5\n>  6\n"},
      {"ExactFillEndsOneRecord", {Rep(2, {I(2)})}, {1, 2}, " 1 2\n"},
      {"MixedFields",
       {Lit("* Temp     = "), E(8, 2), Lit(" ==> "), E(8, 2)},
       {10.0f, 1.0f},
       "* Temp     = 1.00E+01 ==> 1.00E+00\n"},
  };
  for (const LayoutCase& c : cases) {
    EXPECT_EQ(format_records(c.layout, c.values), c.expected) << c.name;
  }
}

TEST(FixedColumnRecords, WriterWritesTheRecordsOnItsStream) {
  std::ostringstream out;
  Writer w(out);
  w.write({Lit(" What are you doing? "), Lit(" IsErrSpecAvailable = "), I(3)}, {2});
  w.text("as it stands  ");
  w.empty();
  EXPECT_EQ(out.str(), " What are you doing?  IsErrSpecAvailable =   2\nas it stands  \n\n");
}

TEST(FreeFormat, TextsUnchangedNumbersAfterABlank) {
  const std::string field6 = fixed("NSIG", 6);
  struct Case {
    std::vector<Value> values;
    std::string expected;
  };
  const Case cases[] = {
      {{}, ""},
      {{"[MAIN] l_norm outside llow_norm ==> lupp_norm!"},
       "[MAIN] l_norm outside llow_norm ==> lupp_norm!"},
      {{4000.0f, 4020.0f, 4060.5f}, " 4000 4020 4060.5"},
      {{"[MAIN] Bad i_MoveOneParOnly: ", 0}, "[MAIN] Bad i_MoveOneParOnly:  0"},
      {{"[MAIN] Bad clip_method_option ", std::string_view(field6)},
       "[MAIN] Bad clip_method_option NSIG  "},
      {{"x", -2, 0.1f, 0.1, 1.0e-5f}, "x -2 0.1 0.1 1e-05"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(free_format(c.values), c.expected);
  }
  std::ostringstream out;
  Writer w(out);
  w.free();
  w.free(" a", 3);
  EXPECT_EQ(out.str(), "\n a 3\n");
}

TEST(WriterChannels, DiagnosticsAndAFailedStream) {
  std::ostringstream out, err;
  Writer quiet(out);
  quiet.diagnostics().text("lost");  // no side channel: discarded
  Writer side(err);
  Writer msg(out, side);
  msg.diagnostics().text("a note");
  msg.text("a line");
  EXPECT_EQ(out.str(), "a line\n");
  EXPECT_EQ(err.str(), "a note\n");
  // After a record that the stream did not take, the handler is called.
  int failures = 0;
  msg.on_failure([&] { ++failures; });
  msg.text("taken");
  EXPECT_EQ(failures, 0);
  out.setstate(std::ios::badbit);
  msg.free(" not taken", 1);
  EXPECT_EQ(failures, 1);
}

// ------------------------------------------------------------ names and files

TEST(DirectoryJoin, CutBeforeTheFirstPairOfBlanks) {
  struct Case {
    std::string dir;
    std::string name;
    std::string expected;  // before padding to 100
  };
  const std::string name100(100, 'n');
  const std::string long_dir = std::string(130, 'd') + "/";
  const Case cases[] = {
      {fixed("/data/out/", 100), "run1.out", "/data/out/run1.out"},
      {fixed("my  dir/", 100), "f", "myf"},
      {fixed("", 100), "f.txt", "f.txt"},
      {"", "f.txt", "f.txt"},
      {fixed("one blank/", 100), "f", "one blank/f"},
      // Directories and names of any length are used whole: the end of the
      // field counts as blanks.
      {std::string(100, 'd'), "f", std::string(100, 'd') + "f"},
      {std::string(99, 'd') + " ", "f", std::string(99, 'd') + "f"},
      {std::string(98, 'd') + "  ", "f", std::string(98, 'd') + "f"},
      {long_dir + "  a comment", "f", long_dir + "f"},
      {fixed("d/", 100), name100, "d/" + name100},
  };
  for (const Case& c : cases) {
    const std::string joined = join_dir(c.dir, name_field(c.name));
    EXPECT_EQ(joined, name_field(c.expected)) << c.dir;
    // The directory part is what the join puts before the name.
    EXPECT_EQ(name_field(std::string(dir_part(c.dir)) + c.name), joined) << c.dir;
    EXPECT_EQ(joined.size(), std::max<std::size_t>(100, c.expected.size()));
  }
}

class TextFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("korvandel_text_records_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(TextFiles, OldFileIsReadUnderItsTrimmedName) {
  const std::string path = (dir_ / "cfg.in").string();
  std::ofstream(path) << "12 [label]\n";
  std::ostringstream out;
  Writer msg(out);
  InFile f(fixed(path, 100), msg);
  int v = 0;
  f.reader().get(v);
  EXPECT_EQ(v, 12);
  EXPECT_EQ(f.reader().name(), path);
  EXPECT_TRUE(can_open(fixed(path, 100)));
}

TEST_F(TextFiles, MissingOrDirectoryOldFileStops) {
  for (const std::string& path : {(dir_ / "missing.in").string(), dir_.string()}) {
    std::ostringstream out;
    Writer msg(out);
    EXPECT_THROW(InFile(fixed(path, 100), msg), Stop);
    EXPECT_NE(out.str().find(path), std::string::npos) << out.str();
    EXPECT_FALSE(can_open(path));
  }
}

TEST_F(TextFiles, UnknownFileIsCreatedOrRewrittenFromItsStart) {
  const std::string path = (dir_ / "out.txt").string();
  std::ofstream(path) << "an older and much longer content\nline 2\n";
  std::ostringstream out;
  Writer msg(out);
  {
    OutFile f(fixed(path, 100), msg);
    f.writer().write({I(3)}, {7});
    f.close();
  }
  std::ifstream in(path);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), "  7\n");
  EXPECT_EQ(out.str(), "");
}

TEST_F(TextFiles, UnknownFileThatCannotBeCreatedStops) {
  std::filesystem::create_directories(dir_ / "a_directory");
  std::vector<std::pair<std::string, std::string>> cases = {
      {(dir_ / "no_such_dir" / "out.txt").string(), "No such file or directory"},
      {(dir_ / "a_directory").string(), "Is a directory"},
  };
  // A file that may not be written is not replaced either (root may write
  // any file).
  if (::geteuid() != 0) {
    const std::string ro = (dir_ / "read_only.txt").string();
    std::ofstream(ro) << "kept\n";
    std::filesystem::permissions(ro, std::filesystem::perms::owner_read);
    cases.emplace_back(ro, "Permission denied");
  }
  for (const auto& [path, reason] : cases) {
    std::ostringstream out;
    Writer msg(out);
    EXPECT_THROW(OutFile(fixed(path, 100), msg), Stop);
    EXPECT_EQ(out.str(), " [Write] ERROR! Cannot create file " + path + ": " + reason + "\n");
  }
}

std::string content(const std::filesystem::path& p) { return korvandel::testing::read_file(p); }
using korvandel::testing::names_in;

TEST_F(TextFiles, OutputFileAppearsWholeOrNotAtAll) {
  const std::filesystem::path path = dir_ / "r1.out";
  std::ofstream(path) << "earlier results\n";
  std::ostringstream out;
  Writer msg(out);
  {
    OutFile f(fixed(path.string(), 100), msg);
    for (int k = 1; k <= 3; ++k) f.writer().write({I(3)}, {k});
    f.writer().flush();
    // Until it is closed, the new file is a hidden one beside the old.
    EXPECT_EQ(content(path), "earlier results\n");
    EXPECT_EQ(names_in(dir_).size(), 2u);
    f.close();
  }
  EXPECT_EQ(content(path), "  1\n  2\n  3\n");
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"r1.out"});
  // A file not closed (a stop in between) leaves the name as it was.
  {
    OutFile f(fixed(path.string(), 100), msg);
    f.writer().text("half of it");
  }
  EXPECT_EQ(content(path), "  1\n  2\n  3\n");
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"r1.out"});
  EXPECT_EQ(out.str(), "");
}

TEST_F(TextFiles, WritingThroughASymbolicLinkReplacesItsTarget) {
  std::filesystem::create_directories(dir_ / "store");
  std::ofstream(dir_ / "store" / "r1.out") << "old\n";
  std::filesystem::create_symlink("store/r1.out", dir_ / "link.out");
  std::ostringstream out;
  Writer msg(out);
  OutFile f((dir_ / "link.out").string(), msg);
  f.writer().text("new");
  f.close();
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "link.out"));
  EXPECT_EQ(content(dir_ / "store" / "r1.out"), "new\n");
  EXPECT_EQ(names_in(dir_ / "store"), std::vector<std::string>{"r1.out"});
}

// A limit on the size of the files this process writes, with SIGXFSZ
// ignored so that a write beyond it fails with EFBIG; both restored after.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lim = old_;
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_;
};

TEST_F(TextFiles, AWriteThatFailsStopsNamingFileRecordAndReason) {
  struct Case {
    int records;     // of 40 bytes each, newline included
    rlim_t limit;    // bytes
    int failed;      // the first record that does not reach the file
  };
  const Case cases[] = {
      {3000, 10000, 251},  // while writing: the buffer fills up first
      {10, 100, 3},        // on close: everything was still in the buffer
  };
  const std::filesystem::path path = dir_ / "r1.out";
  for (const Case& c : cases) {
    std::ofstream(path) << "earlier results\n";
    std::ostringstream out;
    Writer msg(out);
    try {
      FileSizeLimit limit(c.limit);
      OutFile f(path.string(), msg);
      for (int k = 0; k < c.records; ++k) f.writer().text(std::string(39, 'x'));
      f.close();
      ADD_FAILURE() << "no stop for " << c.records << " records";
    } catch (const Stop& stop) {
      EXPECT_EQ(stop.file(), path.string());
      EXPECT_EQ(stop.record(), c.failed);
    }
    EXPECT_EQ(out.str(), " [Write] ERROR! Cannot write file " + path.string() + ", record " +
                             std::to_string(c.failed) + ": File too large\n");
    // No part of the new file is left, and the old one is untouched.
    EXPECT_EQ(content(path), "earlier results\n");
    EXPECT_EQ(names_in(dir_), std::vector<std::string>{"r1.out"});
  }
}

}  // namespace
