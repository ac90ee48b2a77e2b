// Whole-file reading and atomic whole-file replacement.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvanel {

// The whole regular file, in one read of the size it tells (then on to its
// end, for files that tell none); nothing when it is missing, is no regular
// file or cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);

// Writes `content` to a unique temporary file in the target's folder
// ("{prefix}{random}{suffix}"), flushes it to stable storage and renames it
// over `target`. The temporary file never outlives the call. Throws IoError.
void replace_file_atomically(const std::filesystem::path& target, std::string_view content,
                             std::string_view temp_prefix = ".pending_",
                             std::string_view temp_suffix = "");

// The same, for a new file: moves the written temporary file to `target`
// only when nothing is there. False, with nothing left behind, when `target`
// exists already; it is never replaced. Throws IoError.
bool create_file_atomically(const std::filesystem::path& target, std::string_view content,
                            std::string_view temp_prefix = ".pending_",
                            std::string_view temp_suffix = "");

// A path from UTF-8 text. On Windows std::filesystem::path(std::string)
// reads the text in a narrow code page, which turns 中 into three other
// characters: every path made from UTF-8 text goes through here.
std::filesystem::path utf8_path(std::string_view text);
// The other way: a path as UTF-8 text, whatever the narrow code page.
std::string utf8_text(const std::filesystem::path& path);

// The user's home folder: HOME, else the password database; on Windows
// USERPROFILE, else the shell's known profile folder.
std::filesystem::path home_folder();

#ifdef _WIN32
// The shell's known folder AppData\Local of the current user.
std::filesystem::path local_app_data_folder();
#endif

// A leading "~" stands for the home folder.
std::filesystem::path expand_user(const std::string& path);

}  // namespace corvanel
