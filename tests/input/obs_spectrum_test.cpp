/*
 * Spectrum files written to a temporary directory are read by read_observed_spectrum, and the
 * tests check the stored points, the header and the exact messages. The header says whether error
 * and flag columns are expected; without an error column, the error is derived from the fluxes
 * inside the S/N window. The routine can change that window in the header, so the header is an
 * output too. Building an ObsRun resets the one shared State, while a second read on the same
 * object keeps its header and settings.
 */
#include "input/obs_spectrum.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "input/input_fixtures.hpp"

using namespace korvandel;
using korvandel::testing::Captured;
using korvandel::testing::fresh_state;
using korvandel::testing::TempDir;

namespace {

// Holds one directory, one header and a reference to the shared State. The S/N window starts as
// 4000 to 4100 for each object, and read() does not restore it.
struct ObsRun {
  TempDir dir;
  core::State& st = fresh_state();
  core::GridHeader h;
  std::string out;

  ObsRun(int err, int flag) {
    h.obs_dir = dir.dir_field();
    h.IsErrSpecAvailable = err;
    h.IsFlagSpecAvailable = flag;
    h.llow_SN = 4000;
    h.lupp_SN = 4100;
    st.run.rec.arq_obs = core::fixed("galaxy.txt", core::kNameLen);
  }
  // Writes the spectrum file and reads it.
  void read(const std::string& text) {
    dir.write("galaxy.txt", text);
    korvandel::testing::capturing(
        out, [&](core::Writer& msg) { input::read_observed_spectrum(st, h, msg); });
  }
  float l(int i) const { return st.work.ol_obs(i); }
  float f(int i) const { return st.work.of_obs(i); }
  float e(int i) const { return st.work.oerr_obs(i); }
  float g(int i) const { return st.work.oflag_obs(i); }
};

// The warning about columns is framed by this row of 67 question marks above and below.
const std::string kQ(67, '?');
// Reports and warnings print the name at its full padded length, trailing blanks included, whereas
// the [Read] errors give the joined path without padding.
const std::string kName = core::fixed("galaxy.txt", core::kNameLen);

}  // namespace

// Leading and trailing blanks add no column. A tab is not a blank here, so a number, a tab and a
// number count as one column.
TEST(CountColumns, BlankToNonBlankTransitions) {
  const std::pair<const char*, int> cases[] = {
      {"4000.0 1.5 0.1 0", 4}, {"   4000.0   1.5", 2}, {"4000.0\t1.5 0.1", 2},
      {"4000.0  1.5   ", 2},   {"4000.0", 1},         {"", 0},
  };
  for (const auto& [record, n] : cases) EXPECT_EQ(input::count_columns(record), n) << record;
}

TEST(ReadObservedSpectrum, ErrorAndFlagColumnsWithTheReport) {
  ObsRun r(1, 1);
  r.st.run.cfg.i_verbose = 1;
  r.read("4000 1.5 0.1 0\n4001 2.5 0.2 2\n4002.5 3.5 0.3 1\n");
  ASSERT_EQ(r.st.run.NOl_obs, 3);
  EXPECT_EQ(r.l(3), 4002.5f);
  EXPECT_EQ(r.f(2), 2.5f);
  EXPECT_EQ(r.e(3), 0.3f);
  EXPECT_EQ(r.g(2), 2.0f);
  EXPECT_EQ(r.out, "**> Read data file: " + kName.substr(0, 30) + "\n" +
                       "    from dir = " + std::string(core::rtrim(r.dir.dir_field())) + "\n" +
                       "    Data goes from:   4000.0  -->   4002.5 Angs with N =     3 pixels\n" +
                       "    KORVANDEL has read an ERROR (column 3) from " + kName + "\n" +
                       "    KORVANDEL has read an FLAG  (column 4) from " + kName + "\n");
}

