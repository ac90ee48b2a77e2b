// A whole file mapped read-only, for reading files larger than the memory a
// copy of them may take.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace corvanel {

class MappedFile {
 public:
  // Throws IoError when the file cannot be opened or mapped; an empty file
  // maps to an empty text.
  explicit MappedFile(const std::filesystem::path& path);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  std::string_view text() const { return {data_ ? data_ : "", size_}; }

  // The bytes [begin, end) have been read: their memory may be given back
  // (the pages are read again from the file should they be touched).
  void release(std::size_t begin, std::size_t end) const;

 private:
  const char* data_ = nullptr;
  std::size_t size_ = 0;
  void* mapping_ = nullptr;  // Windows: the file-mapping object
};

}  // namespace corvanel
