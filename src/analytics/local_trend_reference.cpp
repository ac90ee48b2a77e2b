/*
 * Compares a security's ongoing trend at each configured level with the past trends of peers of
 * similar volatility, and returns the result as one JSON document. analyze_prepared loads the
 * library, looks up the security and tries the result cache; on a miss it picks peers, gathers
 * their confirmed events and builds one entry per level. The library is read on first need, from
 * its compiled form when that matches the source file, and is then kept. mutex_ guards the load
 * state and the cache; error and load_report hold it while calling load, which locks it again, so
 * it must be recursive.
 */
#include "analytics/local_trend_reference.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <future>
#include <system_error>
#include <unordered_set>

#include "analytics/local_trend_reference_data.h"
#include "analytics/trend_lifecycle.h"
#include "core/crypto.h"
#include "core/files.h"
#include "core/text.h"

namespace corvanel {
namespace {

using reference_internal::Event;
using reference_internal::ReferenceData;
using reference_internal::Security;

constexpr size_t kMinimumBars = 250;
constexpr size_t kPeerLimit = 30;
// Counts distinct ids after the cut to kPeerLimit, whereas kMinimumSameIndustry counts candidate
// entries before it. A list with repeated ids can therefore pass the industry test and still have
// too few peers.
constexpr size_t kMinimumPeers = 10;
constexpr size_t kMinimumSameIndustry = 10;

const char* const kNotInstalled = "本地趋势参考库尚未安装";

// A compiled form is never larger than this many bytes per byte of its file
// (an id of one character in `volatility_60` alone comes nearest, at about
// four), plus its header: a larger one is not read.
constexpr std::uint64_t kCompiledPerSourceByte = 8;
constexpr std::uint64_t kCompiledHeadroom = 1u << 20;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Both pointers borrow from the ReferenceData, so a candidate must not outlive the loaded library.
struct Candidate {
  const Security* security;
  const Json* volatility_60;  // the file's value
  double distance;
};

// candidate_count is taken before the cut to kPeerLimit. peers can name an id twice when the
// library lists it twice; codes cannot.
struct PeerChoice {
  bool same_industry = true;
  size_t candidate_count = 0;
  std::vector<Candidate> peers;
  std::vector<std::uint32_t> codes;  // distinct ids among the peers, in peer order
};

// Same-industry candidates first; fewer than ten of them fall back to the
// whole market.
std::vector<Candidate> candidates(const ReferenceData& data, std::string_view security_id,
                                  const Json* industry_key, double volatility) {
  std::vector<Candidate> found;
  for (const Security& other : data.securities) {
    const reference_internal::Volatility& entry = data.volatility_of_code[other.code];
    // The security itself is left out, as its distance of about zero would put it first among its
    // own peers.
    if (!other.ordinary || !entry.numeric || data.codes[other.code] == security_id) continue;
    if (industry_key != nullptr && other.industry_key != *industry_key) continue;
    found.push_back({&other, &entry.file_value, std::abs(entry.value - volatility)});
  }
  return found;
}

// By distance, then id. A NaN or infinite distance has no place among the
// numbers, so those sort after every finite one, among themselves by id.
void sort_candidates(const ReferenceData& data, std::vector<Candidate>& list) {
  // The finite test comes before any comparison of distances because NaN compares false with
  // everything, which would break the strict ordering the sort requires. Distances 0.02, NaN, 0.01
  // come out as 0.01, 0.02, NaN. Entries equal in distance and id keep their library order.
  std::stable_sort(list.begin(), list.end(), [&](const Candidate& a, const Candidate& b) {
    bool a_finite = std::isfinite(a.distance);
    bool b_finite = std::isfinite(b.distance);
    if (a_finite != b_finite) return a_finite;
    if (a_finite && a.distance != b.distance) return a.distance < b.distance;
    return data.codes[a.security->code] < data.codes[b.security->code];
  });
}

PeerChoice choose_peers(const ReferenceData& data, std::string_view security_id,
                        const Security& security, double volatility) {
  PeerChoice choice;
  std::vector<Candidate> list = candidates(data, security_id, &security.industry_key, volatility);
  // The market list replaces the industry list rather than adding to it. With 9 candidates in the
  // industry, the search runs again without the industry test, and those 9 compete with all the
  // others on distance alone.
  if (list.size() < kMinimumSameIndustry) {
    choice.same_industry = false;
    list = candidates(data, security_id, nullptr, volatility);
  }
  choice.candidate_count = list.size();
  sort_candidates(data, list);
  if (list.size() > kPeerLimit) list.resize(kPeerLimit);
  // Repeated ids are dropped after the cut, so 30 entries may give fewer than 30 codes.
  // history_events relies on this: an id given twice would bring in its events twice.
  for (const Candidate& peer : list) {
    if (std::find(choice.codes.begin(), choice.codes.end(), peer.security->code) ==
        choice.codes.end()) {
      choice.codes.push_back(peer.security->code);
    }
  }
  choice.peers = std::move(list);
  return choice;
}

// The peers' events confirmed by the data date, in file order.
std::vector<const Event*> history_events(const ReferenceData& data,
                                         const std::vector<std::uint32_t>& codes,
                                         std::string_view data_date) {
  std::vector<const Event*> events;
  for (std::uint32_t code : codes) {
    for (const Event& event : data.events_of(code)) {
      if (event.confirmed_by(data_date)) events.push_back(&event);
    }
  }
  // Events were collected peer by peer, nearest first, so sorting by their order field is what
  // restores the file order.
  std::sort(events.begin(), events.end(),
            [](const Event* a, const Event* b) { return a->order < b->order; });
  return events;
}

// `level` both indexes DEFAULT_CONFIGS and is matched against the level stored in each event, so
// the two numberings must agree.
Json level_entry(const ReferenceData& data, std::string_view security_id,
                 std::span<const DailyBar> bars, std::string_view data_date, std::uint8_t level,
                 const std::vector<const Event*>& history) {
  const TrendConfig& config = DEFAULT_CONFIGS[level];
  std::vector<TrendEvent> detected = detect_trends(security_id, bars, config, data_date, true);
  // Searches from the back, so the last ongoing trend in the detected list is the one described.
  auto current = std::find_if(detected.rbegin(), detected.rend(), [](const TrendEvent& event) {
    return event.status == TrendStatus::kOngoing;
  });
  // Without an ongoing trend there is nothing to compare, and the entry has only these three
  // members. A reader must check `state` before asking for `statistics`.
  if (current == detected.rend()) {
    return Json{
        {"level", config.key}, {"level_label", config.label}, {"state", "data_insufficient"}};
  }
  // Only events of this level and direction ever enter the comparison.
  std::vector<TrendEvent> pool;
  // One slot for each id in the library, because events carry an index into data.codes. It counts
  // pooled events by peer in order to find the largest contributor.
  std::vector<size_t> per_peer(data.codes.size(), 0);
  size_t largest = 0;
  for (const Event* event : history) {
    if (event->level != level || event->direction != current->direction) continue;
    TrendEvent& record = pool.emplace_back();
    record.stock_code = data.codes[event->code];
    record.level = config.key;
    record.level_label = config.label;
    record.direction = event->direction;
    record.status = TrendStatus::kCompleted;
    record.trading_days = event->trading_days;
    record.amplitude_pct = event->amplitude_pct;
    largest = std::max(largest, ++per_peer[event->code]);
  }
  Json entry = current->to_dict();
  entry["state"] = "ready";
  entry["statistics"] = analyze_against_history(*current, std::span<const TrendEvent>(pool));
  // The share of the pool that comes from its most frequent peer: 10 events of one peer among 40
  // give 0.25. The divisor is at least 1, so an empty pool gives 0.0 instead of dividing zero by
  // zero.
  entry["max_single_peer_share"] =
      static_cast<double>(largest) / static_cast<double>(std::max<size_t>(pool.size(), 1));
  return entry;
}

// Lists the entries of choice.peers, repeated ids included, so the array can be longer than
// `peer_count`. The volatility is written as the library's own JSON value, not as the number used
// for the distance.
Json peers_json(const ReferenceData& data, const PeerChoice& choice) {
  Json peers = Json::array();
  for (const Candidate& peer : choice.peers) {
    peers.push_back(Json{{"stock_code", data.codes[peer.security->code]},
                         {"volatility_60", *peer.volatility_60},
                         {"distance", peer.distance}});
  }
  return peers;
}

Json document(const ReferenceData& data, std::string_view security_id, const Security& security,
              std::string_view data_date, const PeerChoice& choice, Json levels) {
  size_t colon = security_id.find(':');
  Json doc = Json::object();
  doc["security_id"] = security_id;
  // The part after the first colon: "X:123" gives "123", and an id without a colon is used whole.
  doc["code"] = colon == std::string_view::npos ? security_id : security_id.substr(colon + 1);
  doc["name"] = is_truthy(security.name) ? security.name : Json(security_id);
  doc["data_date"] = data_date;
  doc["dataset_version"] = data.dataset_version;
  doc["reference_date"] = data.data_date;
  doc["calculation_mode"] = "local";
  doc["algorithm_version"] = ALGORITHM_VERSION;
  doc["peer_rule_version"] = PEER_RULE_VERSION;
  doc["statistics_version"] = STATISTICS_VERSION;
  doc["adjustment"] = "forward";
  doc["industry_code"] = security.industry_code;
  doc["industry_name"] = security.industry_name;
  doc["peer_scope"] = choice.same_industry ? "same_industry" : "market_volatility_fallback";
  doc["peer_scope_label"] = choice.same_industry ? "同一行业、波动率相近"
                                                 : "本行业样本不足，采用跨行业波动率相近备用参考";
  doc["candidate_count"] = choice.candidate_count;
  doc["peer_count"] = choice.codes.size();
  doc["peers"] = peers_json(data, choice);
  doc["levels"] = std::move(levels);
  doc["disclaimer"] =
      choice.same_industry
          ? "历史分位表示当前趋势在同类历史样本中的相对位置。"
          : "本行业样本不足，当前为跨行业波动率相近备用参考；历史分位仅表示样本中的相对位置。";
  return doc;
}

}  // namespace

LocalTrendReference::LocalTrendReference(std::optional<std::filesystem::path> path,
                                         std::filesystem::path compiled_folder)
    : compiled_folder_(std::move(compiled_folder)) {
  // Made absolute now, so that a later change of working directory does not point to another file.
  // If that fails, the path is kept as given; without a path, path_ stays empty and load reports
  // that nothing is installed.
  if (path) {
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(*path, error);
    path_ = error ? *path : absolute;
  }
}

LocalTrendReference::~LocalTrendReference() = default;

// A configured path wins without a check that it exists, so a mistyped one shows up as a load
// error and not as a silent switch to the default. A value that is blank after trimming counts as
// unset. The default is used only when it is a regular file.
std::optional<std::filesystem::path> LocalTrendReference::discover_path(
    const std::optional<std::string>& env_value, const std::filesystem::path& default_path) {
  if (env_value) {
    std::string configured = trim(*env_value);
    if (!configured.empty()) return std::filesystem::path(configured);
  }
  std::error_code error;
  if (!default_path.empty() && std::filesystem::is_regular_file(default_path, error)) {
    return default_path;
  }
  return std::nullopt;
}

// Reads nothing from the library; that waits for the first call that needs it.
std::unique_ptr<LocalTrendReference> LocalTrendReference::discover(
    const std::optional<std::string>& env_value, const std::filesystem::path& default_path,
    const std::filesystem::path& compiled_folder) {
  return std::make_unique<LocalTrendReference>(discover_path(env_value, default_path),
                                               compiled_folder);
}

// May do the whole first load, so the first call can be slow. Later calls return quickly once the
// library is held, or while a file that failed keeps its stamp.
std::string LocalTrendReference::status() {
  try {
    load();
    return "ready";
  } catch (const LocalTrendReferenceError&) {
    return "unavailable";
  }
}

std::string LocalTrendReference::error() {
  std::lock_guard lock(mutex_);
  if (last_error_.empty()) {
    try {
      load();
    } catch (const LocalTrendReferenceError&) {
      // recorded by load
    }
  }
  return last_error_.empty() ? kNotInstalled : last_error_;
}

// The lock is held for the whole read, so threads arriving meanwhile wait and then share the one
// result. The returned reference is used after the lock is released, so data_ must not be replaced
// once it is set.
const LocalTrendReference::Data& LocalTrendReference::load() {
  std::lock_guard lock(mutex_);
  if (data_) return *data_;
  auto started = std::chrono::steady_clock::now();
  std::optional<FileStamp> stamp = path_ ? regular_file_stamp(*path_) : std::nullopt;
  // A file that failed is not read again until its stamp changes; the recorded error is thrown
  // instead. A missing file has no stamp and is looked for on every call, so one installed later
  // is picked up.
  if (stamp && failed_stamp_ == stamp) throw LocalTrendReferenceError(last_error_);
  try {
    // Thrown inside the try so that this case is recorded in last_error_ and report_ like any
    // other failure.
    if (!stamp) throw LocalTrendReferenceError(kNotInstalled);
    data_ = read_library(*stamp);
  } catch (const LocalTrendReferenceError& failure) {
    last_error_ = failure.what();
    failed_stamp_ = stamp;
    report_ = {false, seconds_since(started), false, last_error_};
    throw;
  }
  failed_stamp_.reset();
  report_.ready = true;
  report_.seconds = seconds_since(started);
  return *data_;
}

// The compiled form when it was made from the file as it is (by its stamp,
// else by its digest); else the file, and then its compiled form is made.
std::unique_ptr<const LocalTrendReference::Data> LocalTrendReference::read_library(
    const FileStamp& stamp) {
  namespace internal = reference_internal;
  std::filesystem::path compiled_path;
  std::optional<internal::CompiledReference> compiled;
  if (!compiled_folder_.empty()) {
    compiled_path = compiled_folder_ / internal::compiled_file_name(*path_);
    // The size limit grows with the source: a file of 1,000,000 bytes allows a compiled form of up
    // to 9,048,576 bytes.
    compiled = internal::read_compiled_file(
        compiled_path, kCompiledPerSourceByte * stamp.size + kCompiledHeadroom);
    // With equal stamps the source file is not opened at all, which makes this the quickest way
    // through.
    if (compiled && compiled->source.stamp == stamp) {
      report_.from_compiled = true;
      return std::move(compiled->data);
    }
  }
  std::optional<LoadedFile> file;
  try {
    file.emplace(read_regular_file(*path_));
  } catch (const IoError& error) {
    throw LocalTrendReferenceError("本地趋势参考库无效：" + error_kind(error));
  }
  // The digest of the bytes read, worked out beside the parse.
  std::shared_future<std::optional<std::string>> digest =
      std::async(std::launch::async, [text = file->text()]() -> std::optional<std::string> {
        try {
          return sha256(text);
        } catch (const IoError&) {
          return std::nullopt;  // then no compiled form is used or made
        }
      }).share();
  std::unique_ptr<const Data> data;
  // Only when a compiled form was read does this wait for the digest before deciding. Otherwise
  // the test stops at once and the parse runs beside the hashing.
  if (compiled && digest.get() == compiled->source.sha256) {
    data = std::move(compiled->data);  // the same bytes under a new stamp
    report_.from_compiled = true;
  } else {
    data = internal::read_reference_text(file->text());
    report_.from_compiled = false;
  }
  // Also reached when the digest matched, so the compiled form is rewritten with the new stamp and
  // the next load can match by stamp alone. The stamp written is that of the file opened here,
  // which may have been replaced since load took its own.
  if (!compiled_path.empty() && digest.get()) {
    try {
      std::filesystem::create_directories(compiled_folder_);
      replace_file_atomically(compiled_path,
                              internal::compiled_form(*data, {file->stamp(), *digest.get()}),
                              ".pending_", ".bin");
    } catch (const std::exception&) {
      // Without its compiled form the library only loads slower next time.
    }
  }
  return data;
}

LocalTrendReference::LoadReport LocalTrendReference::load_report() {
  std::lock_guard lock(mutex_);
  try {
    load();
  } catch (const LocalTrendReferenceError&) {
    // recorded by load
  }
  return report_;
}

// Part of the cache key: 250 bars with a last close of 10.5 give "250:10.5". The close keeps 12
// significant digits, and the longest possible text fits well within the buffer.
std::string LocalTrendReference::bar_signature(size_t bar_count, double last_close) {
  char text[64];
  std::snprintf(text, sizeof text, "%zu:%.12g", bar_count, last_close);
  return text;
}

// Hands out shared ownership, so the caller's document stays valid even if store drops the entry
// afterwards.
std::shared_ptr<const Json> LocalTrendReference::cached(const CacheKey& key) {
  std::lock_guard lock(mutex_);
  auto found = cache_.find(key);
  return found == cache_.end() ? nullptr : found->second;
}

void LocalTrendReference::store(const CacheKey& key, std::shared_ptr<const Json> document) {
  std::lock_guard lock(mutex_);
  const std::string& current = std::get<0>(key);
  // The first part of the key is the dataset version. Results of any other version are dropped
  // here, while those of the current one stay.
  std::erase_if(cache_, [&](const auto& entry) { return std::get<0>(entry.first) != current; });
  cache_[key] = std::move(document);
}

Json LocalTrendReference::analyze(std::string_view security_id, const Json& rows) {
  // Loads before the rows are prepared, so that an unusable library is reported ahead of any
  // problem with the rows.
  load();
  Analysis analysis = analyze_prepared(security_id, prepare_daily_bars(rows));
  // The stored document is shared and constant, so `cached` is set on a copy made for this caller.
  Json copy = *analysis.document;
  copy["cached"] = analysis.cached;
  return copy;
}

// Expects bars oldest first, since the last one supplies the data date and the close. The lock is
// not held during the computation, so two threads may work out the same key at once; the later
// store then replaces the earlier one.
LocalTrendReference::Analysis LocalTrendReference::analyze_prepared(
    std::string_view security_id, std::span<const DailyBar> bars) {
  const Data& data = load();
  if (bars.size() < kMinimumBars) throw LocalTrendReferenceError("当前股票日K不足250条");
  const Security* security = data.security(security_id);
  if (security == nullptr) throw LocalTrendReferenceError("本地参考库暂未覆盖该股票");

  // The length test above guarantees that there is a last bar.
  const std::string& data_date = bars.back().date;
  CacheKey key{to_text(data.dataset_version), std::string(security_id), data_date,
               bar_signature(bars.size(), bars.back().close), std::string(STATISTICS_VERSION)};
  if (std::shared_ptr<const Json> stored = cached(key)) return {std::move(stored), true};

  std::optional<double> volatility = annualized_volatility(bars);
  if (!volatility) throw LocalTrendReferenceError("当前股票60日波动率无法计算");
  PeerChoice choice = choose_peers(data, security_id, *security, *volatility);
  if (choice.codes.size() < kMinimumPeers) {
    throw LocalTrendReferenceError("本地参考库有效同行仅" + std::to_string(choice.codes.size()) +
                                   "只，少于10只");
  }
  std::vector<const Event*> history = history_events(data, choice.codes, data_date);
  Json levels = Json::array();
  for (std::uint8_t level = 0; level < DEFAULT_CONFIGS.size(); ++level) {
    levels.push_back(level_entry(data, security_id, bars, data_date, level, history));
  }
  auto result = std::make_shared<const Json>(
      document(data, security_id, *security, data_date, choice, std::move(levels)));
  // Reached only by a finished analysis. The failures above throw first, so they are not cached
  // and the next call tries again.
  store(key, result);
  return {std::move(result), false};
}

}  // namespace corvanel
