// Files of the web folder served from memory.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace corvanel {

// A file's bytes as last read: in a string, and where the system allows,
// also in an unnamed file of the program's own that the kernel sends to a
// socket without copying the bytes (on Linux a temporary file, else an
// in-memory one).
class FileContent {
 public:
  explicit FileContent(std::string bytes);
  ~FileContent();
  FileContent(const FileContent&) = delete;
  FileContent& operator=(const FileContent&) = delete;

  const std::string& bytes() const { return bytes_; }
  // The unnamed file holding the same bytes, open while this lives; -1 when
  // there is none.
  int unnamed_file() const { return unnamed_file_; }

 private:
  std::string bytes_;
  int unnamed_file_ = -1;
};

// One file held in memory and read again whenever its size, modification
// time or identity on disk changes, so that an edited or replaced file is
// served as it now is. Safe to call from any number of threads at once.
class StaticFile {
 public:
  explicit StaticFile(std::filesystem::path path);
  StaticFile(const StaticFile&) = delete;
  StaticFile& operator=(const StaticFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The file's bytes as they are now on disk; null when it is not a regular
  // file or cannot be read.
  std::shared_ptr<const FileContent> content() const;

 private:
  struct Version {
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const Version&) const = default;
  };
  struct Loaded {
    Version version;
    std::shared_ptr<const FileContent> content;
  };

  std::optional<Version> version_on_disk() const;

  std::filesystem::path path_;
  mutable std::atomic<std::shared_ptr<const Loaded>> loaded_;
};

}  // namespace corvanel
