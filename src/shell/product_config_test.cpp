/*
 * Runs load_product_config() over a table of environments and file contents and compares the
 * settled values, then checks that the version built into the program matches the ones in the
 * package and packaging files. Each row writes its own file, or none, in a shared temporary folder
 * and has its environment served from a map, so the process environment plays no part. The version
 * test reads the source tree through CORVANEL_SOURCE_DIR and therefore needs it present when the
 * tests run.
 */
#include "shell/product_config.h"
#include "testing/temporary_folder.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "core/files.h"
#include "core/json.h"
#include "testing/temporary_folder.h"

namespace corvanel {
namespace {
namespace fs = std::filesystem;

struct Case {
  const char* name;
  // A name left out of the map counts as unset, unlike one mapped to spaces, which the loader has
  // to discard itself.
  std::map<std::string, std::string> env;
  std::optional<std::string> file;  // nothing: no file at all
  const char* site;
  const char* manifest;
  const char* cloud;
  bool ui_only;
};

// The rows with a byte-order mark and invalid UTF-8 carry settings that would show in ui_only or
// cloud_api_base if the file were accepted.
const Case kCases[] = {
    {"nothing configured",
     {},
     {},
     "http://127.0.0.1:3101",
     "http://127.0.0.1:3101/desktop-release.json",
     "",
     false},
    {"site with slashes",
     {{"VEXOR_KLINE_SITE_URL", " https://a.example/// "}},
     {},
     "https://a.example",
     "https://a.example/desktop-release.json",
     "",
     false},
    {"spaces only count as unset",
     {{"VEXOR_KLINE_SITE_URL", "   "}, {"VEXOR_KLINE_CLOUD_API", " "}},
     R"({"cloud_api_base": "http://c/"})",
     "http://127.0.0.1:3101",
     "http://127.0.0.1:3101/desktop-release.json",
     "http://c",
     false},
    {"manifest keeps its slash from the environment",
     {{"VEXOR_KLINE_UPDATE_MANIFEST", " http://m/x/ "}},
     R"({"update_manifest_url": "http://f/"})",
     "http://127.0.0.1:3101",
     "http://m/x/",
     "",
     false},
    {"manifest loses its slash from the file",
     {},
     R"({"update_manifest_url": "http://f/y//"})",
     "http://127.0.0.1:3101",
     "http://f/y",
     "",
     false},
    {"environment wins over file",
     {{"VEXOR_KLINE_CLOUD_API", "http://env/"}},
     R"({"cloud_api_base": "http://file", "public_site_url": "http://site/"})",
     "http://site",
     "http://site/desktop-release.json",
     "http://env",
     false},
    {"top level array reads as absent",
     {},
     R"(["http://x"])",
     "http://127.0.0.1:3101",
     "http://127.0.0.1:3101/desktop-release.json",
     "",
     false},
    {"byte-order mark reads as absent",
     {},
     "\xEF\xBB\xBF{\"ui_only\": true}",
     "http://127.0.0.1:3101",
     "http://127.0.0.1:3101/desktop-release.json",
     "",
     false},
    {"invalid UTF-8 reads as absent",
     {},
     "{\"ui_only\": \"\xFF\", \"cloud_api_base\": \"x\"}",
     "http://127.0.0.1:3101",
     "http://127.0.0.1:3101/desktop-release.json",
     "",
     false},
    {"ui_only true",
     {},
     R"({"ui_only": true})",
     "http://127.0.0.1:3101",
     "http://127.0.0.1:3101/desktop-release.json",
     "",
     true},
    {"ui_only 1",
     {},
     R"({"ui_only": 1})",
     "http://127.0.0.1:3101",
     "http://127.0.0.1:3101/desktop-release.json",
     "",
     true},
    {"ui_only 'TRUE/ '",
     {},
     R"({"ui_only": " TRUE/ "})",
     "http://127.0.0.1:3101",
     "http://127.0.0.1:3101/desktop-release.json",
     "",
     true},
    {"ui_only 'Yes'",
     {},
     R"({"ui_only": "Yes"})",
     "http://127.0.0.1:3101",
     "http://127.0.0.1:3101/desktop-release.json",
     "",
     true},
    {"ui_only on",
     {},
     R"({"ui_only": "on"})",
     "http://127.0.0.1:3101",
     "http://127.0.0.1:3101/desktop-release.json",
     "",
     false},
    {"ui_only false and 0",
     {},
     R"({"ui_only": false, "cloud_api_base": 0})",
     "http://127.0.0.1:3101",
     "http://127.0.0.1:3101/desktop-release.json",
     "",
     false},
    {"a whole number in decimal",
     {},
     R"({"cloud_api_base": 8080})",
     "http://127.0.0.1:3101",
     "http://127.0.0.1:3101/desktop-release.json",
     "8080",
     false},
};

TEST(ProductConfig, SettlesEveryValueByPrecedence) {
  testing::TempFolder folder;
  const fs::path& dir = folder.path();
  for (const Case& c : kCases) {
    fs::path file = dir / "release_config.json";
    // The rows share one path, so without this a row with no file would read the one of the row
    // before.
    fs::remove(file);
    // Binary mode keeps the bytes as given, and the temporary stream closes at the end of the
    // statement, before the file is loaded.
    if (c.file) std::ofstream(file, std::ios::binary) << *c.file;
    auto env = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    ProductConfig config = load_product_config(file, env);
    EXPECT_EQ(config.public_site_url, c.site) << c.name;
    EXPECT_EQ(config.update_manifest_url, c.manifest) << c.name;
    EXPECT_EQ(config.cloud_api_base, c.cloud) << c.name;
    EXPECT_EQ(config.ui_only_build, c.ui_only) << c.name;
    EXPECT_EQ(config.product_version, PRODUCT_VERSION);
  }
}

// The text between `before` and the next `after` at its first place in the
// project's file `name`; empty when either is missing.
std::string text_between(const char* name, std::string_view before, std::string_view after) {
  // An unreadable file turns into empty text, in which a non-empty `before` is not found, so the
  // caller sees "" and its comparison fails.
  std::string text = read_file(fs::path(CORVANEL_SOURCE_DIR) / name).value_or("");
  size_t start = text.find(before);
  if (start == text.npos) return "";
  // Moves past `before`, so the result holds neither marker: "corvanel (1.2)" between "corvanel ("
  // and ")" gives "1.2".
  start += before.size();
  size_t end = text.find(after, start);
  return end == text.npos ? "" : text.substr(start, end - start);
}

// project(VERSION) is the one version; every file of the project that
// carries one again must say the same.
TEST(ProductVersion, OneVersionForTheBuildThePackageFilesAndThePackagingMetadata) {
  // text_between() answers "" when it finds nothing, so an empty version would match a file
  // without one and the last two checks would pass.
  ASSERT_NE(std::string(PRODUCT_VERSION), "");
  for (const char* name : {"package.json", "package-lock.json"}) {
    SCOPED_TRACE(name);
    std::optional<std::string> text = read_file(fs::path(CORVANEL_SOURCE_DIR) / name);
    // Stops the test here, since the next line dereferences the text.
    ASSERT_TRUE(text);
    std::optional<Json> package = parse_json(*text);
    ASSERT_TRUE(package && package->is_object());
    EXPECT_EQ(member(*package, "version"), Json(PRODUCT_VERSION));
    if (std::string_view(name) == "package-lock.json") {
      // The lock file repeats the version inside its `packages`, and a change that updates just
      // the top one would be caught here.
      EXPECT_EQ(member(member(member(*package, "packages"), ""), "version"), Json(PRODUCT_VERSION));
    }
  }
  // The newest entries of the AppStream releases and the Debian changelog.
  EXPECT_EQ(
      text_between("packaging/linux/ai.vexor.Corvanel.metainfo.xml", "<release version=\"", "\""),
      PRODUCT_VERSION);
  // The first match counts, so this holds as long as the newest entry stands at the top.
  EXPECT_EQ(text_between("packaging/linux/changelog", "corvanel (", ")"), PRODUCT_VERSION);
}

}  // namespace
}  // namespace corvanel
