// The builder's progress bar on standard error: redrawn in place on a
// terminal ("[#####     ] 120/309 XSHG:600519"), one line per tenth of the
// work elsewhere, so that build logs stay short. Safe to call from any thread.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>

namespace corvanel {

class Progress {
 public:
  Progress(size_t total, bool enabled);
  // One more item done; `label` names it.
  void advance(const std::string& label);
  // A line of its own (a warning), kept clear of the bar.
  void note(const std::string& text);
  // Ends the bar's line.
  void finish();

 private:
  std::string bar(const std::string& label) const;

  std::mutex mutex_;
  const size_t total_;
  const bool enabled_;
  const bool terminal_;
  size_t done_ = 0;
  size_t last_tenth_ = 0;
  bool drawn_ = false;
};

}  // namespace corvanel
