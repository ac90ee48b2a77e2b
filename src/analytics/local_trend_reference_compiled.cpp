// The compiled form of a trend reference file.
//
// A header: "CORVTREF", the format version, ALGORITHM_VERSION, the source
// file's stamp and SHA-256 digest, the body's size and SHA-256 digest; then
// the body. The body is read back only as the reference file reader could
// have made it: every count is weighed against the bytes left before
// anything is allocated for it, and every value is checked against the rules
// by which the reader makes it, so that what reads back writes again to the
// same bytes.
#include "analytics/local_trend_reference_data.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>

#include "core/crypto.h"
#include "core/errors.h"
#include "core/regular_file.h"

namespace corvanel::reference_internal {
namespace {

constexpr char kMagic[8] = {'C', 'O', 'R', 'V', 'T', 'R', 'E', 'F'};
constexpr std::uint32_t kFormatVersion = 3;
constexpr size_t kDigestBytes = 32;

constexpr std::uint8_t kNullTag = 0;
constexpr std::uint8_t kTextTag = 1;
constexpr std::uint8_t kDoubleTag = 2;
constexpr std::uint8_t kJsonTag = 3;

// The least bytes of one id (its text's size, its latest entry, its
// volatility, its events' offset), one security entry and one event.
constexpr size_t kCodeRecordBytes = 4 + 4 + (1 + 8 + 1) + 4;
constexpr size_t kSecurityRecordBytes = 4 + 4 * 1 + 1;
constexpr size_t kEventRecordBytes = 4 + 4 + 8 + 8 + 10 + 4;

class Output {
 public:
  template <typename T>
  void put(T value) {
    char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    out_.append(bytes, sizeof(T));
  }
  void text(std::string_view value) {
    put(static_cast<std::uint32_t>(value.size()));
    out_.append(value);
  }
  // Texts and doubles, which most values are, as themselves; anything else
  // as JSON text.
  void json(const Json& value) {
    if (value.is_null()) {
      put(kNullTag);
    } else if (value.is_string()) {
      put(kTextTag);
      text(value.get_ref<const std::string&>());
    } else if (value.is_number_float()) {
      put(kDoubleTag);
      put(value.get<double>());
    } else {
      put(kJsonTag);
      text(write_json(value, JsonStyle::kCompact));
    }
  }
  std::string& bytes() { return out_; }

 private:
  std::string out_;
};

class Input {
 public:
  explicit Input(std::string_view bytes) : bytes_(bytes) {}
  template <typename T>
  bool get(T& value) {
    if (bytes_.size() < sizeof(T)) return false;
    std::memcpy(&value, bytes_.data(), sizeof(T));
    bytes_.remove_prefix(sizeof(T));
    return true;
  }
  // A byte that is 0 or 1.
  bool flag(bool& value) {
    std::uint8_t byte = 2;
    if (!get(byte) || byte > 1) return false;
    value = byte != 0;
    return true;
  }
  // A UTF-8 text, as every text the reader keeps is.
  bool text(std::string& value) {
    std::uint32_t size = 0;
    if (!get(size) || bytes_.size() < size) return false;
    std::string_view taken = bytes_.substr(0, size);
    if (!is_valid_utf8(taken)) return false;
    value.assign(taken);
    bytes_.remove_prefix(size);
    return true;
  }
  // A value as Output::json() writes it, and only so.
  bool json(Json& value) {
    std::uint8_t tag = 0xFF;
    if (!get(tag)) return false;
    if (tag == kNullTag) {
      value = nullptr;
      return true;
    }
    if (tag == kDoubleTag) {
      double number = 0;
      if (!get(number)) return false;
      value = number;
      return true;
    }
    std::string text_value;
    if ((tag != kTextTag && tag != kJsonTag) || !text(text_value)) return false;
    if (tag == kTextTag) {
      value = std::move(text_value);
      return true;
    }
    std::optional<Json> parsed = parse_json(text_value);
    if (!parsed || parsed->is_null() || parsed->is_string() || parsed->is_number_float() ||
        write_json(*parsed, JsonStyle::kCompact) != text_value) {
      return false;
    }
    value = std::move(*parsed);
    return true;
  }
  // The next `size` bytes, or nothing when fewer are left.
  std::optional<std::string_view> bytes(size_t size) {
    if (bytes_.size() < size) return std::nullopt;
    std::string_view taken = bytes_.substr(0, size);
    bytes_.remove_prefix(size);
    return taken;
  }
  // A count of records of at least `record_size` bytes each that the bytes
  // left can hold.
  bool count(std::uint32_t& value, size_t record_size) {
    return get(value) && value <= bytes_.size() / record_size;
  }
  std::string_view rest() const { return bytes_; }
  bool done() const { return bytes_.empty(); }

