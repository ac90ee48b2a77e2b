/*
 * Maps request values to file names and moves JSON text between those files and the gateway.
 * Writing goes through write_snapshot(), which throws, or through SnapshotWriter, which turns an
 * IoError into false and a single log entry per path. The reading side answers nothing instead.
 * Temporaries carry one shared prefix, by which remove_stale_temporaries() later finds those an
 * interrupted write left behind.
 */
#include "market/snapshot_cache.h"

#include <system_error>

#include "core/errors.h"
#include "core/files.h"
#include "core/text.h"

namespace corvanel {
namespace fs = std::filesystem;

namespace {

constexpr const char* kTemporaryPrefix = ".pending_";

bool is_safe_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

// An empty suffix and no suffix differ: "1d" gives "", a known period without an addition, while
// an unlisted period such as "1w" gives nothing.
std::optional<std::string> legacy_suffix(std::string_view cloud_period) {
  if (cloud_period == "1d") return "";
  for (std::string_view minutes : {"1m", "5m", "15m", "30m", "60m"}) {
    if (cloud_period == minutes) return "_" + std::string(minutes);
  }
  return std::nullopt;
}

bool is_plain_file_name(const std::string& name) {
  // The length 3 is given because the set contains a zero byte, at which a plain literal would
  // end.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
}

}  // namespace

std::string safe_name(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_run = false;
  for (char c : text) {
    if (is_safe_char(c)) {
      out += c;
    } else if (!in_run) {
      out += '_';
    }
    // Remembers whether this character was replaced, so "a::b" gives "a_b": the first colon writes
    // "_", the second finds in_run set. The bytes of a non-ASCII character are one run too.
    in_run = !is_safe_char(c);
  }
  return out;
}

fs::path snapshot_path(const fs::path& cache_root, std::string_view key,
                       std::string_view period_segment, long long limit,
                       const std::optional<std::string>& end_date) {
  std::string end = end_date && !end_date->empty() ? safe_name(*end_date) : "latest";
  return cache_root / safe_name(key) / std::string(period_segment) /
         (end + "_" + std::to_string(limit) + ".json");
}

void write_snapshot(const fs::path& path, std::string_view text) {
  std::error_code error;
  // A folder that already exists is no error here.
  fs::create_directories(path.parent_path(), error);
  if (error) throw IoError::from_errno(error.value(), path.parent_path().string());
  replace_file_atomically(path, text, kTemporaryPrefix, ".json");
}

bool SnapshotWriter::write(const fs::path& path, std::string_view text) {
  try {
    write_snapshot(path, text);
    return true;
  } catch (const IoError& error) {
    // The set and the log call share the lock, so messages from several threads do not interleave.
    // The callback runs with the mutex held and must not call write() on this writer.
    std::lock_guard lock(mutex_);
    if (log_ && logged_.insert(path).second) {
      log_("快照写入失败，已直接提供新取得的数据：" + path.string() + "\n" + error_report(error));
    }
    return false;
  }
}

size_t remove_stale_temporaries(const fs::path& folder, std::chrono::seconds age) {
  std::error_code error;
  // With an age of 3600 seconds the cutoff lies one hour back; a file written exactly then or
  // later stays, as it may belong to a write still running.
  auto cutoff = fs::file_time_type::clock::now() - age;
  size_t removed = 0;
  fs::recursive_directory_iterator entries(folder, fs::directory_options::skip_permission_denied,
                                           error);
  for (fs::recursive_directory_iterator end; !error && entries != end; entries.increment(error)) {
    const fs::directory_entry& entry = *entries;
    if (!entry.path().filename().string().starts_with(kTemporaryPrefix)) continue;
    std::error_code ignored;
    if (!entry.is_regular_file(ignored) || entry.last_write_time(ignored) >= cutoff) continue;
    if (fs::remove(entry.path(), ignored)) ++removed;
  }
  return removed;
}

std::optional<Json> read_snapshot_object(const fs::path& path) {
  std::optional<std::string> text = read_file(path);
  if (!text) return std::nullopt;
  std::optional<Json> value = parse_json(*text);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

std::optional<fs::path> legacy_cache_path(const fs::path& cache_folder, std::string_view code,
                                          std::string_view security_type,
                                          std::string_view cloud_period) {
  std::optional<std::string> suffix = legacy_suffix(cloud_period);
  if (!suffix) return std::nullopt;
  std::string type = to_lower_ascii(trim(security_type));
  // A blank type counts as "stock": code "600519", type " " and period "5m" give
  // "600519_stock_5m.json".
  if (type.empty()) type = "stock";
  std::string name = std::string(code) + "_" + type + *suffix + ".json";
  // Checks the composed name, so a separator in either the code or the type is caught: "../x"
  // yields nothing.
  if (!is_plain_file_name(name)) return std::nullopt;
  return cache_folder / name;
}

}  // namespace corvanel
