/*
 * advance(), note() and finish() run under one mutex and share drawn_, which records that an
 * unended bar line stands on the terminal. advance() sets it, note() erases that line before its
 * own text, and finish() ends it with a line break.
 */
#include "progress.h"

#include <unistd.h>

#include <cstdio>

namespace corvanel {
namespace {
constexpr size_t kWidth = 30;
}  // namespace

Progress::Progress(size_t total, bool enabled)
    : total_(total), enabled_(enabled), terminal_(::isatty(STDERR_FILENO) == 1) {}

std::string Progress::bar(const std::string& label) const {
  // Integer division rounds down, so 120 of 309 gives 120 * 30 / 309 = 11 marks. A total of zero
  // shows a full bar and avoids a division by zero.
  size_t filled = total_ == 0 ? kWidth : done_ * kWidth / total_;
  return "[" + std::string(filled, '#') + std::string(kWidth - filled, ' ') + "] " +
         std::to_string(done_) + "/" + std::to_string(total_) + " " + label;
}

void Progress::advance(const std::string& label) {
  std::lock_guard lock(mutex_);
  ++done_;
  if (!enabled_) return;
  if (terminal_) {
    std::fprintf(stderr, "\r%s\033[K", bar(label).c_str());
    drawn_ = true;
  } else if (size_t tenth = total_ == 0 ? 10 : done_ * 10 / total_; tenth > last_tenth_) {
    // With 309 items the first line comes at item 31, because 310 / 309 is the first quotient to
    // reach 1.
    last_tenth_ = tenth;
    std::fprintf(stderr, "%s\n", bar(label).c_str());
  }
  std::fflush(stderr);
}

void Progress::note(const std::string& text) {
  std::lock_guard lock(mutex_);
  std::fprintf(stderr, "%s%s\n", drawn_ ? "\r\033[K" : "", text.c_str());
  drawn_ = false;
  std::fflush(stderr);
}

void Progress::finish() {
  std::lock_guard lock(mutex_);
  if (drawn_) std::fprintf(stderr, "\n");
  drawn_ = false;
  std::fflush(stderr);
}

}  // namespace corvanel
