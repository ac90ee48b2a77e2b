#include "shell/page_presence.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace corvanel {
namespace {
using namespace std::chrono_literals;
using Clock = PagePresence::Clock;

// The page's words against a clock of the test's own: gone for good only
// once the last page that showed itself went away and the grace time passed
// without another.
TEST(PagePresence, GoneForGoodOnlyAfterTheGraceTimeWithoutAPage) {
  const Clock::time_point t0 = Clock::time_point{} + 1h;
  struct Word {
    enum Kind { kShown, kHidden, kAsk } kind;
    const char* page;
    std::chrono::milliseconds at;
    bool gone = false;  // for kAsk
  };
  struct Case {
    const char* name;
    std::vector<Word> words;
  };
  const Case cases[] = {
      {"never gone while shown", {{Word::kShown, "a", 0ms}, {Word::kAsk, "", 60s, false}}},
      {"gone once the grace time has passed",
       {{Word::kShown, "a", 0ms},
        {Word::kHidden, "a", 1s},
        {Word::kAsk, "", 5999ms, false},
        {Word::kAsk, "", 6s, true}}},
      {"a reload: the next page shows itself in time",
       {{Word::kShown, "a", 0ms},
        {Word::kHidden, "a", 1s},
        {Word::kShown, "b", 3s},
        {Word::kAsk, "", 30s, false}}},
      {"crossed words of a reload: the old page's goodbye comes late",
       {{Word::kShown, "a", 0ms},
        {Word::kShown, "b", 1s},
        {Word::kHidden, "a", 1100ms},
        {Word::kAsk, "", 30s, false}}},
      {"the new page goes too",
       {{Word::kShown, "a", 0ms},
        {Word::kShown, "b", 1s},
        {Word::kHidden, "b", 2s},
        {Word::kAsk, "", 7s, true}}},
      {"a second goodbye does not restart the grace time",
       {{Word::kShown, "a", 0ms},
        {Word::kHidden, "a", 1s},
        {Word::kHidden, "a", 4s},
        {Word::kAsk, "", 6s, true}}},
      {"nothing said at all", {{Word::kAsk, "", 60s, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PagePresence presence(5s);
    for (const Word& word : c.words) {
      switch (word.kind) {
        case Word::kShown:
          presence.shown(word.page);
          break;
        case Word::kHidden:
          presence.hidden(word.page, t0 + word.at);
          break;
        case Word::kAsk:
          EXPECT_EQ(presence.gone_for_good(t0 + word.at), word.gone) << word.at.count() << " ms";
          break;
      }
    }
  }
}

// The watch calls its end once the page is gone for good, and not before.
TEST(PageWatch, EndsOnceThePageIsGoneForGood) {
  PagePresence presence(300ms);
  std::atomic<int> ended{0};
  PageWatch watch(
      presence, [&ended] { ++ended; }, 20ms);
  presence.shown("a");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(ended, 0);
  presence.hidden("a", Clock::now());
  for (int i = 0; i < 250 && ended == 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ended, 1);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ended, 1);
}

// A watch destroyed while the page is there ends without calling.
TEST(PageWatch, StopsWhenDestroyed) {
  PagePresence presence(1h);
  std::atomic<int> ended{0};
  auto start = Clock::now();
  {
    PageWatch watch(
        presence, [&ended] { ++ended; }, 10s);
  }
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(ended, 0);
}

}  // namespace
}  // namespace corvanel
