// Bar files: a folder with one file of daily bars per security.
//
//   {EXCHANGE}_{CODE}.json  an array of bar objects, or
//                           {"security": {...entry...}, "bars": [...]}
//   {EXCHANGE}_{CODE}.csv   a header row naming date, open, high, low, close
//                           (volume, amount and other columns are ignored),
//                           then one bar per line; no quoting
//   securities.json         optional: an array of security entries that gives
//                           the metadata (name, industry, ...) by security_id
//
// The separator in the name may also be "-" or ":" (XSHG-600519.csv); the
// exchange is read in any letter case. A JSON file's security.security_id,
// when given, wins over its name.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/json.h"

namespace corvanel {

// The .json and .csv files of `folder` but securities.json, ordered by name.
// Throws IoError when the folder cannot be listed.
std::vector<std::filesystem::path> list_bar_files(const std::filesystem::path& folder);

// security_id -> entry from the folder's securities.json; empty without one.
// Throws ValidationError when the file is there but damaged.
Json read_security_metadata(const std::filesystem::path& folder);

struct SecuritySeries {
  Json entry;  // at least security_id; name, industry_code, industry_name, ...
  Json rows;   // bar objects as prepare_daily_bars reads them
};

// One bar file with its metadata. Throws ValidationError with the reason
// when the file cannot be read, is damaged or names no valid security id.
SecuritySeries read_bar_file(const std::filesystem::path& file, const Json& metadata);

}  // namespace corvanel
