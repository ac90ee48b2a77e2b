// The program's error types. Each carries the text the user reads.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "core/json.h"

namespace corvanel {

// A value that breaks a rule: bad input, a malformed record.
class ValidationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An operating-system failure; its text is "[Errno {code}] {message}".
class IoError : public std::runtime_error {
 public:
  IoError(int code, const std::string& message);
  // From errno and the system's message for it, with an optional file name
  // appended as ": '{path}'".
  static IoError from_errno(int code, const std::string& path = "");
#ifdef _WIN32
  // From a Win32 error code (GetLastError), as the errno of the same kind.
  static IoError from_windows_error(unsigned long code, const std::string& path = "");
#endif
  int code() const {
    return code_;
  }

 private:
  int code_;
};

// The one error type of the cloud client.
class CloudApiError : public std::runtime_error {
 public:
  CloudApiError(std::string code, const std::string& message, std::optional<int> status = {},
                bool retryable = false, Json request_id = nullptr);
  const std::string& code() const { return code_; }
  std::optional<int> status() const { return status_; }
  bool retryable() const { return retryable_; }
  // The envelope's request_id exactly as received; null when there was none.
  const Json& request_id() const { return request_id_; }

 private:
  std::string code_;
  std::optional<int> status_;
  bool retryable_;
  Json request_id_;
};

// The launcher could not start the program.
class StartupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class LocalTrendReferenceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A record that does not keep to the v1 market contract; a validation error.
class ContractError : public ValidationError {
 public:
  using ValidationError::ValidationError;
};

// A cache-metadata function refused its input or the cached content.
class CacheValidationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The chart's picture could not be written; the text says why and where.
class PictureError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "{kind}: {message}", the error report that log entries carry.
std::string error_report(const std::exception& error);

// The operating-system error code an IoError or a std::system_error of the
// generic or system category carries; nothing for any other error.
std::optional<int> os_error_code(const std::exception& error);

// The short Chinese name of a failure's kind, for texts the user reads
// ("导出失败：{kind}"): "权限不足", "文件夹不存在", "路径不是文件夹",
// "目标是文件夹", "文件已存在", "磁盘空间不足", "只读文件系统", "路径过长"
// for those operating-system errors, the errno name (EIO) for other ones,
// and the error's type name (as in error_report) for any other error.
std::string error_kind(const std::exception& error);

}  // namespace corvanel
