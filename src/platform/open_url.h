// Opening a page in the user's default web browser.
#pragma once

#include <string>

namespace corvanel {

// Hands `url` to the desktop's default handler; false when that fails.
bool open_in_default_browser(const std::string& url);

}  // namespace corvanel
