/*
 * Feeds literal texts through the real reader into splits, then compares the compact text of the
 * rest and of the captured member, for one split and for one nested in another.
 */
#include "core/json_member.h"

#include <gtest/gtest.h>

namespace corvanel {
namespace {

TEST(JsonMemberSplit, MemberToItsReaderTheRestAsADocument) {
  struct Case {
    const char* text;
    const char* rest;    // compact
    const char* member;  // compact; "" when the member was not seen
  };
  // The repeated key keeps only its last value, {"k":2}, although the first was an array. In the
  // fourth text both "items" keys sit below the top level, at depths 2 and 3, so they stay in the
  // rest. A top-level array or a plain string "items" has no member to split off.
  const Case cases[] = {
      {R"({"a":1,"items":[1,{"x":[2]}],"b":{"c":[3]}})", R"({"a":1,"b":{"c":[3]}})",
       R"([1,{"x":[2]}])"},
      {R"({"items":[1],"x":0,"items":{"k":2}})", R"({"x":0})", R"({"k":2})"},
      {R"({"items":7,"z":null})", R"({"z":null})", "7"},
      {R"({"d":{"items":5},"e":[{"items":6}]})", R"({"d":{"items":5},"e":[{"items":6}]})", ""},
      {R"([{"items":1}])", R"([{"items":1}])", ""},
      {R"("items")", R"("items")", ""},
      {R"({})", R"({})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    JsonValueCapture member;
    JsonMemberSplit split("items", member);
    ASSERT_TRUE(read_json_events(c.text, split));
    EXPECT_EQ(write_json(split.take_rest(), JsonStyle::kCompact), c.rest);
    EXPECT_EQ(split.member_seen(), *c.member != '\0');
    if (split.member_seen()) {
      EXPECT_EQ(write_json(member.take(), JsonStyle::kCompact), c.member);
    }
  }
}

// A split inside a split: the envelope's data, and the data's items.
TEST(JsonMemberSplit, NestedSplitsStartOverWithTheirValue) {
  JsonValueCapture items;
  JsonMemberSplit data("items", items);
  JsonMemberSplit envelope("data", data);
  // The second "data" key restarts the inner split, which restarts its items reader in turn;
  // without that, n would still be built onto the first object and [1] could linger.
  ASSERT_TRUE(read_json_events(
      R"({"data":{"items":[1],"n":1},"v":"v1","data":{"n":2,"items":[2,3]}})", envelope));
  EXPECT_EQ(write_json(envelope.take_rest(), JsonStyle::kCompact), R"({"v":"v1"})");
  EXPECT_EQ(write_json(data.take_rest(), JsonStyle::kCompact), R"({"n":2})");
  EXPECT_EQ(write_json(items.take(), JsonStyle::kCompact), "[2,3]");
}

}  // namespace
}  // namespace corvanel
