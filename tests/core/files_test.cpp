// File identity and the reservation of a results file.
#include "core/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "core/stop.hpp"
#include "e2e/temp_dir.hpp"

using namespace korvandel::core;
using korvandel::testing::read_file;
using korvandel::testing::TempDir;

namespace {

const std::string kPlaceholder = std::string(kPlaceholderLine) + "\n";

TEST(SameFile, ComparesDeviceAndInodeNotNames) {
  TempDir dir;
  const std::string a = dir.write("a.txt", "a\n");
  const std::string b = dir.write("b.txt", "a\n");  // the same bytes, another file
  std::filesystem::create_hard_link(a, dir / "hard.txt");
  std::filesystem::create_symlink("a.txt", dir / "soft.txt");
  EXPECT_TRUE(same_file(a, fixed(a, 100)));
  EXPECT_TRUE(same_file(a, dir / "hard.txt"));
  EXPECT_TRUE(same_file(dir / "soft.txt", a));
  EXPECT_FALSE(same_file(a, b));
  EXPECT_FALSE(same_file(a, dir / "missing.txt"));
  EXPECT_FALSE(same_file(dir / "missing.txt", dir / "missing.txt"));
}

// Holds the lock of a file the way another process working on the same grid
// does: its own open file description, locked.
class OtherHolder {
 public:
  explicit OtherHolder(const std::string& name) : fd_(::open(name.c_str(), O_RDWR)) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    locked_ = fd_ >= 0 && ::fcntl(fd_, F_OFD_SETLK, &fl) == 0;
  }
  ~OtherHolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool locked() const { return locked_; }

 private:
  int fd_;
  bool locked_ = false;
};

class Claim : public ::testing::Test {
 protected:
  Reservation claim() { return Reservation::claim(fixed(name_, 100), msg_); }
  TempDir dir_;
  std::string name_ = dir_ / "r1.out";
  std::ostringstream out_;
  Writer msg_{out_};
};

TEST_F(Claim, AMissingFileIsCreatedHoldingThePlaceholderLine) {
  const Reservation r = claim();
  EXPECT_EQ(r.outcome(), Reservation::Outcome::Reserved);
  EXPECT_TRUE(r.ours());
  EXPECT_EQ(read_file(name_), kPlaceholder);
  // While this reservation lives, another claim finds it busy.
  EXPECT_EQ(claim().outcome(), Reservation::Outcome::Busy);
  EXPECT_EQ(read_file(name_), kPlaceholder);
  EXPECT_EQ(out_.str(), "");
}

TEST_F(Claim, AnyOtherFileIsLeftAlone) {
  const std::string other[] = {"results of an earlier run\n", "", kPlaceholder + "more\n",
                               std::string(kPlaceholderLine)};
  for (const std::string& text : other) {
    dir_.write("r1.out", text);
    const Reservation r = claim();
    EXPECT_EQ(r.outcome(), Reservation::Outcome::Exists) << text;
    EXPECT_FALSE(r.ours());
    EXPECT_EQ(read_file(name_), text);
  }
}

TEST_F(Claim, APlaceholderThatNobodyHoldsIsTakenOver) {
  dir_.write("r1.out", kPlaceholder);  // left by a run that was killed
  {
    OtherHolder other(name_);
    ASSERT_TRUE(other.locked());
    EXPECT_EQ(claim().outcome(), Reservation::Outcome::Busy);
  }
  // The holder has gone: the placeholder is stale and becomes ours, locked.
  const Reservation r = claim();
  EXPECT_EQ(r.outcome(), Reservation::Outcome::Stale);
  EXPECT_TRUE(r.ours());
  EXPECT_FALSE(OtherHolder(name_).locked());
  EXPECT_EQ(claim().outcome(), Reservation::Outcome::Busy);
  EXPECT_EQ(read_file(name_), kPlaceholder);
}

TEST_F(Claim, AReleasedReservationStaysBehindUnlocked) {
  { const Reservation r = claim(); }  // a run that stopped
  EXPECT_EQ(read_file(name_), kPlaceholder);
  EXPECT_TRUE(OtherHolder(name_).locked());
  EXPECT_EQ(claim().outcome(), Reservation::Outcome::Stale);
}

TEST_F(Claim, AFileThatCannotBeCreatedStops) {
  std::filesystem::create_directories(dir_ / "a_directory");
  const std::pair<std::string, std::string> cases[] = {
      {dir_ / "no_such_dir/r1.out", "No such file or directory"},
      {dir_ / "a_directory", "Is a directory"},
  };
  for (const auto& [name, reason] : cases) {
    std::ostringstream out;
    Writer msg(out);
    try {
      Reservation::claim(name, msg);
      ADD_FAILURE() << "no stop for " << name;
    } catch (const Stop& stop) {
      EXPECT_EQ(stop.file(), name);
    }
    EXPECT_EQ(out.str(), " [Write] ERROR! Cannot create file " + name + ": " + reason + "\n");
  }
}

}  // namespace
