/*
 * Checks how errors are named for the user and which of them yield an operating-system code. The
 * cases mix IoError, filesystem errors and plain exceptions, so both dynamic casts in
 * os_error_code and the type-name fallback are exercised.
 */
#include "core/errors.h"

#include <cerrno>
#include <filesystem>
#include <future>
#include <system_error>

#include <gtest/gtest.h>

namespace corvanel {
namespace {
namespace fs = std::filesystem;

TEST(ErrorKind, NamesTheCauseShortly) {
  struct Case {
    // exception_ptr keeps the thrown type, so one table can hold unrelated errors; storing them as
    // std::exception would slice them and lose their names.
    std::exception_ptr error;
    std::string kind;
  };
  // filesystem_error derives from std::system_error, so these cases reach their code by the
  // category branch and not through IoError.
  auto fs_error = [](int code) {
    return std::make_exception_ptr(
        fs::filesystem_error("create_directories", std::error_code(code, std::generic_category())));
  };
  const Case cases[] = {
      {std::make_exception_ptr(IoError::from_errno(EACCES, "/d")), "权限不足"},
      {std::make_exception_ptr(IoError::from_errno(EPERM)), "权限不足"},
      {fs_error(ENOENT), "文件夹不存在"},
      {fs_error(ENOTDIR), "路径不是文件夹"},
      {fs_error(EEXIST), "文件已存在"},
      {std::make_exception_ptr(IoError::from_errno(EISDIR)), "目标是文件夹"},
      {std::make_exception_ptr(IoError::from_errno(ENOTEMPTY)), "目标是文件夹"},
      {std::make_exception_ptr(IoError::from_errno(ENOSPC)), "磁盘空间不足"},
      {std::make_exception_ptr(IoError::from_errno(EROFS)), "只读文件系统"},
      {std::make_exception_ptr(IoError::from_errno(ENAMETOOLONG)), "路径过长"},
      {std::make_exception_ptr(IoError::from_errno(EIO)), "EIO"},
      {std::make_exception_ptr(ValidationError("bad")), "ValidationError"},
      {std::make_exception_ptr(std::runtime_error("zip")), "std::runtime_error"},
  };
  for (const Case& test : cases) {
    try {
      std::rethrow_exception(test.error);
    } catch (const std::exception& error) {
      EXPECT_EQ(error_kind(error), test.kind) << error.what();
    }
  }
}

TEST(OsErrorCode, OnlyOperatingSystemErrorsCarryOne) {
  EXPECT_EQ(os_error_code(IoError::from_errno(ENOENT)), ENOENT);
  EXPECT_EQ(os_error_code(std::system_error(EACCES, std::system_category())), EACCES);
  // The future category is neither generic nor system, so its number is withheld although the
  // exception is a std::system_error.
  EXPECT_EQ(os_error_code(std::system_error(std::make_error_code(std::future_errc::no_state))),
            std::nullopt);
  EXPECT_EQ(os_error_code(ValidationError("bad")), std::nullopt);
}

}  // namespace
}  // namespace corvanel
