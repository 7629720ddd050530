#include "core/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "core/stop.hpp"

namespace korvandel::core {

namespace {

std::string plain(std::string_view name) { return std::string(rtrim(name)); }

bool same_inode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The write lock of the whole file. An open-file-description lock where the
// system has them (it belongs to this descriptor, so no other open or close
// of the file in this process drops it), else a classic POSIX lock.
// 1: taken; 0: another holder has it; -1: the file system cannot lock.
int lock_whole_file(int fd, bool wait) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  int commands[2] = {wait ? F_SETLKW : F_SETLK, 0};
#ifdef F_OFD_SETLK
  commands[0] = wait ? F_OFD_SETLKW : F_OFD_SETLK;
  commands[1] = wait ? F_SETLKW : F_SETLK;
#endif
  for (int cmd : commands) {
    if (cmd == 0) break;
    int rc;
    do {
      fl.l_pid = 0;
      rc = ::fcntl(fd, cmd, &fl);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return 1;
    if (errno == EAGAIN || errno == EACCES) return 0;
    if (errno != EINVAL) return -1;  // EINVAL: this kind of lock is unknown here
  }
  return -1;
}

// Whether the open file holds exactly the placeholder line.
bool holds_only_placeholder(int fd) {
  const std::string line = std::string(kPlaceholderLine) + "\n";
  struct stat st {};
  if (::fstat(fd, &st) != 0 || static_cast<std::size_t>(st.st_size) != line.size()) return false;
  std::string text(line.size(), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t k = ::pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(got));
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    got += static_cast<std::size_t>(k);
  }
  return text == line;
}

// Whether `path` still names the file open on `fd`.
bool still_named(int fd, const std::string& path) {
  struct stat open_st {}, path_st {};
  return ::fstat(fd, &open_st) == 0 && ::stat(path.c_str(), &path_st) == 0 &&
         same_inode(open_st, path_st);
}

// The placeholder line into a new, locked file; a failure removes the file
// (the name `name`) and is a stop naming `shown`.
void write_placeholder(int fd, const std::string& name, const std::string& shown, Writer& msg) {
  const std::string line = std::string(kPlaceholderLine) + "\n";
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t k = ::write(fd, line.data() + done, line.size() - done);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) {
      const int error = k < 0 ? errno : EIO;
      ::unlink(name.c_str());
      ::close(fd);
      file_failure(msg, shown, "write", error, 1);
    }
    done += static_cast<std::size_t>(k);
  }
}

// Creates `name` holding the placeholder line, locked: the descriptor, or -1
// when `name` exists. The file is made whole under a hidden name and linked
// to `name`, which fails when `name` exists, so that no process ever sees
// the reservation empty or unlocked. Where the file system has no hard links
// the file is created under `name` itself (O_EXCL) and locked at once; a
// process that looks in between finds it empty and leaves it alone.
int create_reservation(const std::string& name, Writer& msg) {
  std::string temp;
  const int fd = create_hidden_beside(name, temp);
  if (fd < 0) file_failure(msg, name, "create", errno, 0);
  lock_whole_file(fd, false);  // a new file: nobody else can hold it
  write_placeholder(fd, temp, name, msg);
  const int linked = ::link(temp.c_str(), name.c_str());
  const int error = errno;
  ::unlink(temp.c_str());
  if (linked == 0) return fd;
  ::close(fd);
  if (error == EEXIST) return -1;
  if (error != EPERM && error != ENOTSUP && error != EOPNOTSUPP && error != EMLINK &&
      error != ENOSYS) {
    file_failure(msg, name, "create", error, 0);
  }
  const int direct = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (direct < 0) {
    if (errno == EEXIST) return -1;
    file_failure(msg, name, "create", errno, 0);
  }
  lock_whole_file(direct, true);  // a process looking at it holds it for a moment
  write_placeholder(direct, name, name, msg);
  return direct;
}

}  // namespace

void file_failure(Writer& msg, std::string_view name_field, std::string_view what, int error,
                  int record) {
  const std::string name = plain(name_field);
  const std::string reason = std::strerror(error);
  if (record > 0) {
    msg.free(" [Write] ERROR! Cannot ", what, " file ", name, ", record", record, ": ", reason);
  } else {
    msg.free(" [Write] ERROR! Cannot ", what, " file ", name, ": ", reason);
  }
  throw Stop("cannot " + std::string(what) + " " + name).at(name, record);
}

bool same_file(std::string_view a, std::string_view b) {
  struct stat sa {}, sb {};
  return ::stat(plain(a).c_str(), &sa) == 0 && ::stat(plain(b).c_str(), &sb) == 0 &&
         same_inode(sa, sb);
}

int create_hidden_beside(const std::string& target, std::string& temp) {
  const std::filesystem::path path(target);
  const std::string base = "." + path.filename().string().substr(0, 200) + "." +
                           std::to_string(::getpid());
  for (int k = 0; k < 100; ++k) {
    const std::string name = k == 0 ? base : base + "-" + std::to_string(k);
    temp = (path.parent_path() / name).string();
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;  // errno is EEXIST
}

bool file_exists(std::string_view name) {
  struct stat st {};
  return ::stat(plain(name).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

Reservation Reservation::claim(std::string_view name_field, Writer& msg) {
  const std::string name = plain(name_field);
  // A file that goes away while it is looked at, or is replaced between its
  // open and its lock, is looked at again; a few rounds settle any race.
  for (int round = 0; round < 100; ++round) {
    const int fd = create_reservation(name, msg);
    if (fd >= 0) return Reservation(Outcome::Reserved, fd);

    // The file exists. Only a placeholder that nobody holds is taken over;
    // what cannot be opened, locked or read is left as it is.
    const int old = ::open(name.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (old < 0) {
      if (errno == ENOENT) continue;  // gone meanwhile
      if (errno == EISDIR) file_failure(msg, name, "create", errno, 0);
      return Reservation(Outcome::Exists, -1);
    }
    struct stat st {};
    if (::fstat(old, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(old);
      return Reservation(Outcome::Exists, -1);
    }
    const int lock = lock_whole_file(old, false);
    if (lock <= 0) {
      // Held by a live process, or not to be judged without a lock.
      const bool placeholder = lock == 0 && holds_only_placeholder(old);
      ::close(old);
      return Reservation(placeholder ? Outcome::Busy : Outcome::Exists, -1);
    }
    if (!still_named(old, name)) {  // replaced, by its results for instance
      ::close(old);
      continue;
    }
    if (!holds_only_placeholder(old)) {
      ::close(old);
      return Reservation(Outcome::Exists, -1);
    }
    return Reservation(Outcome::Stale, old);
  }
  return Reservation(Outcome::Busy, -1);
}

Reservation::Reservation(Reservation&& other) noexcept
    : outcome_(other.outcome_), fd_(std::exchange(other.fd_, -1)) {}

Reservation& Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    outcome_ = other.outcome_;
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Reservation::~Reservation() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace korvandel::core
