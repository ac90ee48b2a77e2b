// The local trend reference: trend-life documents computed on this machine
// from the shipped reference library, without the cloud.
//
// The library file (trend_data/trend-reference.json) lists the securities of
// the market, their annualised 60-day volatility and the completed trends of
// their history. It is read once, on first use (the program starts that use
// in the background at start-up), into memory, and kept for the life of the
// process. A missing file is looked for again at every use; a file that
// failed to load (invalid, or changed while it was read) is read again only
// once its stamp (size, times, identity) changed, so that a library
// installed or repaired while the program runs is taken up, and a damaged
// one is not read whole at every request.
//
// The loaded form is also kept in a compact binary file in a folder of the
// caller's (the cache folder), made for the file's stamp and the SHA-256
// digest of the bytes compiled. A later load reads that instead while the
// file's stamp is the one it names; once the stamp changed, only when the
// file's digest is still the one it names (then its stamp is brought up to
// date); else it is made anew.
//
// One reference is shared by every request thread. A re-entrant lock guards
// the load and the result cache; analyses run outside it.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "analytics/trend_lifecycle.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/regular_file.h"

namespace corvanel {

namespace reference_internal {
struct ReferenceData;
}  // namespace reference_internal

class LocalTrendReference {
 public:
  // `path` of a trend reference file, or nothing (then the reference stays
  // unavailable). A relative path is made absolute against the working
  // directory now. The compiled form is kept in `compiled_folder` (empty:
  // nowhere). Nothing is read here.
  explicit LocalTrendReference(std::optional<std::filesystem::path> path,
                               std::filesystem::path compiled_folder = {});
  ~LocalTrendReference();
  LocalTrendReference(const LocalTrendReference&) = delete;
  LocalTrendReference& operator=(const LocalTrendReference&) = delete;

  // The file a reference uses: `env_value` (VEXOR_TREND_REFERENCE as the
  // caller read it) when it is non-empty after trimming, whether or not a file
  // is there; otherwise `default_path` (the launcher's trend_data file) when it
  // is an existing file; otherwise nothing.
  static std::optional<std::filesystem::path> discover_path(
      const std::optional<std::string>& env_value, const std::filesystem::path& default_path);
  static std::unique_ptr<LocalTrendReference> discover(
      const std::optional<std::string>& env_value, const std::filesystem::path& default_path,
      const std::filesystem::path& compiled_folder = {});

  const std::optional<std::filesystem::path>& path() const { return path_; }

  // "ready" when the file is loaded or loads now, else "unavailable".
  std::string status();
  // Why the reference is unavailable: the message of the latest failed load,
  // or "本地趋势参考库尚未安装".
  std::string error();

  // How loading went, for the startup log: loads now when the file is not yet
  // loaded (as status() does).
  struct LoadReport {
    bool ready = false;
    double seconds = 0.0;        // of the load that succeeded, or of this attempt
    bool from_compiled = false;  // read from the compiled form
    std::string error;           // when not ready
  };
  LoadReport load_report();

  // The trend-life document of `security_id` for its daily bars `rows` (an
  // array of bar objects as prepare_daily_bars reads them). Its top level is
  // a copy; `cached` tells whether it came from the result cache. Throws
  // LocalTrendReferenceError.
  Json analyze(std::string_view security_id, const Json& rows);

  // A document as the result cache holds it (all members but `cached`),
  // shared, and whether it came from the cache.
  struct Analysis {
    std::shared_ptr<const Json> document;
    bool cached = false;
  };
  // analyze() on bars that prepare_daily_bars has already produced: a hit
  // of the result cache costs no copy of the document.
  Analysis analyze_prepared(std::string_view security_id, std::span<const DailyBar> bars);

  // "{bar count}:{last close to 12 significant digits}", such as 1250:1725.3.
  static std::string bar_signature(size_t bar_count, double last_close);

 private:
  using CacheKey = std::tuple<std::string, std::string, std::string, std::string, std::string>;
  using Data = reference_internal::ReferenceData;

  const Data& load();  // under the lock; throws LocalTrendReferenceError
  std::shared_ptr<const Json> cached(const CacheKey& key);
  void store(const CacheKey& key, std::shared_ptr<const Json> document);

  std::unique_ptr<const Data> read_library(const FileStamp& stamp);

  std::optional<std::filesystem::path> path_;
  std::filesystem::path compiled_folder_;
  std::recursive_mutex mutex_;
  LoadReport report_;
  std::unique_ptr<const Data> data_;  // set once, never changed after
  std::string last_error_;
  std::optional<FileStamp> failed_stamp_;  // of the file whose load failed last
  std::map<CacheKey, std::shared_ptr<const Json>> cache_;
};

}  // namespace corvanel
