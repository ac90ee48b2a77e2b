#include "core/regular_file.h"

#include <windows.h>

#include <algorithm>
#include <cerrno>

#include "core/errors.h"

namespace corvanel {
namespace {

std::int64_t file_time(const LARGE_INTEGER& time) {
  constexpr std::int64_t kUnixEpoch = 116444736000000000;  // 1970-01-01 in 100 ns since 1601
  return (static_cast<std::int64_t>(time.QuadPart) - kUnixEpoch) * 100;
}

class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() {
    if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

// Every sharing right, so that a writer may replace the file meanwhile: the
// stamp then tells.
HANDLE open_for(const std::filesystem::path& path, DWORD access) {
  return ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// The stamp of an open handle; nothing when it is no regular file.
std::optional<FileStamp> stamp_of(HANDLE handle, bool& directory) {
  directory = false;
  if (::GetFileType(handle) != FILE_TYPE_DISK) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  FILE_BASIC_INFO basic{};
  if (!::GetFileInformationByHandle(handle, &info) ||
      !::GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) {
    return std::nullopt;
  }
  directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (directory) return std::nullopt;
  return FileStamp{(static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow,
                   file_time(basic.LastWriteTime), file_time(basic.ChangeTime),
                   info.dwVolumeSerialNumber,
                   (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

[[noreturn]] void fail_changed(const std::string& name) {
  throw IoError(EAGAIN, "文件在读取时被改动: '" + name + "'");
}

}  // namespace

std::optional<FileStamp> regular_file_stamp(const std::filesystem::path& path) {
  Handle file(open_for(path, FILE_READ_ATTRIBUTES));
  if (file.get() == INVALID_HANDLE_VALUE) return std::nullopt;
  bool directory = false;
  return stamp_of(file.get(), directory);
}

LoadedFile read_regular_file(const std::filesystem::path& path, std::uint64_t limit) {
  const std::string name = path.string();
  Handle file(open_for(path, GENERIC_READ));
  if (file.get() == INVALID_HANDLE_VALUE) throw IoError::from_windows_error(::GetLastError(), name);
  bool directory = false;
  std::optional<FileStamp> before = stamp_of(file.get(), directory);
  if (directory) throw IoError::from_errno(EISDIR, name);
  if (!before) throw IoError(EINVAL, "不是普通文件: '" + name + "'");
  if (before->size > limit) throw IoError::from_errno(EFBIG, name);
  auto bytes = std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(before->size));
  std::uint64_t done = 0;
  while (done < before->size) {
    DWORD chunk = static_cast<DWORD>(std::min<std::uint64_t>(before->size - done, 1u << 30));
    DWORD got = 0;
    if (!::ReadFile(file.get(), bytes.get() + done, chunk, &got, nullptr)) {
      throw IoError::from_windows_error(::GetLastError(), name);
    }
    if (got == 0) fail_changed(name);
    done += got;
  }
  std::optional<FileStamp> after = stamp_of(file.get(), directory);
  if (!after || !(*after == *before)) fail_changed(name);
  return LoadedFile(std::move(bytes), static_cast<std::size_t>(before->size), *before);
}

}  // namespace corvanel
