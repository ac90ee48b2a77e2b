// One value of a larger text kept without a document: the member values that
// readers of records (bars, rows) look at, each read by the reader's own rules
// on top of what is kept here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/text.h"

namespace corvanel {

// Keeps one value as it arrives: a scalar whole; of an array or an object
// only whether anything is in it. Feed it one whole value (a later one takes
// its place); clear() makes it absent again.
class JsonScalar final : public JsonEvents {
 public:
  enum class Kind : std::uint8_t {
    kAbsent,  // no value came
    kNull,
    kBool,
    kInteger,
    kUnsigned,  // above INT64_MAX
    kReal,
    kText,
    kEmptyContainer,  // [] or {}
    kContainer,       // an array or an object with something in it
  };

  bool null() override { return put(Kind::kNull); }
  bool boolean(bool value) override {
    if (at_top()) boolean_ = value;
    return put(Kind::kBool);
  }
  bool integer(std::int64_t value) override {
    if (at_top()) integer_ = value;
    return put(Kind::kInteger);
  }
  bool unsigned_integer(std::uint64_t value) override {
    if (at_top()) unsigned_ = value;
    return put(Kind::kUnsigned);
  }
  bool real(double value) override {
    if (at_top()) real_ = value;
    return put(Kind::kReal);
  }
  bool string(std::string_view value) override {
    if (at_top()) text_.assign(value);
    return put(Kind::kText);
  }
  bool key(std::string_view) override { return put(Kind::kContainer); }
  bool start_object() override { return open(); }
  bool end_object() override { return close(); }
  bool start_array() override { return open(); }
  bool end_array() override { return close(); }

  void clear() {
    kind_ = Kind::kAbsent;
    depth_ = 0;
  }

  Kind kind() const { return kind_; }
  // The value of its kind; the others are left from earlier values.
  bool as_bool() const { return boolean_; }
  std::int64_t as_integer() const { return integer_; }
  std::uint64_t as_unsigned() const { return unsigned_; }
  double as_real() const { return real_; }
  const std::string& text() const { return text_; }

  // As is_truthy() takes the value: anything but absent, null, false, a zero
  // number, the empty text and an empty container.
  bool truthy() const;
  // A number as it is, a boolean as 1 or 0, a text by parse_decimal();
  // nothing for anything else.
  std::optional<double> number() const;
  // A scalar as a document; null for anything else.
  Json json() const;

 private:
  // Whether the event is the value itself rather than a part of a container.
  bool at_top() const { return depth_ == 0; }
  bool put(Kind kind) {
    kind_ = at_top() ? kind : Kind::kContainer;
    return true;
  }
  bool open() {
    put(Kind::kEmptyContainer);
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  Kind kind_ = Kind::kAbsent;
  int depth_ = 0;  // open containers of the value
  bool boolean_ = false;
  std::int64_t integer_ = 0;
  std::uint64_t unsigned_ = 0;
  double real_ = 0.0;
  std::string text_;  // kept between values, so that its storage is reused
};

// The events and the rules are defined here, so that a reader that goes
// through the values of every record has them inlined.

inline bool JsonScalar::truthy() const {
  switch (kind_) {
    case Kind::kBool:
      return boolean_;
    case Kind::kInteger:
      return integer_ != 0;
    case Kind::kUnsigned:
      return unsigned_ != 0;
    case Kind::kReal:
      return real_ != 0.0;
    case Kind::kText:
      return !text_.empty();
    case Kind::kContainer:
      return true;
    default:
      return false;
  }
}

inline std::optional<double> JsonScalar::number() const {
  switch (kind_) {
    case Kind::kBool:
      return boolean_ ? 1.0 : 0.0;
    case Kind::kInteger:
      return static_cast<double>(integer_);
    case Kind::kUnsigned:
      return static_cast<double>(unsigned_);
    case Kind::kReal:
      return real_;
    case Kind::kText:
      return parse_decimal(text_);
    default:
      return std::nullopt;
  }
}

}  // namespace corvanel
