// The diagnostic bundle: a ZIP in the data folder's "diagnostics" folder with
// a description of the installation and the masked tail of the startup log.
#pragma once

#include <cstddef>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvanel {

inline constexpr std::size_t MAX_LOG_BYTES = 204800;

// Writes "Corvanel_诊断包_{stamp}.zip" and returns its path; the configured
// `access_token`, when there is one, is masked wherever it appears in the
// log. Throws IoError (or std::filesystem::filesystem_error) when the folder
// cannot be created or the archive cannot be written.
std::filesystem::path export_diagnostic_bundle(const std::filesystem::path& data_dir,
                                               const std::string& product,
                                               const std::string& version,
                                               const std::string& cloud_api_base,
                                               const std::string& access_token = "");

namespace diagnostics_internal {

// "scheme://host:port" of `url` without path, query, fragment or user
// information; "未配置" when it has no scheme or no network location.
std::string safe_endpoint(std::string_view url);

// Replaces every occurrence of `access_token` (when not empty) with "***",
// then the value after "Bearer " or "access_token=" (and its spellings),
// up to the next whitespace, double quote or comma.
std::string mask_access_tokens(std::string_view text, std::string_view access_token = {});

// The last MAX_LOG_BYTES of "startup.log" in `data_dir`, decoded and masked,
// or a note when it is missing or unreadable.
std::string tail_text(const std::filesystem::path& data_dir, std::string_view access_token = {});

}  // namespace diagnostics_internal
}  // namespace corvanel
