// Wine's default browser, pointed at a recorder for the life of the object.
// ShellExecuteW opens an http or https URL with winebrowser, which starts the
// first command of the value "Browsers" under HKCU\Software\Wine\WineBrowser
// with the URL as its last argument; the recorder appends each URL it is
// given to a file. Windows only, under Wine. The setting is the prefix's own:
// tests that use it take ctest's lock "wine_default_browser".
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "testing/temporary_folder.h"

namespace corvanel::testing {

class RecordedDefaultBrowser {
 public:
  RecordedDefaultBrowser();
  ~RecordedDefaultBrowser();  // puts the earlier setting back
  RecordedDefaultBrowser(const RecordedDefaultBrowser&) = delete;
  RecordedDefaultBrowser& operator=(const RecordedDefaultBrowser&) = delete;

  // The URLs opened so far, in order.
  std::vector<std::string> urls() const;
  // The URLs once at least `count` have arrived, or those that did within
  // `timeout`.
  std::vector<std::string> wait_for_urls(size_t count, std::chrono::milliseconds timeout) const;

 private:
  TempFolder folder_;
  std::optional<std::wstring> previous_;
};

}  // namespace corvanel::testing
