// The loaded form of a trend reference file, kept compact: a whole-market
// library holds about a million completed trends, of which an analysis reads
// only those of its 30 peers.
//
// The file is read into memory whole (it may be copied over while it is
// read: that is a failed load, never a fault), its `events` array in
// parallel pieces (each piece starts where its predecessor ended, which is
// checked, else read again), and the loaded form can be kept in a compact
// binary file beside the cache, so that a later start with the same file
// reads that instead.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "analytics/trend_lifecycle.h"
#include "core/json.h"
#include "core/regular_file.h"

namespace corvanel::reference_internal {

inline constexpr std::uint32_t kNoCode = UINT32_MAX;

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
using CodeTable = std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>>;

// One entry of `securities`, values as the file has them (null where absent).
struct Security {
  std::uint32_t code = kNoCode;
  Json name;
  Json industry_code;
  Json industry_name;
  Json industry_key;  // industry_code if given, else industry_name if given, else null
  bool ordinary = true;
  bool operator==(const Security&) const = default;
};

// One entry of `volatility_60`.
struct Volatility {
  bool numeric = false;  // a JSON number, true or false
  double value = 0.0;
  Json file_value;
  bool operator==(const Volatility& other) const {
    return numeric == other.numeric && file_value == other.file_value &&
           (value == other.value || (value != value && other.value != other.value));
  }
};

// A completed trend of level DEFAULT_CONFIGS[level] with the fields an
// analysis reads. Events of other levels or directions are never compared
// with anything and are not kept.
struct Event {
  std::uint32_t code = kNoCode;
  std::uint32_t order = 0;  // position in the file's `events`
  double trading_days = 0.0;
  double amplitude_pct = 0.0;           // NaN where the file has no number
  std::array<char, 10> confirmation{};  // the first ten bytes of the date text
  std::uint8_t confirmation_size = 0;
  bool confirmation_longer = false;  // the text went on past ten bytes
  std::uint8_t level = 0;
  TrendDirection direction = TrendDirection::kUp;

  // Whether the confirmation date text is not after `date` (a YYYY-MM-DD
  // text), compared as texts; no confirmation date is before every date.
  bool confirmed_by(std::string_view date) const;
  bool operator==(const Event& other) const;
};

struct ReferenceData {
  Json dataset_version;
  Json data_date;
  std::vector<std::string> codes;  // interned id texts, indexed by code
  CodeTable code_of;
  std::vector<Security> securities;            // in file order, repeats kept
  std::vector<std::int32_t> security_of_code;  // the latest entry of an id, -1 for none
  std::vector<Volatility> volatility_of_code;
  std::vector<Event> events;                 // grouped by code, file order within
  std::vector<std::uint32_t> event_offsets;  // events of code c: [offsets[c], offsets[c + 1])

  std::uint32_t find_code(std::string_view id) const;  // kNoCode when unknown
  const Security* security(std::string_view id) const;
  std::span<const Event> events_of(std::uint32_t code) const;
  bool operator==(const ReferenceData&) const = default;
};

// Whether `value` has a non-empty text form, as the dataset version and
// the data date must; containers do not count as text.
bool has_text(const Json& value);

struct ReadOptions {
  // Below this size the events are read in one piece.
  size_t parallel_from_bytes = 32u << 20;
  // Pieces read at once; 0: as many as the machine has cores, at most 8.
  unsigned threads = 0;
};

// Reads and validates a trend reference file. Throws
// LocalTrendReferenceError "本地趋势参考库无效：{kind}".
std::unique_ptr<const ReferenceData> read_reference_file(const std::filesystem::path& path,
                                                         const ReadOptions& options = {});
// The same for the file's bytes, `text`.
std::unique_ptr<const ReferenceData> read_reference_text(std::string_view text,
                                                         const ReadOptions& options = {});

// What a compiled form was made from: the file's stamp, and the SHA-256
// digest of the bytes that were read and compiled.
struct FileIdentity {
  FileStamp stamp;
  std::string sha256;  // 32 bytes
  bool operator==(const FileIdentity&) const = default;
};

// The name of the compiled form of the library at `path`: one per path.
std::string compiled_file_name(const std::filesystem::path& path);

// The compact binary form of `data`, read from the file `source`. It names
// its format version and ALGORITHM_VERSION, and carries the SHA-256 digest
// of the rest.
std::string compiled_form(const ReferenceData& data, const FileIdentity& source);

struct CompiledReference {
  FileIdentity source;
  std::unique_ptr<const ReferenceData> data;
};

// The loaded form in `compiled` and what it was made from, when it is of this
// program's format and algorithm versions, its digest holds, and it reads
// back whole as a loaded form that a reference file can give (counts the
// bytes can hold, values as the reader makes them); else nothing. Nothing
// is allocated for a count the bytes cannot hold.
std::optional<CompiledReference> read_compiled_form(std::string_view compiled);
// The same from the file `path`, which is opened only when it is a regular
// file of at most `limit` bytes; nothing also when it cannot be read.
std::optional<CompiledReference> read_compiled_file(const std::filesystem::path& path,
                                                    std::uint64_t limit);

}  // namespace corvanel::reference_internal
