#include "core/errors.h"

#include <cstring>
#include <typeinfo>

#include <cxxabi.h>

namespace corvanel {

IoError::IoError(int code, const std::string& message)
    : std::runtime_error("[Errno " + std::to_string(code) + "] " + message), code_(code) {}

IoError IoError::from_errno(int code, const std::string& path) {
  std::string message = std::strerror(code);
  if (!path.empty()) message += ": '" + path + "'";
  return IoError(code, message);
}

CloudApiError::CloudApiError(std::string code, const std::string& message,
                             std::optional<int> status, bool retryable, Json request_id)
    : std::runtime_error(message),
      code_(std::move(code)),
      status_(status),
      retryable_(retryable),
      request_id_(std::move(request_id)) {}

std::string error_report(const std::exception& error) {
  const char* mangled = typeid(error).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string kind = status == 0 && demangled ? demangled : mangled;
  std::free(demangled);
  if (kind.rfind("corvanel::", 0) == 0) kind = kind.substr(10);
  return kind + ": " + error.what();
}

}  // namespace corvanel
