/*
 * Plays raw replies from a stub peer to loopback_get and checks which ones it accepts as whole.
 * Each case gets a server of its own and expects either a body or an IoError whose text contains a
 * given part.
 */
#include "shell/loopback_http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/errors.h"
#include "testing/stub_server.h"

namespace corvanel {
namespace {

using namespace std::chrono_literals;

// The reply as a peer sends it before closing; what the request gives back.
struct Case {
  const char* name;
  std::string raw;
  const char* body;   // the body read; null when the request fails
  const char* error;  // part of the failure's text
};

// "hello" is 5 bytes, so an announced 100 leaves 95 missing, while an announced 2 cuts the body to
// "he".
TEST(LoopbackHttp, ABodyIsWholeOnlyWhenItHasItsAnnouncedLength) {
  const Case cases[] = {
      {"as announced", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello", "hello", nullptr},
      {"no length: to the close", "HTTP/1.0 200 OK\r\n\r\nhello", "hello", nullptr},
      {"more than announced", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nhello", "he", nullptr},
      {"cut short", "HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\nhello", nullptr,
       "IncompleteRead(5 bytes read, 95 more expected)"},
      {"a length that is no number", "HTTP/1.0 200 OK\r\nContent-Length: x\r\n\r\nhello", nullptr,
       "Invalid Content-Length"},
      {"no head at all", "", nullptr, "without response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::StubServer peer([&](const testing::ReceivedRequest&) { return c.raw; });
    // A case sets either `body` or `error`, and this pointer chooses the branch; a null `error`
    // must not reach the search below.
    if (c.body) {
      EXPECT_EQ(loopback_get(peer.port(), "/", {}, 5s).body, c.body);
      continue;
    }
    try {
      loopback_get(peer.port(), "/", {}, 5s);
      // Reached only when nothing was thrown. It records the failure without leaving the test, so
      // the remaining cases still run.
      ADD_FAILURE() << "a reply was taken as whole";
    } catch (const IoError& error) {
      EXPECT_NE(std::string(error.what()).find(c.error), std::string::npos) << error.what();
    }
  }
}

}  // namespace
}  // namespace corvanel
