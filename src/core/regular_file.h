// Reading a whole file that others may change or replace while it is read
// (a library the user installs by copying over the old one): the file is
// opened without blocking, so that a FIFO in its place never hangs the
// reader, refused unless it is a regular file, read into memory, and checked
// to be unchanged at the end. A change under the reader is at worst a failed
// read, never a fault.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

namespace corvanel {

// What tells one version of a file from another without reading it. Any
// write to the file, or a file put in its place, changes `changed` (the
// status-change time, which no one can set back) or the identity.
struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // modification time, nanoseconds since the epoch
  std::int64_t changed = 0;   // status-change time, nanoseconds
  std::uint64_t device = 0;   // with `file`: which file this is
  std::uint64_t file = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of the regular file at `path`; nothing when there is none there
// (missing, unreadable folder, or not a regular file).
std::optional<FileStamp> regular_file_stamp(const std::filesystem::path& path);

// A whole file in memory, with the stamp it had while it was read.
class LoadedFile {
 public:
  LoadedFile(std::unique_ptr<char[]> bytes, std::size_t size, FileStamp stamp)
      : bytes_(std::move(bytes)), size_(size), stamp_(stamp) {}
  std::string_view text() const { return {bytes_ ? bytes_.get() : "", size_}; }
  const FileStamp& stamp() const { return stamp_; }

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t size_;
  FileStamp stamp_;
};

// Throws IoError when the file cannot be opened, is no regular file, is
// larger than `limit` bytes (EFBIG, before anything is read), cannot be read,
// or changed while it was read.
LoadedFile read_regular_file(const std::filesystem::path& path, std::uint64_t limit = UINT64_MAX);

}  // namespace corvanel