 private:
  std::string_view bytes_;
};

bool same_bits(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// The industry key of a security entry, as the reader sets it.
Json industry_key_of(const Json& industry_code, const Json& industry_name) {
  if (is_truthy(industry_code)) return industry_code;
  if (is_truthy(industry_name)) return industry_name;
  return Json();
}

// A volatility entry as the reader makes it: a number (true and false
// counting as 1 and 0) with its value, or nothing.
bool valid_volatility(const Volatility& volatility) {
  const Json& file = volatility.file_value;
  if (!volatility.numeric) return file.is_null() && same_bits(volatility.value, 0.0);
  if (!(file.is_number() || file.is_boolean())) return false;
  double value = file.is_boolean() ? (file.get<bool>() ? 1.0 : 0.0) : file.get<double>();
  if (file.is_number_integer()) value = static_cast<double>(file.get<std::int64_t>());
  if (file.is_number_unsigned()) value = static_cast<double>(file.get<std::uint64_t>());
  return same_bits(volatility.value, value);
}

// An event number as the reader makes it: finite, or NaN for none.
bool valid_event_number(double value) {
  return std::isfinite(value) || value != value;
}

std::string compiled_body(const ReferenceData& data) {
  Output out;
  out.json(data.dataset_version);
  out.json(data.data_date);
  out.put(static_cast<std::uint32_t>(data.codes.size()));
  for (const std::string& code : data.codes) out.text(code);
  out.put(static_cast<std::uint32_t>(data.securities.size()));
  for (const Security& security : data.securities) {
    out.put(security.code);
    out.json(security.name);
    out.json(security.industry_code);
    out.json(security.industry_name);
    out.put(static_cast<std::uint8_t>(security.ordinary));
  }
  for (std::int32_t index : data.security_of_code) out.put(index);
  for (const Volatility& volatility : data.volatility_of_code) {
    out.put(static_cast<std::uint8_t>(volatility.numeric));
    out.put(volatility.value);
    out.json(volatility.file_value);
  }
  out.put(static_cast<std::uint32_t>(data.events.size()));
  for (const Event& event : data.events) {
    out.put(event.code);
    out.put(event.order);
    out.put(event.trading_days);
    out.put(event.amplitude_pct);
    out.bytes().append(event.confirmation.data(), event.confirmation.size());
    out.put(event.confirmation_size);
    out.put(static_cast<std::uint8_t>(event.confirmation_longer));
    out.put(event.level);
    out.put(static_cast<std::uint8_t>(event.direction == TrendDirection::kDown));
  }
  for (std::uint32_t offset : data.event_offsets) out.put(offset);
  return std::move(out.bytes());
}

bool read_compiled_codes(Input& in, ReferenceData& data) {
  std::uint32_t codes = 0;
  if (!in.count(codes, kCodeRecordBytes)) return false;
  data.codes.resize(codes);
  for (std::uint32_t c = 0; c < codes; ++c) {
    if (!in.text(data.codes[c]) || !data.code_of.emplace(data.codes[c], c).second) return false;
  }
  return true;
}

bool read_compiled_securities(Input& in, ReferenceData& data) {
  std::uint32_t securities = 0;
  if (!in.count(securities, kSecurityRecordBytes)) return false;
  size_t codes = data.codes.size();
  data.securities.resize(securities);
  std::vector<std::int32_t> latest(codes, -1);
  for (std::uint32_t i = 0; i < securities; ++i) {
    Security& security = data.securities[i];
    if (!in.get(security.code) || security.code >= codes || data.codes[security.code].empty() ||
        !in.json(security.name) || !in.json(security.industry_code) ||
        !in.json(security.industry_name) || !in.flag(security.ordinary)) {
      return false;
    }
    security.industry_key = industry_key_of(security.industry_code, security.industry_name);
    latest[security.code] = static_cast<std::int32_t>(i);
  }
  data.security_of_code.resize(codes);
  for (size_t c = 0; c < codes; ++c) {
    if (!in.get(data.security_of_code[c]) || data.security_of_code[c] != latest[c]) return false;
  }
  data.volatility_of_code.resize(codes);
  for (Volatility& volatility : data.volatility_of_code) {
    if (!in.flag(volatility.numeric) || !in.get(volatility.value) ||
        !in.json(volatility.file_value) || !valid_volatility(volatility)) {
      return false;
    }
  }
  return true;
}

bool read_event(const char*& record, const ReferenceData& data, Event& event) {
  auto take = [&](auto& field) {
    std::memcpy(&field, record, sizeof field);
    record += sizeof field;
  };
  std::uint8_t longer = 2;
  std::uint8_t down = 2;
  take(event.code);
  take(event.order);
  take(event.trading_days);
  take(event.amplitude_pct);
  take(event.confirmation);
  take(event.confirmation_size);
  take(longer);
  take(event.level);
  take(down);
  if (event.code >= data.codes.size() || data.security_of_code[event.code] < 0 ||
      !valid_event_number(event.trading_days) || !valid_event_number(event.amplitude_pct) ||
      event.confirmation_size > event.confirmation.size() || longer > 1 ||
      (longer && event.confirmation_size != event.confirmation.size()) || down > 1 ||
      event.level >= DEFAULT_CONFIGS.size()) {
    return false;
  }
  for (size_t i = event.confirmation_size; i < event.confirmation.size(); ++i) {
    if (event.confirmation[i] != 0) return false;
  }
  event.confirmation_longer = longer != 0;
  event.direction = down ? TrendDirection::kDown : TrendDirection::kUp;
  return true;
}

// The events, grouped by id and in file order within one.
bool read_compiled_events(Input& in, ReferenceData& data) {
  std::uint32_t events = 0;
  if (!in.count(events, kEventRecordBytes)) return false;
  std::string_view records = *in.bytes(size_t{events} * kEventRecordBytes);
  data.events.resize(events);
  const char* record = records.data();
  for (std::uint32_t e = 0; e < events; ++e) {
    if (!read_event(record, data, data.events[e])) return false;
    if (e > 0) {
      const Event& before = data.events[e - 1];
      const Event& event = data.events[e];
      if (event.code < before.code || (event.code == before.code && event.order <= before.order)) {
        return false;
      }
    }
  }
  data.event_offsets.resize(data.codes.size() + 1);
  for (std::uint32_t& offset : data.event_offsets) {
    if (!in.get(offset)) return false;
  }
  if (data.event_offsets.front() != 0 || data.event_offsets.back() != events ||
      !std::is_sorted(data.event_offsets.begin(), data.event_offsets.end())) {
    return false;
  }
  for (std::uint32_t c = 0; c + 1 < data.event_offsets.size(); ++c) {
    for (std::uint32_t e = data.event_offsets[c]; e < data.event_offsets[c + 1]; ++e) {
      if (data.events[e].code != c) return false;
    }
  }
  return true;
}

bool read_body(Input& in, ReferenceData& data) {
  return in.json(data.dataset_version) && has_text(data.dataset_version) &&
         in.json(data.data_date) && has_text(data.data_date) && read_compiled_codes(in, data) &&
         read_compiled_securities(in, data) && read_compiled_events(in, data) && in.done();
}

}  // namespace

std::string compiled_file_name(const std::filesystem::path& path) {
  std::string digest;
  try {
    digest = sha256(path.string());
  } catch (const IoError&) {
    digest = path.filename().string();  // the system's hash failed: one name for the file's name
  }
  char name[48];
  std::uint64_t head = 0;
  std::memcpy(&head, digest.data(), std::min(digest.size(), sizeof head));
  std::snprintf(name, sizeof name, "trend-reference-%016llx.bin",
                static_cast<unsigned long long>(head));
  return name;
}

std::string compiled_form(const ReferenceData& data, const FileIdentity& source) {
  std::string body = compiled_body(data);
  Output out;
  out.bytes().append(kMagic, sizeof kMagic);
  out.put(kFormatVersion);
  out.text(ALGORITHM_VERSION);
  out.put(source.stamp.size);
  out.put(source.stamp.modified);
  out.put(source.stamp.changed);
  out.put(source.stamp.device);
  out.put(source.stamp.file);
  out.bytes() += source.sha256;
  out.put(static_cast<std::uint64_t>(body.size()));
  out.bytes() += sha256(body);
  out.bytes() += body;
  return std::move(out.bytes());
}

std::optional<CompiledReference> read_compiled_form(std::string_view compiled) {
  Input in(compiled);
  std::optional<std::string_view> magic = in.bytes(sizeof kMagic);
  std::uint32_t version = 0;
  std::string algorithm;
  if (!magic || *magic != std::string_view(kMagic, sizeof kMagic) || !in.get(version) ||
      version != kFormatVersion || !in.text(algorithm) || algorithm != ALGORITHM_VERSION) {
    return std::nullopt;
  }
  CompiledReference result;
  FileStamp& stamp = result.source.stamp;
  std::uint64_t body_size = 0;
  std::optional<std::string_view> source_digest;
  std::optional<std::string_view> body_digest;
  if (!in.get(stamp.size) || !in.get(stamp.modified) || !in.get(stamp.changed) ||
      !in.get(stamp.device) || !in.get(stamp.file) || !(source_digest = in.bytes(kDigestBytes)) ||
      !in.get(body_size) || !(body_digest = in.bytes(kDigestBytes)) ||
      in.rest().size() != body_size) {
    return std::nullopt;
  }
  result.source.sha256 = std::string(*source_digest);
  try {
    if (sha256(in.rest()) != *body_digest) return std::nullopt;
  } catch (const IoError&) {
    return std::nullopt;  // the system's hash failed: the file counts as damaged
  }
  auto data = std::make_unique<ReferenceData>();
  Input body(in.rest());
  if (!read_body(body, *data)) return std::nullopt;
  result.data = std::move(data);
  return result;
}

std::optional<CompiledReference> read_compiled_file(const std::filesystem::path& path,
                                                    std::uint64_t limit) {
  try {
    LoadedFile file = read_regular_file(path, limit);
    return read_compiled_form(file.text());
  } catch (const IoError&) {
    return std::nullopt;  // not there, not a regular file, too large or not readable
  }
}

}  // namespace corvanel::reference_internal
