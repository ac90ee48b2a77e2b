/*
 * Builds a ZIP with two entries, a JSON description of the installation and the end of the startup
 * log, and puts it under the data folder. The export creates the folder, then makes both texts in
 * memory, and only then writes the archive. Log text is read as raw bytes, decoded and masked in
 * that order; the cloud address is cut down by safe_endpoint. A log that cannot be read becomes a
 * note inside the bundle, while a folder or archive that cannot be written raises an exception to
 * the caller.
 */
#include "shell/diagnostics.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/files.h"
#include "core/json.h"
#include "core/local_time.h"
#include "core/startup_log.h"
#include "core/text.h"
#include "core/zip_writer.h"

namespace corvanel {
namespace fs = std::filesystem;

namespace {

// Stands for every address safe_endpoint rejects, malformed ones as well as empty ones.
constexpr const char* kNotConfigured = "未配置";
// Goes into system.json for whoever opens the bundle, so check this wording whenever an entry or
// field is added.
constexpr const char* kPrivacy =
    "诊断包不包含 Windows "
    "凭据、行情缓存、查询记录、自选和画线，只含本机环境说明与脱敏后的启动日志。";

// ---- log tail -------------------------------------------------------------

bool is_masked_run_end(std::string_view text, size_t i) {
  return text[i] == '"' || text[i] == ',' || space_length_at(text, i) > 0;
}

// `word` must be lower case, since only the text is folded. `i` may equal text.size() but not
// exceed it, or the unsigned subtraction wraps.
bool starts_with_nocase(std::string_view text, size_t i, std::string_view word) {
  if (text.size() - i < word.size()) return false;
  return to_lower_ascii(text.substr(i, word.size())) == word;
}

// Where the value behind a masking point at `i` starts; npos when no masking
// point starts at `i`.
size_t masking_point_end(std::string_view text, size_t i) {
  if (starts_with_nocase(text, i, "bearer")) {
    size_t p = i + 6;
    size_t first = space_length_at(text, p);
    // At least one space is required, so "Bearertoken" is not a masking point.
    if (first > 0) {
      p += first;
      while (size_t n = space_length_at(text, p)) p += n;
      return p;
    }
  }
  if (starts_with_nocase(text, i, "access")) {
    size_t p = i + 6;
    // Takes one separator at most: "accesstoken" and "access-token" match, "access__token" does
    // not.
    if (p < text.size() && (text[p] == '_' || text[p] == '-')) ++p;
    // For "access_token=abc", p is 7 here, text[12] is '=' and the value starts at 13. The size
    // check keeps p + 5 inside the text.
    if (starts_with_nocase(text, p, "token") && p + 5 < text.size() &&
        (text[p + 5] == '=' || text[p + 5] == ':')) {
      p += 6;
      while (size_t n = space_length_at(text, p)) p += n;
      return p;
    }
  }
  return std::string_view::npos;
}

// Reads the last `limit` bytes of the file; throws IoError.
#ifdef _WIN32
std::string read_tail_bytes(const fs::path& path, size_t limit) {
  // The share flags let another handle go on writing, renaming or deleting the log during the
  // read.
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    throw IoError::from_windows_error(::GetLastError(), path.string());
  // Created after the handle check, so CloseHandle never gets INVALID_HANDLE_VALUE, and it also
  // runs when a later call throws.
  std::unique_ptr<void, decltype(&::CloseHandle)> closer(file, ::CloseHandle);
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file, &size))
    throw IoError::from_windows_error(::GetLastError(), path.string());
  LARGE_INTEGER start{};
  start.QuadPart = size.QuadPart > static_cast<LONGLONG>(limit) ? size.QuadPart - limit : 0;
  if (!::SetFilePointerEx(file, start, nullptr, FILE_BEGIN)) {
    throw IoError::from_windows_error(::GetLastError(), path.string());
  }
  std::string bytes;
  char buffer[65536];
  // The append is the loop's step, so it runs only after the read succeeded and n was found not to
  // be zero.
  for (DWORD n = 0;; bytes.append(buffer, n)) {
    if (!::ReadFile(file, buffer, sizeof buffer, &n, nullptr)) {
      throw IoError::from_windows_error(::GetLastError(), path.string());
    }
    if (n == 0) break;
  }
  // The log may have grown while it was read; keep to the limit.
  if (bytes.size() > limit) bytes.erase(0, bytes.size() - limit);
  return bytes;
}
#else
std::string read_tail_bytes(const fs::path& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw IoError::from_errno(errno, path.string());
  // The deleter reads fd through its address, so fd must keep its value until the function ends.
  std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { ::close(*f); });
  struct stat info {};
  if (::fstat(fd, &info) != 0) throw IoError::from_errno(errno, path.string());
  off_t size = info.st_size;
  // With a limit of 204800, a file of 300000 bytes is read from offset 95200 and a shorter one
  // from 0.
  off_t start = size > static_cast<off_t>(limit) ? size - static_cast<off_t>(limit) : 0;
  if (::lseek(fd, start, SEEK_SET) < 0) throw IoError::from_errno(errno, path.string());
  std::string bytes;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal that interrupts the read before any data arrives is no failure; the same read is
    // tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw IoError::from_errno(errno, path.string());
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  // The log may have grown while it was read; keep to the limit.
  if (bytes.size() > limit) bytes.erase(0, bytes.size() - limit);
  return bytes;
}
#endif

