// JSON documents, the one reader and the one writer of the program.
//
// Reading is strict: the text must be valid UTF-8 without a byte-order mark,
// escapes must not leave a surrogate unpaired, containers nest at most
// kMaxJsonDepth deep, and numbers follow JSON's grammar plus exactly the
// words NaN, Infinity and -Infinity. A number written without fraction or
// exponent stays an integer (a double when it does not fit 64 bits); a number
// too large for a double reads as an infinity, one too small as the nearest
// double. When a key repeats, the last value wins at the first key's position.
//
// Writing has three styles. Non-ASCII characters are always written as
// themselves; doubles use the shortest digits that read back exactly. A
// NaN or an infinity is written as null in the reply and compact styles
// (what the page and the snapshots receive, which a browser's JSON.parse
// must read) and as the words NaN, Infinity and -Infinity in the indented
// style.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvanel {

using Json = nlohmann::ordered_json;

// Arrays and objects nested deeper than this are not JSON.
inline constexpr int kMaxJsonDepth = 512;

// What read_json_events() reports, in document order. Numbers arrive checked
// and converted; strings and keys arrive unescaped and valid UTF-8, in a view
// that lives only until the call returns. A handler returns false to stop.
class JsonEvents {
 public:
  virtual bool null() = 0;
  virtual bool boolean(bool value) = 0;
  virtual bool integer(std::int64_t value) = 0;
  virtual bool unsigned_integer(std::uint64_t value) = 0;  // only above INT64_MAX
  virtual bool real(double value) = 0;
  virtual bool string(std::string_view value) = 0;
  virtual bool key(std::string_view name) = 0;  // then the member's value
  virtual bool start_object() = 0;
  virtual bool end_object() = 0;
  virtual bool start_array() = 0;
  virtual bool end_array() = 0;

 protected:
  ~JsonEvents() = default;
};

// Every event taken and passed over: steps over a value that only has to be
// JSON, and is the base of a handler that wants only some of the events.
class NoOpJsonEvents : public JsonEvents {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool integer(std::int64_t) override { return true; }
  bool unsigned_integer(std::uint64_t) override { return true; }
  bool real(double) override { return true; }
  bool string(std::string_view) override { return true; }
  bool key(std::string_view) override { return true; }
  bool start_object() override { return true; }
  bool end_object() override { return true; }
  bool start_array() override { return true; }
  bool end_array() override { return true; }
};

// Reads `text`, reporting its events to `events`. False when the text is not
// JSON (empty, BOM, bad UTF-8, syntax, too deep) or a handler stopped; the
// events before that point have been reported.
bool read_json_events(std::string_view text, JsonEvents& events);

// Reads one value at the start of `text` as read_json_events() reads a whole
// text, with the white space around it; the bytes it took, or nothing when
// they are not JSON or a handler stopped. Whatever follows is not looked at.
// `open_around` containers of a larger text around the value count towards
// kMaxJsonDepth.
std::optional<size_t> read_json_value_events(std::string_view text, JsonEvents& events,
                                             int open_around = 0);

// Builds a document from events: parse_json(), and readers that keep some
// values of a larger text as documents. Feed it one whole value.
class JsonBuilder final : public JsonEvents {
 public:
  bool null() override;
  bool boolean(bool value) override;
  bool integer(std::int64_t value) override;
  bool unsigned_integer(std::uint64_t value) override;
  bool real(double value) override;
  bool string(std::string_view value) override;
  bool key(std::string_view name) override;
  bool start_object() override;
  bool end_object() override;
  bool start_array() override;
  bool end_array() override;

  // Whether no container is open: the value is complete (or none began).
  bool complete() const { return stack_.empty(); }
  // The value; the builder is then ready for the next one.
  Json take();

 private:
  // An open container; see place().
  struct Open {
    Json* container;
    bool unchecked;
  };
  static constexpr size_t kCheckedMembers = 32;

  Json* place(Json&& value);
  bool put(Json&& value);
  bool open(Json&& container);
  bool close();

  Json root_;
  std::vector<Open> stack_;
  std::string key_;
};

// Parses `text`; nothing when it is not JSON.
std::optional<Json> parse_json(std::string_view text);

enum class JsonStyle {
  kReply,     // one line, ", " between members, ": " after keys
  kCompact,   // one line, "," and ":"
  kIndented,  // two spaces per level, one member per line, no final newline
};

// Writes JSON text piece by piece in one of the styles onto `out`, for
// records that are not documents; write_json() is this writer given a whole
// document. A member is key() followed by one value; containers nest.
class JsonWriter {
 public:
  JsonWriter(JsonStyle style, std::string& out) : style_(style), out_(out) {}

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  JsonWriter& key(std::string_view name);
  JsonWriter& string(std::string_view text);
  JsonWriter& number(double value);
  JsonWriter& integer(std::int64_t value);
  JsonWriter& boolean(bool value);
  JsonWriter& null();
  JsonWriter& value(const Json& value);

 private:
  void before_value();
  void separate();
  JsonWriter& end(char bracket);
  void newline(size_t depth);

  JsonStyle style_;
  std::string& out_;
  std::vector<char> open_;  // per open container: whether it has a member yet
  bool after_key_ = false;
};

std::string write_json(const Json& value, JsonStyle style = JsonStyle::kReply);

// Whether a value counts as given: anything but null, false, a zero number,
// the empty text, an empty array and an empty object.
bool is_truthy(const Json& value);

// The member `key` of an object; null when it is absent or `value` is not an
// object.
const Json& member(const Json& value, const char* key);

// A double as a JSON number: an integer when it is whole and below 9e15 in
// magnitude (written without ".0"), otherwise the double itself.
Json whole_or_double(double value);

// A value as text: a string as itself, a number as format_double() writes
// it, anything else as its reply-style JSON.
std::string to_text(const Json& value);

// The shortest text of a double as the writer puts it: 12.0, 0.0001, 1e-05,
// 1e+16, NaN, Infinity, -Infinity.
std::string format_double(double value);

}  // namespace corvanel
