/*
 * Checks hashing, comparison and random draws through the public interface, so the cases hold for
 * either platform's implementation. Fixed inputs pin exact digests and results; random output can
 * be judged just by its size, a non-zero tail and distinct draws.
 */
#include "core/crypto.h"

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/text.h"

namespace corvanel {
namespace {

TEST(Crypto, Sha256OfKnownTexts) {
  struct Case {
    std::string text;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_hex(sha256(c.text)), c.digest) << c.text.size();
}

TEST(Crypto, ConstantTimeEqual) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"token", "token", true},
      {"token", "tokem", false},
      {"token", "token2", false},
      {"", "x", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(constant_time_equal(c.a, c.b), c.equal) << c.a << "|" << c.b;
}

// Every byte asked for is drawn: a long draw's tail is not left as it was
// made, and draws on several threads at once all differ.
TEST(Crypto, RandomBytesFillWhatIsAskedFor) {
  EXPECT_TRUE(random_bytes(0).empty());
  std::string long_draw = random_bytes(1 << 20);
  // Stops the test on a wrong size, since size() - 64 below would wrap around for a draw shorter
  // than 64 bytes.
  ASSERT_EQ(long_draw.size(), 1u << 20);
  EXPECT_NE(long_draw.substr(long_draw.size() - 64), std::string(64, '\0'));

  std::vector<std::string> draws(8);
  std::vector<std::thread> threads;
  // The vector is at full size before a thread starts, so the captured references stay valid; the
  // joins must come before the set reads the strings.
  for (std::string& draw : draws) threads.emplace_back([&draw] { draw = random_bytes(32); });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(std::set<std::string>(draws.begin(), draws.end()).size(), draws.size());
}

}  // namespace
}  // namespace corvanel
