// Where the program's shipped files lie.
//
// A packaged build has a folder "resources" beside the program; a development
// run has none and finds everything in the project tree and the build folder
// it was built from (the trend reference: the one a build writes into its
// trend_data/, for a checking build its peer build's). This is the one place
// that tells the two apart.
#pragma once

#include <filesystem>

namespace corvanel {

struct Resources {
  bool packaged = false;
  std::filesystem::path web_dir;          // kline_web
  std::filesystem::path guide_path;       // the DeepSeek guide
  std::filesystem::path release_config;   // release_config.json
  std::filesystem::path trend_reference;  // trend_data/trend-reference.json
  std::filesystem::path module_dir;       // the window module's folder
};

// Resolves the resources for the program at `executable`.
Resources locate_resources(const std::filesystem::path& executable);

// The running program's own path.
std::filesystem::path current_executable();

}  // namespace corvanel
