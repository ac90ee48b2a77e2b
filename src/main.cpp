#include "shell/desktop_launcher.h"

#ifdef _WIN32
#include <windows.h>

#include <shellapi.h>

#include <string>
#include <vector>

#include "core/wide_text.h"

// The narrow arguments are in the ANSI code page: the program takes the wide
// command line and hands its arguments on as UTF-8.
int main() {
  int argc = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  std::vector<std::string> texts;
  for (int i = 0; i < argc; ++i) texts.push_back(corvanel::to_utf8(wide[i]));
  ::LocalFree(wide);
  std::vector<char*> argv;
  for (std::string& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  return corvanel::launcher_main(argc, argv.data());
}
#else
int main(int argc, char** argv) {
  return corvanel::launcher_main(argc, argv);
}
#endif
