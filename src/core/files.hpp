// What the run loop asks of the file system beyond reading and writing
// records: whether two names are one file, and the reservation of a results
// file by the processes that share a grid file.
//
// A reservation is a file holding the single placeholder line, created
// exclusively (of two processes only one creates it) and locked for as long
// as its run works (an fcntl lock, which the network file
// systems of clusters carry between machines; the lock dies with its
// process). A placeholder that nobody holds was left by a run that ended
// without its results (killed, or stopped on an error): it may be taken over.
#ifndef KORVANDEL_CORE_FILES_HPP
#define KORVANDEL_CORE_FILES_HPP

#include <string>
#include <string_view>

#include "core/text_records.hpp"

namespace korvandel::core {

// The line that reserves a results file.
inline constexpr std::string_view kPlaceholderLine =
    "This file will be overwritten in a few minutes...";

// Whether the two names (trailing blanks dropped) name one existing file:
// the same device and inode, whatever the names, links included.
bool same_file(std::string_view a, std::string_view b);

// Whether a name (trailing blanks dropped) exists and is not a directory.
bool file_exists(std::string_view name);

// The stop of a file that cannot be made: the message " [Write] ERROR!
// Cannot <what> file <name>[, record <record>]: <the system's reason>", then
// a Stop at that file and record (record 0: none named).
[[noreturn]] void file_failure(Writer& msg, std::string_view name, std::string_view what, int error,
                               int record);

// Creates a new, empty hidden file beside `target`, in its folder (so that a
// rename or a link to `target` stays within one file system): ".NAME.PID",
// or ".NAME.PID-k" when that exists, NAME shortened to keep the name within
// the usual 255 characters. Returns the open descriptor (write only) and sets
// `temp` to its name; -1 with errno set on a failure.
int create_hidden_beside(const std::string& target, std::string& temp);

// The claim of one results file by this process.
class Reservation {
 public:
  enum class Outcome {
    None,      // no claim was made
    Reserved,  // the file did not exist: created with the placeholder line, locked
    Stale,     // it held only the placeholder line and no process held it: now ours
    Busy,      // it holds only the placeholder line and a live process holds it
    Exists     // any other file: complete results, or not ours to judge
  };

  Reservation() = default;
  // Claims `name` (trailing blanks dropped). Reserved and Stale leave the
  // lock held by this object; Busy and Exists hold nothing. A file that
  // cannot be created, or whose placeholder line cannot be written, is a stop
  // with a message naming it and the system's reason (a placeholder that
  // could not be written whole is removed).
  static Reservation claim(std::string_view name, Writer& msg);

  Reservation(Reservation&& other) noexcept;
  Reservation& operator=(Reservation&& other) noexcept;
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  // Releases the lock; the file stays as it is.
  ~Reservation();

  Outcome outcome() const { return outcome_; }
  // This process holds the file (Reserved or Stale).
  bool ours() const { return outcome_ == Outcome::Reserved || outcome_ == Outcome::Stale; }

 private:
  Reservation(Outcome outcome, int fd) : outcome_(outcome), fd_(fd) {}

  Outcome outcome_ = Outcome::None;
  int fd_ = -1;
};

}  // namespace korvandel::core

#endif
