/*
 * Keeps one status line on a terminal up to date. Run, file and stage calls each store their part
 * of the status and then redraw the whole line, so they may come in whatever order. Text is
 * assembled in fixed stack buffers and sent with a carriage return in front and no newline. A null
 * stream pointer means off: the status is still recorded, but nothing is written. The width
 * already drawn is remembered, so that later redraws and the final clearing blank out old
 * characters.
 */
#include "run/progress.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <iostream>

namespace korvandel::run {

namespace {

// Appends to a fixed buffer, dropping what does not fit.
struct Line {
  // Room for the longest redraw: a carriage return, 79 columns of text and at most 79 blanks, 159
  // of the 166 bytes.
  std::array<char, 2 * Progress::kWidth + 8> buf{};
  std::size_t len = 0;

  void put(std::string_view s) {
    const std::size_t n = std::min(s.size(), buf.size() - len);
    std::copy_n(s.data(), n, buf.data() + len);
    len += n;
  }
  void put(int v) {
    char digits[16];
    const auto r = std::to_chars(digits, digits + sizeof digits, v);
    put(std::string_view(digits, static_cast<std::size_t>(r.ptr - digits)));
  }
  void blanks(std::size_t n) {
    while (n-- > 0 && len < buf.size()) buf[len++] = ' ';
  }
};

std::size_t copy_trimmed(std::string_view s, char* out, std::size_t cap) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.remove_suffix(1);
  const std::size_t n = std::min(s.size(), cap);
  std::copy_n(s.data(), n, out);
  return n;
}

}  // namespace

Progress::Progress(std::ostream& os, bool enabled) : os_(enabled ? &os : nullptr) {}

Progress Progress::on_stderr() {
  return Progress(std::cerr, isatty(STDERR_FILENO) == 1 && isatty(STDOUT_FILENO) != 1);
}

Progress Progress::off() { return Progress(std::cerr, false); }

Progress::Progress(Progress&& other) noexcept
    : os_(other.os_), status_(other.status_), shown_(other.shown_) {
  other.os_ = nullptr;  // the moved-from object neither shows nor clears
  other.shown_ = 0;
}

// The stream pointer and shown width keep their defaults, null and 0, so destroying a copy cannot
// erase the original's line.
Progress::Progress(const Progress& other) : status_(other.status_) {}

Progress& Progress::operator=(const Progress& other) {
  if (this != &other) {
    // Must come before the pointer changes, since clearing writes through the old stream.
    done();
    os_ = nullptr;
    status_ = other.status_;
  }
  return *this;
}

Progress& Progress::operator=(Progress&& other) noexcept {
  if (this != &other) {
    done();
    os_ = other.os_;
    status_ = other.status_;
    shown_ = other.shown_;
    other.os_ = nullptr;
    other.shown_ = 0;
  }
  return *this;
}

Progress::~Progress() { done(); }

void Progress::run(int k, int N_runs, std::string_view arq_obs) {
  status_.k = k;
  status_.n_runs = N_runs;
  // The text is copied, so the caller's string need not outlive the call; an empty name removes
  // the previous run's.
  status_.name_len = copy_trimmed(arq_obs, status_.name.data(), status_.name.size());
  status_.stage_len = 0;
  show();
}

void Progress::file(std::string_view arq_obs) {
  status_.name_len = copy_trimmed(arq_obs, status_.name.data(), status_.name.size());
  show();
}

void Progress::stage(std::string_view name) {
  status_.stage_len = copy_trimmed(name, status_.stage.data(), status_.stage.size());
  show();
}

void Progress::done() {
  if (os_ == nullptr || shown_ == 0) return;
  Line line;
  line.put("\r");
  line.blanks(shown_);
  line.put("\r");
  os_->write(line.buf.data(), static_cast<std::streamsize>(line.len));
  os_->flush();
  shown_ = 0;
}

void Progress::show() {
  if (os_ == nullptr) return;
  // "korvandel: run 3/120 ngc0001.txt - burn-in"
  Line text;
  text.put("korvandel: run ");
  text.put(status_.k);
  text.put("/");
  text.put(status_.n_runs);
  std::string_view name(status_.name.data(), status_.name_len);
  std::string_view stage(status_.stage.data(), status_.stage_len);
  // With "run 3/120" the prefix takes 20 columns and " - burn-in" 10, leaving 79 - 20 - 1 - 10 =
  // 48 for the name; a 60-character name becomes "..." plus its last 45.
  const std::size_t tail = stage.empty() ? 0 : 3 + stage.size();  // " - stage"
  if (!name.empty()) {
    // Keep the end of a long name (the distinctive part of a survey file name).
    const std::size_t room = kWidth > text.len + 1 + tail ? kWidth - text.len - 1 - tail : 0;
    text.put(" ");
    if (name.size() > room) {
      if (room > 3) {
        text.put("...");
        text.put(name.substr(name.size() - (room - 3)));
      } else {
        text.put(name.substr(0, room));
      }
    } else {
      text.put(name);
    }
  }
  if (!stage.empty()) {
    text.put(" - ");
    text.put(stage);
  }
  const std::size_t len = std::min(text.len, kWidth);

  // Carriage return, the new text, and blanks over what is left of a longer
  // previous line.
  Line line;
  line.put("\r");
  line.put(std::string_view(text.buf.data(), len));
  if (shown_ > len) line.blanks(shown_ - len);
  os_->write(line.buf.data(), static_cast<std::streamsize>(line.len));
  os_->flush();
  // Keeps the widest width, not the latest: after 60 then 50 columns it stays 60, so a following
  // 55 is padded with 5 blanks.
  shown_ = std::max(shown_, len);
}

}  // namespace korvandel::run
