// Reading a document while one of its members goes to a reader of its own:
// a large member (a series of bars) is read straight into records as it
// arrives, and only the small rest becomes a document.
#pragma once

#include <string>
#include <string_view>

#include "core/json.h"

namespace corvanel {

// A reader of one value that can be told to start over: a repeated key gives
// its member again, and the last value wins.
class RestartableJsonEvents : public JsonEvents {
 public:
  virtual void restart() = 0;

 protected:
  ~RestartableJsonEvents() = default;
};

// Keeps one value as a document; starting over forgets it.
class JsonValueCapture final : public RestartableJsonEvents {
 public:
  bool null() override { return builder_.null(); }
  bool boolean(bool value) override { return builder_.boolean(value); }
  bool integer(std::int64_t value) override { return builder_.integer(value); }
  bool unsigned_integer(std::uint64_t value) override { return builder_.unsigned_integer(value); }
  bool real(double value) override { return builder_.real(value); }
  bool string(std::string_view value) override { return builder_.string(value); }
  bool key(std::string_view name) override { return builder_.key(name); }
  bool start_object() override { return builder_.start_object(); }
  bool end_object() override { return builder_.end_object(); }
  bool start_array() override { return builder_.start_array(); }
  bool end_array() override { return builder_.end_array(); }
  void restart() override { builder_ = JsonBuilder(); }
  // The value; null when none came.
  Json take() { return builder_.take(); }

 private:
  JsonBuilder builder_;
};

// Reads one value. When it is an object, the value of its member `name` goes
// to `member` as it arrives (restarted at every repeat of the key) and the
// other members become the document; any other value becomes the document
// whole.
class JsonMemberSplit final : public RestartableJsonEvents {
 public:
  JsonMemberSplit(std::string name, RestartableJsonEvents& member)
      : name_(std::move(name)), member_(member) {}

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
  void restart() override;

  // Whether the value was an object with the member.
  bool member_seen() const { return member_seen_; }
  // The value without the member.
  Json take_rest() { return rest_.take(); }

 private:
  // Whether the next event belongs to the member; keeps track of where the
  // member's value ends.
  bool in_member(int step);

  std::string name_;
  RestartableJsonEvents& member_;
  JsonBuilder rest_;
  int depth_ = 0;          // open containers of the rest
  bool object_ = false;    // the value is an object
  int member_depth_ = -1;  // open containers of the member's value; -1 outside it
  bool member_seen_ = false;
};

}  // namespace corvanel
