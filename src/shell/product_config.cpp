/*
 * Settles the configuration by reading the release file once and asking the environment before it,
 * except for ui_only, which only the file can set. A usable environment value wins, then a
 * non-empty one from the file, then the default. The environment arrives as a function, so the
 * settling is not tied to the real process; process_environment() is the reader for that.
 */
#include "shell/product_config.h"

#ifdef _WIN32
#include "core/wide_text.h"
#endif

#include <cstdlib>

#include "core/files.h"
#include "core/json.h"
#include "core/text.h"

namespace corvanel {
namespace {

// A file value in its text form: missing, null, false, 0, "" and empty
// containers read as empty; true reads as "True".
std::string value_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "";
  if (value.is_number_integer()) {
    // Zero turns into nothing, so first_of() goes on to the default; 8080 turns into "8080".
    return value.get<std::int64_t>() == 0 ? "" : std::to_string(value.get<std::int64_t>());
  }
  if (value.is_number_unsigned()) {
    return value.get<std::uint64_t>() == 0 ? "" : std::to_string(value.get<std::uint64_t>());
  }
  if (value.is_number_float()) {
    return value.get<double>() == 0.0 ? "" : format_double(value.get<double>());
  }
  if (value.is_array() || value.is_object()) {
    return value.empty() ? "" : write_json(value);
  }
  return "";
}

// Holds an object in every case: a file that cannot be read or parsed, or whose top level is not
// an object, leaves the empty one in place, and key() then gives "".
class ReleaseFile {
 public:
  explicit ReleaseFile(const std::filesystem::path& path) {
    if (auto text = read_file(path)) {
      if (auto json = parse_json(*text); json && json->is_object()) document_ = std::move(*json);
    }
  }
  std::string key(const char* name) const {
    auto member = document_.find(name);
    if (member == document_.end()) return "";
    // Trimming first exposes the slash: " TRUE/ " becomes "TRUE/" and then "TRUE".
    return strip_trailing_slashes(trim(value_text(*member)));
  }

 private:
  Json document_ = Json::object();
};

std::string first_of(std::optional<std::string> env, const std::string& file,
                     const std::string& fallback) {
  if (env) return *env;
  return file.empty() ? fallback : file;
}

}  // namespace

ProductConfig load_product_config(const std::filesystem::path& release_config,
                                  const EnvironmentReader& environment) {
  ReleaseFile file(release_config);
  ProductConfig config;
  config.public_site_url = first_of(environment_setting(environment, "VEXOR_KLINE_SITE_URL", true),
                                    file.key("public_site_url"), "http://127.0.0.1:3101");
  // Settled after the site address, because the default is built from it. The environment value
  // keeps a trailing slash, while key() has removed it from the file's.
  config.update_manifest_url =
      first_of(environment_setting(environment, "VEXOR_KLINE_UPDATE_MANIFEST", false),
               file.key("update_manifest_url"), config.public_site_url + "/desktop-release.json");
  config.cloud_api_base = first_of(environment_setting(environment, "VEXOR_KLINE_CLOUD_API", true),
                                   file.key("cloud_api_base"), "");
  // A JSON true arrives as "True" and 1 as "1"; lower case lets both match.
  std::string ui_only = to_lower_ascii(file.key("ui_only"));
  config.ui_only_build = ui_only == "1" || ui_only == "yes" || ui_only == "true";
  return config;
}

std::optional<std::string> environment_setting(const EnvironmentReader& environment,
                                               const char* name, bool strip_slashes) {
  std::optional<std::string> raw = environment(name);
  if (!raw) return std::nullopt;
  std::string value = trim(*raw);
  if (strip_slashes) value = strip_trailing_slashes(value);
  if (value.empty()) return std::nullopt;
  return value;
}

std::optional<std::string> process_environment(const char* name) {
#ifdef _WIN32
  // The narrow environment is in the ANSI code page; the wide one is whole.
  const wchar_t* value = ::_wgetenv(to_wide(name).c_str());
  if (!value) return std::nullopt;
  return to_utf8(value);
#else
  const char* value = std::getenv(name);
  // Unset is told apart from set to nothing here; environment_setting() treats both as unset.
  if (!value) return std::nullopt;
  return std::string(value);
#endif
}

}  // namespace corvanel
