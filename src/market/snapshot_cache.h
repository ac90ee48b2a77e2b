// The gateway's snapshot files on disk.
//
// Snapshots lie at "{cache root}/{safe key}/{period segment}/{end}_{limit}.json"
// and are compact UTF-8 JSON, each replaced whole through a ".pending_" file
// in the same folder and one atomic rename, so a reader sees a complete old
// or a complete new document. Legacy cache files of the older layout lie
// directly in the cache folder and are only ever read. Readers never fail:
// whatever is missing or damaged counts as absent.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/json.h"

namespace corvanel {

// Every maximal run of characters other than ASCII letters, digits, "_", "."
// and "-" becomes one "_": "XSHG:600519" -> "XSHG_600519".
std::string safe_name(std::string_view text);

// The snapshot path of one request key; the period segment is used as given,
// an end date that is nothing or empty is written as "latest".
std::filesystem::path snapshot_path(const std::filesystem::path& cache_root, std::string_view key,
                                    std::string_view period_segment, long long limit,
                                    const std::optional<std::string>& end_date);

// Creates the folders and replaces the file atomically with `text`. Throws
// IoError; the previous content then stays in place and no temporary file is
// left.
void write_snapshot(const std::filesystem::path& path, std::string_view text);

// Writes snapshots for a gateway that serves its fresh answer whether or not
// the snapshot could be kept: a failed write is told to `log` once per path
// (the first failure of each file), and the previous snapshot stays.
class SnapshotWriter {
 public:
  explicit SnapshotWriter(std::function<void(const std::string&)> log) : log_(std::move(log)) {}

  // Whether the snapshot was written.
  bool write(const std::filesystem::path& path, std::string_view text);

 private:
  std::function<void(const std::string&)> log_;
  std::mutex mutex_;
  std::set<std::filesystem::path> logged_;
};

// Removes the temporary files (".pending_*") below `folder` that were last
// written more than `age` ago; how many it removed. Problems are skipped.
size_t remove_stale_temporaries(const std::filesystem::path& folder, std::chrono::seconds age);

// The JSON object stored at `path`, or nothing when the file is missing,
// unreadable, not UTF-8 JSON or not an object.
std::optional<Json> read_snapshot_object(const std::filesystem::path& path);

// "{cache folder}/{code}_{type}{suffix}.json" for the cloud periods that had
// legacy files ("1d" without suffix, the minute periods with "_1m" ...);
// nothing for the others. The code and type come from the request, so the
// name must be a plain file name directly in the cache folder, else there is
// no legacy file.
std::optional<std::filesystem::path> legacy_cache_path(const std::filesystem::path& cache_folder,
                                                       std::string_view code,
                                                       std::string_view security_type,
                                                       std::string_view cloud_period);

}  // namespace corvanel
