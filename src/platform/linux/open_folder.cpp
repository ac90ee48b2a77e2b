#include "platform/open_url.h"

namespace corvanel {
namespace {

// The file: URL of an absolute path, its bytes other than the unreserved
// ones and "/" percent-encoded.
std::string file_url(const std::filesystem::path& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url = "file://";
  for (unsigned char c : path.string()) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      url += static_cast<char>(c);
    } else {
      url += '%';
      url += kHex[c >> 4];
      url += kHex[c & 15];
    }
  }
  return url;
}

}  // namespace

bool open_folder(const std::filesystem::path& folder) {
  return open_in_default_browser(file_url(folder));
}

}  // namespace corvanel