TEST(ReadObservedSpectrum, ARecordShortOfTheDeclaredColumnsStops) {
  // Each data request takes its values from one record: a record that holds
  // fewer is named, after the column warning when the count of the second
  // record showed it; blank records are passed over, and a short record with
  // only blank records after it is the incomplete request at the end.
  const std::string one_err = kQ + "\nATT: You said there is an error column in " + kName +
                              "\n     but I counted   2 columns!!\n"
                              "     Hope you know what you are doing...\n" + kQ + "\n";
  const std::string err_flag = kQ + "\nATT: You said there are error & flag columns in " + kName +
                               "\n     but I counted only   3 columns!!\n"
                               "     Hope you know what you are doing...\n" + kQ + "\n";
  struct Case {
    const char* what;
    int err, flag;
    const char* text;
    std::string warning;  // the column warning, or ""
    int short_record;     // the record named, or 0: the file is read
    const char* counts;   // "got of wanted" of that record
    int N;                // points read when the file is read
  };
  // Record numbers count blank lines too: in the fourth row, two good records and two blank ones
  // make the short one record 5. The tab row shows that counting and reading differ: the count
  // sees one column and warns, but the reader splits at tabs and gets all four values.
  const Case cases[] = {
      {"two columns as three", 1, 0, "4000 1.5\n0.1 9\n4001 2.5\n0.2 9\n", one_err, 1,
       " 2 of 3", 0},
      {"three columns as four", 1, 1, "4000 1.5 0.1\n4001 2.5 0.2\n", err_flag, 1, " 3 of 4", 0},
      {"one record lacks its flag", 1, 1, "4000 1 0.1 0\n4001 2 0.2 0\n4002 3 0.3\n4003 4 0.4 0\n",
       "", 3, " 3 of 4", 0},
      {"blank records before a short one", 1, 0, "4000 1 0.1\n4001 2 0.2\n\n  \n4002 3\n4003 4 1\n",
       "", 5, " 2 of 3", 0},
      {"short last record, then blanks", 1, 1, "4000 1 0.1 0\n4001 2 0.2 2\n\n4002 3\n\n \n", "",
       0, "", 2},
      {"tabs: counted as one column, read as four", 1, 1, "4000\t1\t0.1\t0\n4001\t2\t0.2\t2\n",
       kQ + "\nATT: You said there are error & flag columns in " + kName +
           "\n     but I counted only   1 columns!!\n"
           "     Hope you know what you are doing...\n" + kQ + "\n",
       0, "", 2},
      {"four columns with an error and no flag: the fourth ignored", 1, 0,
       "4000 1.5 0.1 2\n4001 2.5 0.2 2\n", "", 0, "", 2},
  };
  for (const Case& k : cases) {
    ObsRun r(k.err, k.flag);
    if (k.short_record == 0) {
      r.read(k.text);
      EXPECT_EQ(r.out, k.warning) << k.what;
      ASSERT_EQ(r.st.run.NOl_obs, k.N) << k.what;
      EXPECT_EQ(r.l(2), 4001.0f) << k.what;
      EXPECT_EQ(r.e(2), 0.2f) << k.what;
      // The second record of each readable row ends in a flag of 2. It is stored only when a flag
      // column was declared; otherwise the flag is 0.
      EXPECT_EQ(r.g(2), k.flag == 1 ? 2.0f : 0.0f) << k.what;
      continue;
    }
    EXPECT_THROW(r.read(k.text), core::Stop) << k.what;
    // The output can be compared after the throw because capturing stores it before passing the
    // exception on.
    EXPECT_EQ(r.out, k.warning + " [Read] ERROR! Too few values in file " +
                         r.dir.file("galaxy.txt") + ", record " +
                         std::to_string(k.short_record) + ":" + k.counts + "\n")
        << k.what;
  }
}

TEST(ReadObservedSpectrum, HoldsAtMostNlMaxRecords) {
  std::string text;
  for (int i = 0; i < core::Nl_max; ++i) text += std::to_string(3000 + i) + " 1 0.1\n";
  ObsRun r(1, 0);
  r.read(text);
  EXPECT_EQ(r.st.run.NOl_obs, core::Nl_max);
  // The wavelengths run from 3000 in steps of 1, so point 14000 is 16999, which a float holds
  // exactly.
  EXPECT_EQ(r.l(core::Nl_max), 3000.0f + core::Nl_max - 1);

  ObsRun s(1, 0);
  // 20000 still lies above 16999, so the order of wavelengths is kept and only the number of
  // records is at fault.
  EXPECT_THROW(s.read(text + "20000 1 0.1\n"), core::Stop);
  EXPECT_EQ(s.out, " [MAIN] BUG reading input spectrum! N > Nl_max!!  14000\n");
}

TEST(ReadObservedSpectrum, WavelengthsMustIncrease) {
  ObsRun r(1, 0);
  // Equal neighbours are refused as well as falling ones. The message gives the index of the first
  // of the pair, here 2, then both wavelengths.
  EXPECT_THROW(r.read("4000 1 0.1\n4001 1 0.1\n4001 1 0.1\n4002 1 0.1\n"), core::Stop);
  EXPECT_EQ(r.out,
            " [MAIN] PROBLEM w/spectrum: lambda should be given in increasing order! :  2 4001 "
            "4001\n");
}