// ---- system.json ----------------------------------------------------------

#ifdef _WIN32
std::string platform_description() {
  // GetVersionEx answers what the program's manifest claims; ntdll tells the
  // truth.
  using GetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
  auto get_version = reinterpret_cast<GetVersion>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
  OSVERSIONINFOW info{};
  // The structure's size has to be filled in before the call.
  info.dwOSVersionInfoSize = sizeof info;
  if (!get_version || get_version(&info) != 0) return "Windows";
  return "Windows " + std::to_string(info.dwMajorVersion) + "." +
         std::to_string(info.dwMinorVersion) + " build " + std::to_string(info.dwBuildNumber);
}
#else
std::string platform_description() {
  utsname name{};
  if (::uname(&name) != 0) return "unknown";
  return std::string(name.sysname) + " " + name.release + " " + name.version;
}
#endif

// The version of the C++ runtime the program was built for and runs on.
std::string cxx_runtime_version() {
#if defined(__clang__)
  // Clang is tested first because it also defines __GNUC__, and on Windows can define _MSC_VER.
  // The numbers are compiler version macros, fixed at build time.
  int major = __clang_major__, minor = __clang_minor__, micro = __clang_patchlevel__;
#elif defined(__GNUC__)
  int major = __GNUC__, minor = __GNUC_MINOR__, micro = __GNUC_PATCHLEVEL__;
#elif defined(_MSC_VER)
  // _MSC_VER 1939 with _MSC_FULL_VER 193933519 gives "19.39.33519".
  int major = _MSC_VER / 100, minor = _MSC_VER % 100, micro = _MSC_FULL_VER % 100000;
#else
  int major = 0, minor = 0, micro = 0;
#endif
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(micro);
}

std::string system_json(const std::string& product, const std::string& version,
                        const std::string& cloud_api_base) {
  // The tests compare the keys in this order, so adding or moving a field means changing the
  // expected list too.
  Json system = Json::object();
  system["product"] = product;
  system["version"] = version;
  system["generated_at"] = log_timestamp();
  system["platform"] = platform_description();
  system["cxx_runtime"] = cxx_runtime_version();
  system["cloud_api"] = diagnostics_internal::safe_endpoint(cloud_api_base);
  system["privacy"] = kPrivacy;
  return write_json(system, JsonStyle::kIndented);
}

// ---- archive --------------------------------------------------------------

// Two exports in the same second share a name: each writes its own temporary
// file and renames it into place, so the later one replaces the earlier whole.
void publish_archive(const fs::path& target, const std::vector<ZipEntry>& entries) {
  replace_file_atomically(target, zip_archive(entries), ".pending_", ".zip");
}

}  // namespace

