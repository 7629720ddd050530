// The one exception type of the program.
//
// A condition the program cannot handle writes its message lines on standard
// output and then throws Stop; `main` catches it, flushes the output and exits
// with a non-zero status. No routine calls exit(), so every routine stays
// testable: a test captures the message lines and expects the throw.
#ifndef KORVANDEL_CORE_STOP_HPP
#define KORVANDEL_CORE_STOP_HPP

#include <stdexcept>
#include <string>

namespace korvandel::core {

class Stop : public std::runtime_error {
 public:
  // `why` is a short reason for logs and tests; the user-facing message lines
  // have been written before the throw.
  explicit Stop(const std::string& why, int status = 1)
      : std::runtime_error(why), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

}  // namespace korvandel::core

#endif
