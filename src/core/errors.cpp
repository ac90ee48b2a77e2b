/*
 * Builds the program's errors and turns a caught exception into text for logs or the user. An
 * IoError keeps its number beside the message, and os_error_code later recovers it through the
 * exception's dynamic type. error_kind passes that number to errno_kind, or falls back to
 * type_name, which error_report also uses. Win32 codes become errno values before their IoError is
 * built, so these share the same names.
 */
#include "core/errors.h"

#include <cerrno>
#include <cstring>
#include <system_error>
#include <typeinfo>

#include <cxxabi.h>

#ifdef _WIN32
#include <windows.h>
#endif

namespace corvanel {

IoError::IoError(int code, const std::string& message)
    : std::runtime_error("[Errno " + std::to_string(code) + "] " + message), code_(code) {}

IoError IoError::from_errno(int code, const std::string& path) {
  std::string message = std::strerror(code);
  if (!path.empty()) message += ": '" + path + "'";
  return IoError(code, message);
}

#ifdef _WIN32
namespace {

// The errno that names the same kind of failure as a Win32 error code.
int errno_of_windows_error(unsigned long code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    // A file that another handle has open or locked counts as denied access, so error_kind reports
    // it as "权限不足".
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    // An unlisted code ends as EIO, and its own number is lost: the IoError holds just the errno
    // and that errno's message.
    default:
      return EIO;
  }
}

}  // namespace

IoError IoError::from_windows_error(unsigned long code, const std::string& path) {
  return from_errno(errno_of_windows_error(code), path);
}
#endif

CloudApiError::CloudApiError(std::string code, const std::string& message,
                             std::optional<int> status, bool retryable, Json request_id)
    : std::runtime_error(message),
      code_(std::move(code)),
      status_(status),
      retryable_(retryable),
      request_id_(std::move(request_id)) {}

namespace {

// The error's type name without the program's namespace.
std::string type_name(const std::exception& error) {
  // typeid on a reference to a polymorphic type gives the dynamic type, so an IoError caught as
  // std::exception still reports as IoError.
  const char* mangled = typeid(error).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string kind = status == 0 && demangled ? demangled : mangled;
  // __cxa_demangle allocates its result with malloc and leaves it to the caller; `kind` has its
  // own copy by now, and freeing null does nothing.
  std::free(demangled);
  // rfind from position 0 can match just at the start, and 10 is the length of "corvanel::".
  // "corvanel::IoError" becomes "IoError", while "std::runtime_error" stays whole.
  if (kind.rfind("corvanel::", 0) == 0) kind = kind.substr(10);
  return kind;
}

std::string errno_kind(int code) {
  switch (code) {
    case EACCES:
    case EPERM:
      return "权限不足";
    case ENOENT:
      return "文件夹不存在";
    case ENOTDIR:
      return "路径不是文件夹";
    case EISDIR:
    case ENOTEMPTY:
      return "目标是文件夹";
    case EEXIST:
      return "文件已存在";
    case ENOSPC:
      return "磁盘空间不足";
    case EROFS:
      return "只读文件系统";
    case ENAMETOOLONG:
      return "路径过长";
  }
#ifdef __GLIBC__
  // An unknown code gives null here and falls through to the numeric form at the end.
  if (const char* name = strerrorname_np(code)) return name;
#else
  // The C library has no names of its own: those of the codes that
  // operating-system failures here come with.
  static const std::pair<int, const char*> kNames[] = {
      {EIO, "EIO"},
      {EINVAL, "EINVAL"},
      {ENOMEM, "ENOMEM"},
      {EBUSY, "EBUSY"},
      {EAGAIN, "EAGAIN"},
      {EPIPE, "EPIPE"},
      {EBADF, "EBADF"},
      {EINTR, "EINTR"},
      {EFBIG, "EFBIG"},
      {EXDEV, "EXDEV"},
      {EMFILE, "EMFILE"},
      {ETIMEDOUT, "ETIMEDOUT"},
      {ENOSYS, "ENOSYS"},
      {ECONNREFUSED, "ECONNREFUSED"},
      {ECONNRESET, "ECONNRESET"},
  };
  for (const auto& [known, name] : kNames) {
    if (code == known) return name;
  }
#endif
  return "Errno " + std::to_string(code);
}

}  // namespace

std::string error_report(const std::exception& error) {
  return type_name(error) + ": " + error.what();
}

std::optional<int> os_error_code(const std::exception& error) {
  if (const auto* io = dynamic_cast<const IoError*>(&error)) return io->code();
  if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
    const std::error_category& category = system->code().category();
    // A number has meaning only within its category. Without this test, a std::future_error-style
    // code would be read as an unrelated errno.
    if (category == std::generic_category() || category == std::system_category()) {
      return system->code().value();
    }
  }
  return std::nullopt;
}

std::string error_kind(const std::exception& error) {
  if (std::optional<int> code = os_error_code(error)) return errno_kind(*code);
  return type_name(error);
}

}  // namespace corvanel
