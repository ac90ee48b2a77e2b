// The real ShellExecuteW: under Wine an http or https URL goes to
// winebrowser and on to the browser of Wine's setting, here a recorder, so
// the address that reaches the browser is checked as it arrived.
#include "platform/open_url.h"

#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/recorded_default_browser.h"

namespace corvanel {
namespace {
using namespace std::chrono_literals;

TEST(OpenUrl, HandsTheAddressToTheDefaultBrowserUnchanged) {
  testing::RecordedDefaultBrowser browser;
  const std::vector<std::string> urls = {
      "https://example.com/download?from=corvanel&v=0.1.30",
      "http://127.0.0.1:8123/kline?local_session=Ab-_9xYz&code=600519#top",
      "https://example.com/%E4%B8%8B%E8%BD%BD/版本说明?q=a%20b",
  };
  for (const std::string& url : urls) EXPECT_TRUE(open_in_default_browser(url)) << url;
  // Each URL goes through a process of its own, so they may arrive in any order.
  std::vector<std::string> opened = browser.wait_for_urls(urls.size(), 30s);
  EXPECT_THAT(opened, ::testing::UnorderedElementsAreArray(urls));
}

TEST(OpenUrl, ReportsAnAddressNoProgramHandles) {
  testing::RecordedDefaultBrowser browser;
  EXPECT_FALSE(open_in_default_browser("corvanel-unknown-scheme://x"));
  EXPECT_TRUE(browser.wait_for_urls(1, 2s).empty());
}

}  // namespace
}  // namespace corvanel
