// The diagnostic bundle: a ZIP in the data folder's "diagnostics" folder with
// a description of the installation and the masked tail of the startup log.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace corvanel {

inline constexpr std::size_t MAX_LOG_BYTES = 204800;

// Writes "Corvanel_诊断包_{stamp}.zip" and returns its path. Throws IoError
// (or std::filesystem::filesystem_error) when the folder cannot be created
// or the archive cannot be written.
std::filesystem::path export_diagnostic_bundle(const std::filesystem::path& data_dir,
                                               const std::string& product,
                                               const std::string& version,
                                               const std::string& cloud_api_base);

}  // namespace corvanel
