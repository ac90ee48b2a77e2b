/*
 * Opens a URL with the desktop's default handler for it and returns whether GIO reported a
 * successful launch.
 */
#include "platform/open_url.h"
#include "platform/window_module.h"

#include <gio/gio.h>

namespace corvanel {

bool gtk::open_in_default_browser(const std::string& url) {
  GError* error = nullptr;
  gboolean launched = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error);
  if (error) g_error_free(error);
  return launched;
}

}  // namespace corvanel