namespace diagnostics_internal {

std::string safe_endpoint(std::string_view url) {
  std::string value = trim(url);
  size_t colon = value.find(':');
  if (colon == std::string::npos || colon == 0) return kNotConfigured;
  for (size_t i = 0; i < colon; ++i) {
    char c = value[i];
    bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    // A scheme starts with a letter; digits, '+', '-' and '.' may follow. "localhost:8000" passes
    // this loop and is turned down below for lacking "//".
    if (!letter && !(i > 0 && other)) return kNotConfigured;
  }
  // This view and netloc point into `value`, which must stay unchanged until the return.
  std::string_view rest = std::string_view(value).substr(colon + 1);
  if (rest.substr(0, 2) != "//") return kNotConfigured;
  rest.remove_prefix(2);
  std::string_view netloc = rest.substr(0, rest.find_first_of("/?#"));
  if (netloc.empty()) return kNotConfigured;
  // Searching from the right drops user information that itself holds an '@': "a:b@c@host" leaves
  // "host".
  size_t at = netloc.rfind('@');
  if (at != std::string_view::npos) netloc.remove_prefix(at + 1);
  return to_lower_ascii(value.substr(0, colon)) + "://" + std::string(netloc);
}

// Works in two passes, the exact token first. The other way round, a token "ab,cd" behind "Bearer
// " would be cut at the comma, and its rest would no longer match.
std::string mask_access_tokens(std::string_view raw, std::string_view access_token) {
  std::string unmasked;
  // An empty search string is found at every position without advancing, so the loop would never
  // end.
  if (!access_token.empty()) {
    unmasked.reserve(raw.size());
    for (size_t at = 0;;) {
      size_t found = raw.find(access_token, at);
      // When nothing more is found, the count is huge and substr clamps it, which copies the
      // remaining text.
      unmasked.append(raw.substr(at, found - at));
      if (found == std::string_view::npos) break;
      unmasked += "***";
      at = found + access_token.size();
    }
    // `raw` now views `unmasked`, which is why that string is declared outside the block.
    raw = unmasked;
  }
  std::string_view text = raw;
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t value_start = masking_point_end(text, i);
    if (value_start != std::string_view::npos) {
      size_t value_end = value_start;
      while (value_end < text.size() && !is_masked_run_end(text, value_end)) ++value_end;
      // With an empty value, as in "access_token=,", nothing is replaced and the scan moves on by
      // one byte.
      if (value_end > value_start) {
        out.append(text.substr(i, value_start - i));
        out += "***";
        // Resuming behind the value leaves its content unscanned, so "Bearer Bearer x" becomes
        // "Bearer *** x".
        i = value_end;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

std::string tail_text(const fs::path& data_dir, std::string_view access_token) {
  fs::path path = data_dir / kStartupLogName;
  std::error_code ec;
  // The error_code overload does not throw; a failed query or a folder of that name gives the same
  // note as a missing log.
  if (!fs::is_regular_file(path, ec)) return "（尚未生成启动日志）\n";
  std::string bytes;
  try {
    bytes = read_tail_bytes(path, MAX_LOG_BYTES);
  } catch (const IoError& error) {
    return "（读取启动日志失败：" + error_kind(error) + "）\n";
  }
  // Decoding comes first because the tail may begin inside a character. The limit counts raw
  // bytes, so the text can come out longer once replacement characters are inserted.
  return mask_access_tokens(to_valid_utf8(bytes), access_token);
}

}  // namespace diagnostics_internal

fs::path export_diagnostic_bundle(const fs::path& data_dir, const std::string& product,
                                  const std::string& version, const std::string& cloud_api_base,
                                  const std::string& access_token) {
  fs::path folder = data_dir / "diagnostics";
  // An existing folder is fine; a regular file of that name makes this throw filesystem_error.
  fs::create_directories(folder);
  fs::path bundle = folder / utf8_path("Corvanel_诊断包_" + file_timestamp() + ".zip");
  publish_archive(bundle,
                  {{"system.json", system_json(product, version, cloud_api_base)},
                   {"startup.log", diagnostics_internal::tail_text(data_dir, access_token)}});
  return bundle;
}

}  // namespace corvanel