TEST(ReadObservedSpectrum, WithoutErrorColumnTheErrorIsTheScatterInTheSNWindow) {
  ObsRun r(0, 0);
  r.st.run.cfg.i_verbose = 1;
  // In [4000, 4100]: fluxes 2 and 4 (positive); -3 has a negative sign weight.
  r.read("3990 100\n4000 2\n4050 -3\n4100 4\n4200 100\n");
  // The window includes both its ends. Fluxes 2 and 4 have mean 3 and squared deviations adding up
  // to 2; divided by n - 1 = 1 and rooted, this gives 1.414, and 3 / 1.414 is the S/N of 2.121
  // reported below. Points outside the window get the same error.
  const float sig = std::sqrt(2.0f);
  for (int i = 1; i <= 5; ++i) {
    EXPECT_FLOAT_EQ(r.e(i), sig);
    EXPECT_EQ(r.g(i), 0.0f);
  }
  EXPECT_EQ(r.h.llow_SN, 4000.0f);  // the window had a scatter: unchanged
  EXPECT_EQ(r.out.substr(r.out.rfind("**> ATT")),
            "**> ATT: Defined error & flag spectra the old way! S/N =    2.121\n");
}

TEST(ReadObservedSpectrum, AWindowWithoutScatterBecomesTheWholeSpectrumForGood) {
  ObsRun r(0, 0);
  r.read("3990 1\n4000 -2\n4050 -3\n4100 0\n4200 3\n");
  // Inside 4000 to 4100 the fluxes are -2, -3 and 0, none of them positive, so the limits move to
  // the first and last wavelengths of the file. A zero flux is left out of the scatter just like a
  // negative one.
  EXPECT_EQ(r.h.llow_SN, 3990.0f);
  EXPECT_EQ(r.h.lupp_SN, 4200.0f);
  EXPECT_FLOAT_EQ(r.e(1), std::sqrt(2.0f));  // fluxes 1 and 3
  EXPECT_EQ(r.out, "");                      // i_verbose 0

  // The next run of the grid file starts from the widened window.
  r.st.run.cfg.i_verbose = 0;
  r.read("3995 1\n4000 2\n4150 4\n");
  // The old window would have held only the flux 2 and been widened to start at 3995. With 3990 to
  // 4200 kept, fluxes 1, 2 and 4 all count: mean 7/3, squared deviations adding up to 14/3, halved
  // to 7/3.
  EXPECT_EQ(r.h.llow_SN, 3990.0f);
  EXPECT_FLOAT_EQ(r.e(1), static_cast<float>(std::sqrt(7.0 / 3.0)));
}

TEST(ReadObservedSpectrum, HeaderRecord) {
  ObsRun r(1, 0);
  r.st.run.cfg.IsObsHeaderLine = 1;
  r.read("# lambda flux error\n4000 1 0.1\n4001 2 0.2\n");
  // These checks must precede the second ObsRun, whose construction resets the shared State,
  // IsObsHeaderLine included.
  EXPECT_EQ(r.st.run.NOl_obs, 2);
  EXPECT_EQ(r.l(1), 4000.0f);

  ObsRun s(1, 0);  // the same file without IsObsHeaderLine: the header is data
  EXPECT_THROW(s.read("# lambda flux error\n4000 1 0.1\n4001 2 0.2\n"), core::Stop);
  EXPECT_NE(s.out.find("record 1"), std::string::npos) << s.out;
}

TEST(ReadObservedSpectrum, FilesItCannotRead) {
  // A file with a single record is refused even though that record is complete.
  const std::pair<const char*, const char*> cases[] = {
      {"one record", "4000 1 0.1\n"},
      {"not a number", "4000 1 0.1\n4001 one 0.1\n"},
      {"empty", ""},
  };
  for (const auto& [what, text] : cases) {
    ObsRun r(1, 0);
    EXPECT_THROW(r.read(text), core::Stop) << what;
    EXPECT_NE(r.out.find(r.dir.file("galaxy.txt")), std::string::npos) << what << ": " << r.out;
  }
  ObsRun r(1, 0);
  Captured c;
  r.st.run.rec.arq_obs = core::fixed("absent.txt", core::kNameLen);
  EXPECT_THROW(input::read_observed_spectrum(r.st, r.h, c.msg), core::Stop);
  EXPECT_NE(c.text().find(r.dir.file("absent.txt")), std::string::npos) << c.text();
}
