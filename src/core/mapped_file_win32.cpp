/*
 * Maps a file through a file-mapping object and a view of it; the file handle is closed early,
 * because the mapping keeps the file open.
 */
#include "core/mapped_file.h"

#include <windows.h>

#include "core/errors.h"

namespace corvanel {

MappedFile::MappedFile(const std::filesystem::path& path) {
  // Without FILE_SHARE_WRITE the open fails while another handle has write access.
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw IoError::from_windows_error(::GetLastError());
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file, &size)) {
    DWORD error = ::GetLastError();
    ::CloseHandle(file);
    throw IoError::from_windows_error(error);
  }
  size_ = static_cast<std::size_t>(size.QuadPart);
  DWORD error = ERROR_SUCCESS;
  // Windows cannot map an empty file, so both members stay null.
  if (size_ > 0) {
    mapping_ = ::CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (mapping_)
      data_ = static_cast<const char*>(::MapViewOfFile(mapping_, FILE_MAP_READ, 0, 0, 0));
    // Read before CloseHandle can replace it.
    if (!data_) error = ::GetLastError();
  }
  ::CloseHandle(file);
  if (size_ > 0 && !data_) {
    // A throwing constructor does not run the destructor, so the mapping is closed here.
    if (mapping_) ::CloseHandle(mapping_);
    throw IoError::from_windows_error(error);
  }
}

MappedFile::~MappedFile() {
  if (data_) ::UnmapViewOfFile(data_);
  if (mapping_) ::CloseHandle(mapping_);
}

// Windows gives a mapped view's pages back under memory pressure by itself.
void MappedFile::release(std::size_t, std::size_t) const {}

}  // namespace corvanel
