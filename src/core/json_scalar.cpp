#include "core/json_scalar.h"

#include "core/text.h"

namespace corvanel {

bool JsonScalar::put(Kind kind) {
  kind_ = at_top() ? kind : Kind::kContainer;
  return true;
}

bool JsonScalar::boolean(bool value) {
  if (at_top()) boolean_ = value;
  return put(Kind::kBool);
}

bool JsonScalar::integer(std::int64_t value) {
  if (at_top()) integer_ = value;
  return put(Kind::kInteger);
}

bool JsonScalar::unsigned_integer(std::uint64_t value) {
  if (at_top()) unsigned_ = value;
  return put(Kind::kUnsigned);
}

bool JsonScalar::real(double value) {
  if (at_top()) real_ = value;
  return put(Kind::kReal);
}

bool JsonScalar::string(std::string_view value) {
  if (at_top()) text_.assign(value);
  return put(Kind::kText);
}

bool JsonScalar::open() {
  put(Kind::kEmptyContainer);
  ++depth_;
  return true;
}

bool JsonScalar::close() {
  --depth_;
  return true;
}

void JsonScalar::clear() {
  kind_ = Kind::kAbsent;
  depth_ = 0;
}

bool JsonScalar::truthy() const {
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

std::optional<double> JsonScalar::number() const {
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

Json JsonScalar::json() const {
  switch (kind_) {
    case Kind::kBool:
      return boolean_;
    case Kind::kInteger:
      return integer_;
    case Kind::kUnsigned:
      return unsigned_;
    case Kind::kReal:
      return real_;
    case Kind::kText:
      return text_;
    default:
      return nullptr;
  }
}

}  // namespace corvanel
