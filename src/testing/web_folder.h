// A temporary web folder with the chart page, the chart library and the guide.
#pragma once

#include <optional>
#include <string>

#include "core/files.h"
#include "server/kline_server.h"
#include "testing/temporary_folder.h"

namespace corvanel::testing {

// The files exist as soon as the object does and vanish with `folder`. The strings keep what was
// written, so a test can compare a served reply with them.
struct WebFolder {
  explicit WebFolder(std::string page = "<!DOCTYPE html><title>K线</title>",
                     std::optional<std::string> library = "window.LightweightCharts = {};",
                     std::string guide = "%PDF-1.4 guide")
      : page(std::move(page)), library(std::move(library)), guide(std::move(guide)) {
    // The parameters have the members' names and were moved from above; `this->` reaches the
    // strings that still hold the text.
    write_text_file(folder.path() / utf8_path(kChartPageFile), this->page);
    // Passing std::nullopt gives a folder without the chart library.
    if (this->library) write_text_file(folder.path() / kChartLibraryFile, *this->library);
    write_text_file(folder.path() / utf8_path(kDeepSeekGuideFile), this->guide);
  }
  const std::filesystem::path& path() const { return folder.path(); }

  TempFolder folder;
  std::string page;
  std::optional<std::string> library;
  std::string guide;
};

}  // namespace corvanel::testing
