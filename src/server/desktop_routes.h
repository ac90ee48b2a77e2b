// The page's requests to the program around the server: a diagnostic bundle
// and the chart's picture where the window has no bridge (a browser's app
// mode, a plain browser), and the page telling that it went away or showed
// itself again.
//
// The server knows nothing of the desktop shell: the launcher hands it these
// services before serving. Each route takes a POST that the page itself sent
// (an Origin of the server's own, or Sec-Fetch-Site same-origin), after the
// session gate; anything else gets 403 and never reaches the service.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace corvanel {

class Handler;

struct DesktopServices {
  // Writes a diagnostic bundle and opens its folder in the file manager;
  // answers as the window bridge does: {"ok": true, "path": ...} or
  // {"ok": false, "message": "导出失败：{kind}"}. Never throws.
  std::function<Json()> export_diagnostic_bundle;
  // Saves the chart's PNG under a name made of `name`, the part the page
  // proposes, and answers where it went, as the window bridge does. Throws
  // ValidationError for a picture it refuses, any other error when it
  // cannot be written; the error's text is for the page.
  std::function<Json(const std::string& name, std::string_view png)> save_picture;
  // A page, named by the id it sends as its body, went away (pagehide) or
  // showed itself (pageshow).
  std::function<void(const std::string& page)> page_hidden;
  std::function<void(const std::string& page)> page_shown;
};

// POST /api/client/diagnostic-bundle. Without the service: 503.
void post_diagnostic_bundle(Handler& handler);
// GET on that path: 405, the route takes POST only.
void refuse_diagnostic_bundle_get(Handler& handler);
// The largest body POST /api/client/picture reads.
inline constexpr std::size_t kMaxPictureBodyBytes = 40u << 20;

// POST /api/client/picture?name={part}, the PNG as the body: the service's
// answer with "ok": true, or {"ok": false, "error": its text} with 400 for a
// ValidationError and 500 for any other; 413 for a body past
// kMaxPictureBodyBytes, 400 for one that came short. Without the service: 503.
void post_picture(Handler& handler);
// POST /api/client/page-hidden and /api/client/page-shown, the page's id as
// the body (at most 64 bytes, trimmed): {"ok": true}.
void post_page_hidden(Handler& handler);
void post_page_shown(Handler& handler);

}  // namespace corvanel
