// The configuration file: 106 positional records, the window check after
// record 8, the power-law rule after record 42, the opening lines and the
// option checks.
#include "input/config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "core/state.hpp"
#include "core/state_fixture.hpp"
#include "core/stop.hpp"
#include "core/text_records.hpp"
#include "e2e/config_fixture.hpp"

using korvandel::core::Config;
using korvandel::core::fixed;
using korvandel::core::State;
using korvandel::core::Stop;
using korvandel::core::Writer;
using korvandel::input::apply_config;
using korvandel::input::read_config;
using korvandel::testing::config_records;
using korvandel::testing::config_text;

namespace {

// Gives each test its own configuration file and a fresh cfg_, while st_ is the one state the
// whole test program shares. A test writes the file, then calls read() or read_stop(); cfg_ is not
// cleared between several reads in one test.
class ConfigFile : public ::testing::Test {
 protected:

  void SetUp() override {
    // Process number and test name together keep tests that run at the same time in separate
    // processes from writing to the same directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("korvandel_config_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "test.config").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }

  // Reads the file; returns what was written on standard output.
  std::string read() {
    std::ostringstream out;
    Writer msg(out);
    read_config(fixed(path_, 100), cfg_, msg);
    return out.str();
  }
  // Reads the file expecting a stop; returns the message lines.
  std::string read_stop() {
    std::ostringstream out;
    Writer msg(out);
    // out lives outside the throwing call, so lines written before the stop are still returned. A
    // missing stop marks the test failed but does not end it.
    EXPECT_THROW(read_config(fixed(path_, 100), cfg_, msg), Stop);
    return out.str();
  }

  State* st_ = &korvandel::testing::test_state();
  std::filesystem::path dir_;
  std::string path_;
  Config cfg_;
};


// Record numbers of the value records, by type.
const std::pair<int, float Config::*> kRealRecords[] = {
    {6, &Config::l_norm},
    {7, &Config::llow_norm},
    {8, &Config::lupp_norm},
    {13, &Config::AV_low},
    {14, &Config::AV_upp},
    {15, &Config::YAV_low},
    {16, &Config::YAV_upp},
    {17, &Config::fn_low},
    {18, &Config::fn_upp},
    {19, &Config::v0_low},
    {20, &Config::v0_upp},
    {21, &Config::vd_low},
    {22, &Config::vd_upp},
    {28, &Config::sig_clip_threshold},
    {29, &Config::wei_nsig_threshold},
    {34, &Config::dl_cushion},
    {35, &Config::fobs_threshold},
    {42, &Config::alpha_PowerLaw},
    {49, &Config::x_pop_max},
    {52, &Config::alpha_rate},
    {56, &Config::prob_PickWorstR},
    {58, &Config::prob_HelpPopVectorMove2Average},
    {60, &Config::prob_HelpAVYAVMove2Average},
    {66, &Config::Temp_ini},
    {67, &Config::Temp_fin},
    {68, &Config::fini_eps},
    {69, &Config::ffin_eps},
    {70, &Config::R_ini},
    {71, &Config::R_fin},
    {75, &Config::fN_sim},
    {76, &Config::fNmax_steps},
    {77, &Config::eff_target},
    {82, &Config::R_BurnIn},
    {90, &Config::EX0s_Threshold},
    {91, &Config::Temp_ini_EX0s},
    {92, &Config::Temp_fin_EX0s},
    {93, &Config::fini_eps_EX0s},
    {94, &Config::ffin_eps_EX0s},
    {95, &Config::R_ini_EX0s},
    {96, &Config::R_fin_EX0s},
    {100, &Config::fN_sim_EX0s},
    {101, &Config::fNmax_steps_EX0s},
    {102, &Config::eff_target_EX0s},
    {105, &Config::frac_FreezeKin},
    {106, &Config::frac_N_base_min},
};
// The three tables name 73 different records; the other 33 of the 106, such as 1 to 5, 9 to 12 and
// 44 to 47, have no field here. The mapping test loops over these tables, so a parameter left out
// of them goes unchecked there.
const std::pair<int, int Config::*> kIntRecords[] = {
    {36, &Config::n_gauss},
    {37, &Config::i_verbose},
    {38, &Config::i_verbose_fits},
    {39, &Config::IsObsHeaderLine},
    {40, &Config::i_FastBC03_FLAG},
    {41, &Config::i_FitPowerLaw},
    {43, &Config::i_SkipExistingOutFiles},
    {48, &Config::N_chains},
    {50, &Config::i_RescaleEps},
    {51, &Config::i_UpdateAlpha},
    {53, &Config::i_MoveOneParOnly},
    {54, &Config::i_UpdateAVYAVStep},
    {55, &Config::i_PickWorstR},
    {57, &Config::i_HelpPopVectorMove2Average},
    {59, &Config::i_HelpAVYAVMove2Average},
    {61, &Config::NRC_AV_Default},
    {72, &Config::GR_method},
    {73, &Config::N_loops},
    {74, &Config::i_Worst2Best},
    {83, &Config::GR_method_BurnIn},
    {97, &Config::GR_method_EX0s},
    {98, &Config::N_loops_EX0s},
    {99, &Config::i_Worst2Best_EX0s},
    {103, &Config::i_ScaleNsteps},
    {104, &Config::i_FreezeKinLargeBase},
};
const std::pair<int, std::string Config::*> kTextRecords[] = {
    {27, &Config::clip_method_option},
    {88, &Config::EXOs_PopVector_option},
    {89, &Config::EXOs_method_option},
};

TEST_F(ConfigFile, EveryRecordGoesToItsField) {
  // Each value record holds a value made from its record number (reals
  // r + 0.25, integers r), except where a check needs a valid value.
  std::map<int, std::string> rec;
  // A quarter is exact in a float, so the comparisons need no tolerance, and a number unique to
  // its record shows up two fields that were swapped.
  for (const auto& [r, field] : kRealRecords) rec[r] = std::to_string(r) + ".25 [label]";
  for (const auto& [r, field] : kIntRecords) rec[r] = std::to_string(r) + " [label]";
  // By the general rule l_norm would be 6.25 and its window 7.25 to 8.25, which the window check
  // refuses. Records 41 and 48 can keep the rule: 41 is positive, so alpha_PowerLaw stays 42.25,
  // and 48 chains lie within 1 ... 1000.
  rec[6] = "4020.25";
  rec[7] = "4010.25";
  rec[8] = "4060.25";
  rec[53] = "1";
  rec[57] = "0";
  rec[59] = "1";
  rec[27] = "RELRES";
  rec[88] = "AVE";
  rec[89] = "SMALL";
  write(config_text(rec) + "records after the 106th are never read: 'unclosed\n");
  // These differ from what apply_config sets, alpha = 1 and NRC_AV = 61, so the checks after it
  // cannot pass on old values.
  st_->scubi.alpha = 7.0f;
  st_->rc_av_stuff.NRC_AV = 0;
  read();
  EXPECT_EQ(st_->scubi.alpha, 7.0f) << "reading leaves the run state alone";

  for (const auto& [r, field] : kRealRecords) {
    if (r >= 6 && r <= 8) continue;
    EXPECT_EQ(cfg_.*field, static_cast<float>(r) + 0.25f) << "record " << r;
  }
  EXPECT_EQ(cfg_.l_norm, 4020.25f);
  EXPECT_EQ(cfg_.llow_norm, 4010.25f);
  EXPECT_EQ(cfg_.lupp_norm, 4060.25f);
  for (const auto& [r, field] : kIntRecords) {
    if (r == 53 || r == 57 || r == 59) continue;
    EXPECT_EQ(cfg_.*field, r) << "record " << r;
  }
  EXPECT_EQ(cfg_.i_MoveOneParOnly, 1);
  EXPECT_EQ(cfg_.i_HelpPopVectorMove2Average, 0);
  EXPECT_EQ(cfg_.i_HelpAVYAVMove2Average, 1);
  EXPECT_EQ(cfg_.clip_method_option, "RELRES");
  EXPECT_EQ(cfg_.EXOs_PopVector_option, "AVE");
  EXPECT_EQ(cfg_.EXOs_method_option, "SMALL");
  for (const auto& [r, field] : kTextRecords) {
    EXPECT_EQ((cfg_.*field).size(), r == 27 ? 6u : r == 88 ? 3u : 5u);
  }

  // The run state takes its settings when the configuration is applied.
  apply_config(cfg_, *st_);
  const auto& sc = st_->scubi;
  EXPECT_EQ(sc.i_RescaleEps, 50);
  EXPECT_EQ(sc.i_UpdateAlpha, 51);
  EXPECT_EQ(sc.alpha_rate, 52.25f);
  EXPECT_EQ(sc.i_MoveOneParOnly, 1);
  EXPECT_EQ(sc.i_UpdateAVYAVStep, 54);
  EXPECT_EQ(sc.i_PickWorstR, 55);
  EXPECT_EQ(sc.prob_PickWorstR, 56.25f);
  EXPECT_EQ(st_->calcmass.i_FitPowerLaw, 41);
  EXPECT_EQ(st_->n_gauss, 36);
  EXPECT_EQ(st_->rc_av_stuff.NRC_AV_Default, 61);
  // NRC_AV takes the default from record 61, replacing the 0 put there above; alpha likewise goes
  // from 7 back to 1.
  EXPECT_EQ(st_->rc_av_stuff.NRC_AV, 61);
  EXPECT_EQ(sc.alpha, 1.0f);
  EXPECT_EQ(sc.f_RescaleEps, 2.0f);
}

TEST_F(ConfigFile, OpeningLinesOnlyWhenVerbose) {
  write(config_text({{37, "1 [i_verbose]"}}));
  EXPECT_EQ(read(),
            "\n**> Welcome to KORVANDEL (v04) & good luck with this run!\n\n"
            "**> Read config file: " +
                fixed(path_, 100) + "\n");
  write(config_text({{37, "0 [i_verbose]"}}));
  EXPECT_EQ(read(), "");
  // A negative level is as silent as 0: a value other than 0 is not enough to bring the opening
  // lines.
  write(config_text({{37, "-3 [i_verbose]"}}));
  EXPECT_EQ(read(), "");
}

TEST_F(ConfigFile, NormalisationWindowMustHoldLNorm) {
  struct Case {
    // These texts go into the file and also into the expected message, so they must look the way a
    // real is printed there: 4020, not 4020.0.
    const char *l_norm, *llow, *lupp;
    bool accepted;
  };
  const Case cases[] = {
      {"4020", "4010", "4060", true},
      {"4020", "4020", "4060", true},  // an edge equal to l_norm is accepted
      {"4060", "4010", "4060", true},
      {"4020", "4030", "4060", false},
      {"4070.5", "4010", "4060", false},
  };
  for (const Case& c : cases) {
    // The check comes right after record 8: a file that ends there still
    // gets the window message, not an end-of-file diagnostic.
    std::string text = config_text({{6, c.l_norm}, {7, c.llow}, {8, c.lupp}});
    if (!c.accepted) text = text.substr(0, text.find("[Parameter"));
    write(text);
    if (c.accepted) {
      EXPECT_EQ(read(), "") << c.l_norm << " " << c.llow;
    } else {
      std::ostringstream nums;
      // The message puts l_norm between its two edges, so the fourth case gives " 4030 4020 4060"
      // and the fifth " 4010 4070.5 4060".
      nums << " " << c.llow << " " << c.l_norm << " " << c.lupp;
      EXPECT_EQ(read_stop(), "[MAIN] l_norm outside llow_norm ==> lupp_norm!\n" + nums.str() + "\n");
    }
  }
}

TEST_F(ConfigFile, PowerLawLineAndIndex) {
  const std::string line =
      " @@> You are using and ~ obsolete buit-in PL component!"
      " It is more elegant to include the PL in your base-files!\n";
  struct Case {
    const char* i_FitPowerLaw;
    float alpha;
    bool line;
  };
  // The file holds 1.5 each time. A flag of 0 or -1 replaces it with -9.99, the positive ones keep
  // it, and among these only 1 also writes the line.
  const Case cases[] = {
      {"0", -9.99f, false}, {"-1", -9.99f, false}, {"1", 1.5f, true},
      {"2", 1.5f, false},   {"3", 1.5f, false},
  };
  for (const Case& c : cases) {
    write(config_text({{41, c.i_FitPowerLaw}, {42, "1.5 [alpha_PowerLaw]"}}));
    EXPECT_EQ(read(), c.line ? line : "") << c.i_FitPowerLaw;
    EXPECT_EQ(cfg_.alpha_PowerLaw, c.alpha) << c.i_FitPowerLaw;
    EXPECT_EQ(cfg_.i_FitPowerLaw, std::stoi(c.i_FitPowerLaw));
  }
  // The line is written right after record 42, before an error further on.
  std::string text = config_text({{41, "1"}});
  // The cut falls just before the label of record 43, so that record keeps its value and the file
  // ends there. The next request then fails, and the message has to hold both the power-law line
  // and the end-of-file diagnostic.
  write(text.substr(0, text.find("[i_SkipExistingOutFiles]")) + "\n");
  const std::string out = read_stop();
  EXPECT_EQ(out.rfind(line, 0), 0u) << out;
  EXPECT_NE(out.find("record 43"), std::string::npos) << out;
}

TEST_F(ConfigFile, OptionChecks) {
  struct Case {
    std::map<int, std::string> rec;
    std::string expected;  // empty: accepted
  };
  // Refused texts are shown padded to their field: CUM to five columns, AV to three, ABS to six.
  // Letter case counts: nsigma is refused and NSIGMA accepted. The checks do not follow the record
  // order: with 27, 53 and 89 all bad, 89 is reported, and with 27 and 53 bad it is 53.
  const Case cases[] = {
      {{{89, "cumul"}}, " [MAIN] OOPS! Bad EXOs_method_option cumul\n"},
      {{{89, "CUM"}}, " [MAIN] OOPS! Bad EXOs_method_option CUM  \n"},
      {{{57, "2"}}, "[MAIN] Bad i_HelpPopVectorMove2Average!  2\n"},
      {{{57, "-1"}}, "[MAIN] Bad i_HelpPopVectorMove2Average!  -1\n"},
      {{{59, "2"}}, "[MAIN] Bad i_HelpAVYAVMove2Average!  2\n"},
      {{{59, "-1"}}, "[MAIN] Bad i_HelpAVYAVMove2Average!  -1\n"},
      {{{88, "AV"}}, "[MAIN] Bad EXOs_PopVector_option! AV \n"},
      {{{88, "min"}}, "[MAIN] Bad EXOs_PopVector_option! min\n"},
      {{{53, "0"}}, "[MAIN] Bad i_MoveOneParOnly:  0\n"},
      {{{27, "nsigma"}}, "[MAIN] Bad clip_method_option nsigma\n"},
      {{{27, "ABS"}}, "[MAIN] Bad clip_method_option ABS   \n"},
      {{{48, "0"}}, " [MAIN] OOPS! N_chains = 0 outside 1 ... 1000\n"},
      {{{48, "1001"}}, " [MAIN] OOPS! N_chains = 1001 outside 1 ... 1000\n"},
      {{{49, "0.0"}},
       " [MAIN] OOPS! x_pop_max = 0 must be positive: no population vector could be drawn\n"},
      {{{49, "-0.5"}},
       " [MAIN] OOPS! x_pop_max = -0.5 must be positive: no population vector could be drawn\n"},
      // Checks run in their order: only the first failure is reported.
      {{{27, "ABS"}, {89, "x"}, {53, "2"}}, " [MAIN] OOPS! Bad EXOs_method_option x    \n"},
      {{{27, "ABS"}, {53, "2"}}, "[MAIN] Bad i_MoveOneParOnly:  2\n"},
      // Accepted values.
      {{{27, "'NSIGMA' [quoted]"}}, ""},
      {{{27, "NOCLIP"}}, ""},
      {{{27, "ABSRES"}}, ""},
      {{{27, "RELRES"}}, ""},
      {{{88, "AVE"}, {89, "SMALL"}}, ""},
      {{{57, "0"}, {59, "0"}}, ""},
      {{{48, "1"}}, ""},
      {{{48, "1000"}}, ""},
      {{{49, "1e-6"}}, ""},
  };
  for (const Case& c : cases) {
    write(config_text(c.rec));
    const std::string out = c.expected.empty() ? read() : read_stop();
    EXPECT_EQ(out, c.expected) << c.rec.begin()->first << " " << c.rec.begin()->second;
  }
}

TEST_F(ConfigFile, NGaussAtMostTheKernelArrays) {
  // 4 and less are GaussSmooth's to refuse, when it first smooths.
  for (const char* n : {"4", "21", "14000"}) {
    write(config_text({{36, n}}));
    EXPECT_EQ(read(), "") << n;
  }
  // 14001 is the first value past the limit; 2147483647, the largest 32-bit int, still reads as an
  // integer and has to fall to the same range check.
  for (const char* n : {"14001", "2147483647"}) {
    write(config_text({{36, n}}));
    EXPECT_EQ(read_stop(), std::string(" [MAIN] OOPS! n_gauss = ") + n +
                               " outside 5 ... 14000 (record 36 of " + path_ + ")\n");
  }
}

TEST_F(ConfigFile, BlankLinesBeforeValueAndHeaderRecords) {
  // The vector counts from 0 and the layout from 1, so record r is element r - 1; the inserts
  // below at 12 and 8 stand before records 13 and 9.
  std::vector<std::string> rec = config_records();
  // Non-blank section headers, so that a shift shows.
  for (int r : {1, 2, 3, 4, 5, 9, 10, 11, 12}) rec[static_cast<std::size_t>(r - 1)] = "# header";
  auto text_of = [](const std::vector<std::string>& v) {
    std::string s;
    for (const auto& r : v) s += r + "\n";
    return s;
  };

  // An extra blank line before a value record is passed over.
  std::vector<std::string> before_value = rec;
  before_value.insert(before_value.begin() + 12, "");  // before record 13 (AV_low)
  write(text_of(before_value));
  read();
  EXPECT_EQ(cfg_.AV_low, -1.0f);
  // The last record still lands in its field, so the blank line shifted nothing between record 13
  // and record 106.
  EXPECT_EQ(cfg_.frac_N_base_min, 0.1f);

  // The same blank line before a header record shifts every later record:
  // the header skips now end on record 12 and AV_low meets a header text.
  std::vector<std::string> before_header = rec;
  // Header skips count blank records. Records 9 to 13 are now the blank and the four headers;
  // skipping four uses up 9 to 12, and the request for AV_low meets the old record 12, which now
  // stands at 13.
  before_header.insert(before_header.begin() + 8, "");  // before record 9
  write(text_of(before_header));
  const std::string out = read_stop();
  EXPECT_NE(out.find("\"#\" as a real"), std::string::npos) << out;
  EXPECT_NE(out.find("record 13"), std::string::npos) << out;
}

TEST_F(ConfigFile, UnreadableShortOrMissingFileStops) {
  write(config_text({{28, "abc [sig_clip_threshold]"}}));
  std::string out = read_stop();
  EXPECT_NE(out.find("\"abc\" as a real in file " + path_ + ", record 28"), std::string::npos)
      << out;

  // An integer field refuses a real outright; 4.5 is not cut to 4.
  write(config_text({{36, "4.5 [n_gauss]"}}));
  out = read_stop();
  EXPECT_NE(out.find("\"4.5\" as an integer in file " + path_ + ", record 36"), std::string::npos)
      << out;

  std::string text = config_text();
  write(text.substr(0, text.find("[frac_FreezeKin]")) + "\n");  // ends after record 105
  out = read_stop();
  EXPECT_NE(out.find("end of file " + path_ + " after record 105"), std::string::npos) << out;

  std::filesystem::remove(path_);
  out = read_stop();
  EXPECT_NE(out.find(path_), std::string::npos) << out;
}

// A request that fails adds a note naming what the layout puts there: the
// parameter, its type and its place among the 106 records.
TEST_F(ConfigFile, NoteNamesTheParameterExpected) {
  // Collects the notes apart from the messages: the second Writer handed to msg receives them, so
  // the exact comparisons below cover the note alone and the diagnostic is only checked for being
  // there.
  auto note_of = [&](const std::string& text) {
    write(text);
    std::ostringstream out, notes;
    Writer side(notes);
    Writer msg(out, side);
    EXPECT_THROW(read_config(fixed(path_, 100), cfg_, msg), Stop);
    EXPECT_NE(out.str(), "") << "the reader's own diagnostic stays on the messages";
    return notes.str();
  };
  // at counts the records of the file and position those of the layout; they agree unless a blank
  // line was passed over or the file ended early.
  auto note = [&](int at, const std::string& expected, int position) {
    return "[read_config] In file " + path_ + " at record " + std::to_string(at) + ": expected " +
           expected + ", record " + std::to_string(position) +
           " of the 106 of a configuration file\n";
  };
  // Every value record, spoilt: the name is the one of the record's label.
  const std::vector<std::string> rec = config_records();
  // Takes the name between the brackets: in "4.5 [n_gauss]" they stand at 4 and 12, so 12 - 4 - 1
  // = 7 characters are kept.
  auto label = [&](int r) {
    const std::string& t = rec[static_cast<std::size_t>(r - 1)];
    return t.substr(t.find('[') + 1, t.find(']') - t.find('[') - 1);
  };
  for (const auto& [r, field] : kRealRecords) {
    EXPECT_EQ(note_of(config_text({{r, "## [spoilt]"}})), note(r, label(r) + " (a real)", r));
  }
  for (const auto& [r, field] : kIntRecords) {
    EXPECT_EQ(note_of(config_text({{r, "1.5 [spoilt]"}})), note(r, label(r) + " (an integer)", r));
  }

  // A blank line passed over: the file's record and the layout's differ.
  std::vector<std::string> shifted = config_records();
  // Element 27 is record 28; the blank inserted before record 13 moves it to record 29 of the
  // file, hence 29 and 28 in the note.
  shifted[27] = "abc [sig_clip_threshold]";
  shifted.insert(shifted.begin() + 12, "");  // before record 13
  std::string text;
  for (const auto& r : shifted) text += r + "\n";
  EXPECT_EQ(note_of(text), note(29, "sig_clip_threshold (a real)", 28));

  // The end of the file at a section header, and at a text value.
  const std::string full = config_text();
  // Keeps the text up to and including the n-th newline. n must not exceed the number of lines:
  // find would then give npos, and npos + 1 wraps to 0 and starts over.
  auto first_records = [&](int n) {
    std::size_t pos = 0;
    for (int k = 0; k < n; ++k) pos = full.find('\n', pos) + 1;
    return full.substr(0, pos);
  };
  // At the end of the file the note gives the last record read, 43, and the place of the one it
  // wanted, 44.
  EXPECT_EQ(note_of(first_records(43)), note(43, "a section header", 44));
  EXPECT_EQ(note_of(first_records(87)), note(87, "EXOs_PopVector_option (a text)", 88));
}

}  // namespace
