/*
 * Reads a folder of JSON or CSV files into unchecked bar rows plus one metadata entry per
 * security. The metadata is loaded once and handed to each read_bar_file call. The id comes from
 * the file name, or from inside a JSON file if given there, and has to pass
 * is_reference_security_id before metadata is looked up under it. Ids and metadata keys are
 * upper-cased alike, which is what lets the lookup match.
 */
#include "bar_files.h"

#include <algorithm>
#include <cctype>
#include <system_error>

#include "core/errors.h"
#include "core/files.h"
#include "core/text.h"
#include "trend_reference_builder.h"

namespace corvanel {
namespace {

namespace fs = std::filesystem;

constexpr const char* kMetadataFile = "securities.json";
// The entry keys a reference reads or shows; anything else in a file stays out.
constexpr const char* kEntryKeys[] = {"name", "industry_code", "industry_name", "special_type",
                                      "security_type"};

std::string upper(std::string text) {
  // toupper is undefined for negative values, which the bytes of non-ASCII text are where char is
  // signed.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string id_from_name(const fs::path& file) {
  std::string stem = file.stem().string();
  // Four exchange letters, a separator and six digits make 11 characters: xshg-600519 becomes
  // XSHG:600519. Other stems are only upper-cased, to be rejected later or replaced by a JSON
  // file's own id.
  if (stem.size() == 11 && (stem[4] == '_' || stem[4] == '-' || stem[4] == ':')) {
    stem[4] = ':';
  }
  return upper(stem);
}

Json make_entry(const std::string& security_id, const Json& given, const Json& metadata) {
  Json entry = {{"security_id", security_id},
                {"name", security_id},
                {"industry_code", nullptr},
                {"industry_name", nullptr}};
  // Later sources overwrite earlier ones, so what the bar file gives wins over securities.json. A
  // key that is present with null counts as given and replaces the default.
  for (const Json* source : {&metadata, &given}) {
    if (!source->is_object()) continue;
    for (const char* key : kEntryKeys) {
      if (auto found = source->find(key); found != source->end()) entry[key] = *found;
    }
  }
  return entry;
}

std::vector<std::string> split(std::string_view line, char separator) {
  std::vector<std::string> cells;
  size_t start = 0;
  for (;;) {
    size_t end = line.find(separator, start);
    // For the last cell end is npos; end - start is then still a huge count, which substr cuts to
    // the end of the line.
    cells.push_back(trim(line.substr(start, end - start)));
    if (end == std::string_view::npos) return cells;
    start = end + 1;
  }
}

Json csv_rows(std::string_view text) {
  Json rows = Json::array();
  std::vector<std::string> header;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end - start);
    start = end == std::string_view::npos ? text.size() : end + 1;
    if (trim(line).empty()) continue;
    std::vector<std::string> cells = split(line, ',');
    // The first line that is not blank is the header. Its cells are lower-cased, so Date and date
    // name the same column.
    if (header.empty()) {
      for (std::string& cell : cells) header.push_back(to_lower_ascii(cell));
      for (const char* column : {"date", "open", "high", "low", "close"}) {
        if (std::find(header.begin(), header.end(), column) == header.end()) {
          throw ValidationError(std::string("CSV表头缺少") + column + "列");
        }
      }
      continue;
    }
    Json row = Json::object();
    // Cells stay text. Surplus cells are dropped, and a short line yields a row without the last
    // keys.
    for (size_t i = 0; i < cells.size() && i < header.size(); ++i) row[header[i]] = cells[i];
    rows.push_back(std::move(row));
  }
  if (header.empty()) throw ValidationError("CSV文件为空");
  return rows;
}

SecuritySeries json_series(std::string_view text, std::string security_id, const Json& metadata) {
  std::optional<Json> document = parse_json(text);
  if (!document) throw ValidationError("不是有效的JSON");
  Json given = Json::object();
  Json rows;
  if (document->is_array()) {
    rows = std::move(*document);
  } else if (document->is_object() && document->contains("bars")) {
    if (auto security = document->find("security"); security != document->end()) {
      if (!security->is_object()) throw ValidationError("security必须是对象");
      given = *security;
      if (auto id = given.find("security_id"); id != given.end() && id->is_string()) {
        security_id = upper(trim(id->get<std::string>()));
      }
    }
    rows = std::move((*document)["bars"]);
  } else {
    throw ValidationError("JSON应为K线数组或含bars的对象");
  }
  if (!rows.is_array()) throw ValidationError("bars必须是数组");
  // Tested this late because the id inside the file may have replaced one from an unusable file
  // name.
  if (!is_reference_security_id(security_id)) {
    throw ValidationError("证券代码无效：" + security_id);
  }
  // Without metadata the given entry serves as both sources, which changes nothing in make_entry.
  const Json* known = metadata.contains(security_id) ? &metadata[security_id] : &given;
  return {make_entry(security_id, given, *known), std::move(rows)};
}

}  // namespace

std::vector<fs::path> list_bar_files(const fs::path& folder) {
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error) throw IoError(error.value(), error.message() + ": '" + folder.string() + "'");
  std::vector<fs::path> files;
  for (const fs::directory_entry& entry : entries) {
    std::string extension = to_lower_ascii(entry.path().extension().string());
    if ((extension == ".json" || extension == ".csv") && entry.path().filename() != kMetadataFile) {
      files.push_back(entry.path());
    }
  }
  // Directory order is unspecified. Sorting fixes which of two files for one security comes first:
  // XSHG_600519.csv before XSHG_600519.json.
  std::sort(files.begin(), files.end());
  return files;
}

Json read_security_metadata(const fs::path& folder) {
  Json by_id = Json::object();
  fs::path file = folder / kMetadataFile;
  if (!fs::exists(file)) return by_id;
  std::optional<std::string> text = read_file(file);
  std::optional<Json> entries = text ? parse_json(*text) : std::nullopt;
  if (!entries || !entries->is_array()) {
    throw ValidationError(std::string(kMetadataFile) + "应为证券条目数组");
  }
  for (const Json& entry : *entries) {
    if (!entry.is_object() || !entry.contains("security_id") || !entry["security_id"].is_string()) {
      throw ValidationError(std::string(kMetadataFile) + "的条目缺少security_id");
    }
    // A repeated id replaces the earlier entry.
    by_id[upper(trim(entry["security_id"].get<std::string>()))] = entry;
  }
  return by_id;
}

SecuritySeries read_bar_file(const fs::path& file, const Json& metadata) {
  std::optional<std::string> text = read_file(file);
  if (!text) throw ValidationError("无法读取文件");
  std::string security_id = id_from_name(file);
  if (to_lower_ascii(file.extension().string()) == ".json") {
    return json_series(*text, std::move(security_id), metadata);
  }
  if (!is_valid_utf8(*text)) throw ValidationError("不是UTF-8文本");
  // A CSV file has no field for an id, so its name must supply a valid one.
  if (!is_reference_security_id(security_id)) {
    throw ValidationError("文件名不是证券代码：" + file.filename().string());
  }
  Json rows = csv_rows(*text);
  const Json none = Json::object();
  const Json& known = metadata.contains(security_id) ? metadata[security_id] : none;
  return {make_entry(security_id, none, known), std::move(rows)};
}

}  // namespace corvanel
