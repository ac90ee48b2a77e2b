/*
 * Gives a kept scalar back as a document value; containers and an absent value come out as null,
 * like null itself.
 */
#include "core/json_scalar.h"

namespace corvanel {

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
