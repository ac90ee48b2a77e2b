// The values that differ from one release or installation to the next,
// settled once at start-up: environment first, then release_config.json,
// then the built-in defaults.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace corvanel {

// From project(VERSION) in CMakeLists.txt; package.json carries the same.
inline constexpr const char* PRODUCT_VERSION = CORVANEL_VERSION;

struct ProductConfig {
  std::string product_version = PRODUCT_VERSION;
  std::string public_site_url;
  std::string update_manifest_url;
  std::string cloud_api_base;  // empty: the cloud is not configured
  bool ui_only_build = false;
};

// Reads an environment variable; nothing when unset.
using EnvironmentReader = std::function<std::optional<std::string>(const char* name)>;

// The setting `name` of `environment`, trimmed (and without trailing "/"
// when `strip_slashes`); nothing when it is unset or comes to nothing.
std::optional<std::string> environment_setting(const EnvironmentReader& environment,
                                               const char* name, bool strip_slashes = false);

// Settles the values from `environment` and the file at `release_config`.
// Cannot fail: an unreadable or malformed file reads as absent.
ProductConfig load_product_config(const std::filesystem::path& release_config,
                                  const EnvironmentReader& environment);

// The process environment.
std::optional<std::string> process_environment(const char* name);

}  // namespace corvanel
