// Message boxes without an owner window. Both can be called from any thread,
// also while the window loop runs (they then do not block the window) and
// before it has started.
#pragma once

#include <optional>
#include <string>

namespace corvanel {

// An error box with one OK button; returns once it is dismissed. When no box
// can be shown, writes `text` to standard error and returns false.
bool show_error_box(const std::string& caption, const std::string& text);

// An information box with the buttons "是" and "否": true for Yes, false for
// No or a closed box, nothing when no box can be shown.
std::optional<bool> ask_yes_no(const std::string& caption, const std::string& text);

}  // namespace corvanel
