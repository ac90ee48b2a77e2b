// The program's one log, "startup.log" in the data folder.
#pragma once

#include <filesystem>
#include <string_view>

namespace corvanel {

inline constexpr const char* kStartupLogName = "startup.log";

// The platform's text line ending, which every line break of the log becomes.
#ifdef _WIN32
inline constexpr std::string_view kLogLineEnding = "\r\n";
#else
inline constexpr std::string_view kLogLineEnding = "\n";
#endif

// Appends one entry: a line break, "[2025-03-03 15:04:05] ", the text and a
// line break, in one write. Line breaks inside the text are written as the
// platform's line ending. Any error is ignored; safe from any thread.
void append_startup_log(const std::filesystem::path& data_dir, std::string_view text);

}  // namespace corvanel
