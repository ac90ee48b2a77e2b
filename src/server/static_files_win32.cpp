#include "server/static_files.h"

#include <windows.h>

#include <utility>

namespace corvanel {

// Windows has no in-memory file to send from: bodies go out of memory.
FileContent::FileContent(std::string bytes) : bytes_(std::move(bytes)) {}

FileContent::~FileContent() = default;

// One call: the request path pays only this while the file is unchanged.
// The volume and file index tell a file renamed into place from the old one.
std::optional<StaticFile::Version> StaticFile::version_on_disk() const {
  HANDLE file =
      ::CreateFileW(path_.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info;
  bool ok = ::GetFileInformationByHandle(file, &info) &&
            (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  ::CloseHandle(file);
  if (!ok) return std::nullopt;
  auto join = [](DWORD high, DWORD low) { return (static_cast<std::uint64_t>(high) << 32) | low; };
  return Version{join(info.nFileSizeHigh, info.nFileSizeLow),
                 static_cast<std::int64_t>(join(info.ftLastWriteTime.dwHighDateTime,
                                                info.ftLastWriteTime.dwLowDateTime)) *
                     100,
                 info.dwVolumeSerialNumber, join(info.nFileIndexHigh, info.nFileIndexLow)};
}

}  // namespace corvanel
