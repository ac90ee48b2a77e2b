/*
 * Routes parse events either to the named member's reader or to the builder of the remaining
 * document. key() starts the member's span; every other handler asks in_member(), which also finds
 * where the span ends. A handler's false passes back and stops the reading.
 */
#include "core/json_member.h"

namespace corvanel {

// Depth 0 means the key has come but not its value, so a scalar ends the span at once. For [7] the
// depth goes 1, 1, 0 and then -1, yet the closing bracket still returns true and reaches the
// member.
bool JsonMemberSplit::in_member(int step) {
  if (member_depth_ < 0) return false;
  member_depth_ += step;
  if (member_depth_ == 0) member_depth_ = -1;  // the member's value is complete
  return true;
}

bool JsonMemberSplit::null() {
  return in_member(0) ? member_.null() : rest_.null();
}

bool JsonMemberSplit::boolean(bool value) {
  return in_member(0) ? member_.boolean(value) : rest_.boolean(value);
}

bool JsonMemberSplit::integer(std::int64_t value) {
  return in_member(0) ? member_.integer(value) : rest_.integer(value);
}

bool JsonMemberSplit::unsigned_integer(std::uint64_t value) {
  return in_member(0) ? member_.unsigned_integer(value) : rest_.unsigned_integer(value);
}

bool JsonMemberSplit::real(double value) {
  return in_member(0) ? member_.real(value) : rest_.real(value);
}

bool JsonMemberSplit::string(std::string_view value) {
  return in_member(0) ? member_.string(value) : rest_.string(value);
}

bool JsonMemberSplit::key(std::string_view name) {
  if (member_depth_ > 0) return member_.key(name);
  // Depth 1 leaves equal keys in nested objects to the rest, which never receives the matching key
  // because no value would follow it there.
  if (object_ && depth_ == 1 && name == name_) {
    member_.restart();
    member_seen_ = true;
    member_depth_ = 0;
    return true;
  }
  return rest_.key(name);
}

bool JsonMemberSplit::start_object() {
  if (in_member(1)) return member_.start_object();
  if (depth_++ == 0) object_ = true;
  return rest_.start_object();
}

bool JsonMemberSplit::end_object() {
  if (in_member(-1)) return member_.end_object();
  --depth_;
  return rest_.end_object();
}

bool JsonMemberSplit::start_array() {
  if (in_member(1)) return member_.start_array();
  ++depth_;
  return rest_.start_array();
}

bool JsonMemberSplit::end_array() {
  if (in_member(-1)) return member_.end_array();
  --depth_;
  return rest_.end_array();
}

// The member restarts too, or its old value would survive when the next object lacks the key.
void JsonMemberSplit::restart() {
  rest_ = JsonBuilder();
  depth_ = 0;
  object_ = false;
  member_depth_ = -1;
  member_seen_ = false;
  member_.restart();
}

}  // namespace corvanel
