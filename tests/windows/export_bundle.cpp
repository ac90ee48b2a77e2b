// export_bundle DATA_FOLDER CLOUD_API_BASE: exports a diagnostic bundle through the window
// bridge's export_diagnostic_bundle, as the page's button does, and prints the
// bridge's answer as one line of JSON. The bundle is then checked on the host
// with readers of its own (diagnostic_bundle.sh).
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <string>

#include "core/files.h"
#include "core/json.h"
#include "core/wide_text.h"
#include "shell/desktop_window_api.h"

int main() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argc != 3) {
    std::fprintf(stderr, "usage: export_bundle DATA_FOLDER CLOUD_API_BASE\n");
    return 2;
  }
  std::filesystem::path data_dir = corvanel::utf8_path(corvanel::to_utf8(argv[1]));
  std::string cloud_api_base = corvanel::to_utf8(argv[2]);
  ::LocalFree(argv);
  corvanel::DesktopWindowApi bridge(data_dir, cloud_api_base);
  corvanel::Json answer = bridge.dispatch("export_diagnostic_bundle");
  std::string line = corvanel::write_json(answer) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  return answer.at("ok").get<bool>() ? 0 : 1;
}
