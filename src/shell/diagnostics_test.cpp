/*
 * Checks the export from outside, by running it in a temporary folder and reading the ZIP back,
 * and checks the masking and address functions with tables of input and expected output. read_zip
 * has one version for each platform branch, and both return entries with a name, content and
 * compression method, so the test bodies are shared. The last tests block the output path and look
 * at the exception and at what remains on disk.
 */
#include "shell/diagnostics.h"

#ifndef _WIN32
#include <zip.h>
#endif

#include <chrono>
#include <fstream>
#include <regex>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/files.h"
#include "core/json.h"
#include "core/local_time.h"
#include "testing/temporary_folder.h"
#include "testing/zip_reader.h"

namespace corvanel {
namespace {
namespace fs = std::filesystem;
using diagnostics_internal::mask_access_tokens;
using diagnostics_internal::safe_endpoint;
using diagnostics_internal::tail_text;

#ifdef _WIN32
// libzip is not built for Windows: there the archives are read back by the
// tests' own reader on zlib.
using Entry = testing::ZipRecord;
// Supplies the name that zip.h defines on the other platforms; 8 is the ZIP format's number for
// Deflate.
constexpr std::uint16_t ZIP_CM_DEFLATE = 8;

std::vector<Entry> read_zip(const fs::path& path) {
  return testing::read_zip_records(path);
}
#else
// The tests use these field names on both platforms, so they must stay the same as those of
// testing::ZipRecord.
struct Entry {
  std::string name;
  std::string content;
  zip_uint16_t method;
};

// ZIP_CHECKCONS makes opening fail on an archive whose headers disagree. That is reported with
// ADD_FAILURE, because the fatal assertions cannot be used in a function that returns a value; the
// caller's check of the entry count then stops the test.
std::vector<Entry> read_zip(const fs::path& path) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (!archive) {
    ADD_FAILURE() << "not a ZIP archive: " << path << " (libzip error " << error << ")";
    return {};
  }
  std::vector<Entry> entries;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t stat;
    zip_stat_index(archive, i, 0, &stat);
    // stat.size is the uncompressed size, so one read can fill the whole buffer.
    std::string content(stat.size, '\0');
    zip_file_t* file = zip_fopen_index(archive, i, 0);
    zip_fread(file, content.data(), content.size());
    zip_fclose(file);
    // stat.name belongs to the open archive; the entry takes its own copy before zip_close.
    entries.push_back({stat.name, content, stat.comp_method});
  }
  zip_close(archive);
  return entries;
}
#endif

// Binary mode keeps "\n" as one byte on Windows, which the tail test's byte counts rely on. The
// temporary stream closes at the end of the statement, so the data is written before the export
// reads it.
void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// GoogleTest constructs this fixture anew for each test, so each one has its own TempFolder
// object.
class DiagnosticsTest : public ::testing::Test {
 protected:
  void SetUp() override { data_dir_ = folder_.path(); }

  testing::TempFolder folder_;

  fs::path data_dir_;
};

TEST_F(DiagnosticsTest, BundleHoldsSystemDescriptionThenMaskedLogTail) {
  write_bytes(data_dir_ / "startup.log", "\n[2025-03-03 15:04:05] 请求头 Bearer abc.def 已发送\n");
  // The address carries user information, a path and a query so that the cloud_api check below can
  // show all three dropped.
  fs::path bundle = export_diagnostic_bundle(data_dir_, "Corvanel", "0.1.29",
                                             "https://user:pw@api.example.com:8443/v1?x=1");

  EXPECT_EQ(bundle.parent_path(), data_dir_ / "diagnostics");
  EXPECT_TRUE(std::regex_match(bundle.filename().string(),
                               std::regex("Corvanel_诊断包_\\d{8}_\\d{6}\\.zip")))
      << bundle;
  std::vector<Entry> entries = read_zip(bundle);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "system.json");
  EXPECT_EQ(entries[1].name, "startup.log");
  EXPECT_EQ(entries[0].method, ZIP_CM_DEFLATE);
  EXPECT_EQ(entries[1].method, ZIP_CM_DEFLATE);

  std::optional<Json> system = parse_json(entries[0].content);
  ASSERT_TRUE(system && system->is_object()) << entries[0].content;
  // Writing the parsed object again must give the same text, which pins down the indented style.
  EXPECT_EQ(entries[0].content, write_json(*system, JsonStyle::kIndented));
  std::vector<std::string> keys;
  for (const auto& [key, value] : system->items()) {
    keys.push_back(key);
    EXPECT_TRUE(value.is_string()) << key;
  }
  // Comparing vectors checks the order of the keys as well as their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"product", "version", "generated_at", "platform",
                                            "cxx_runtime", "cloud_api", "privacy"}));
  EXPECT_EQ((*system)["product"], "Corvanel");
  EXPECT_EQ((*system)["version"], "0.1.29");
  EXPECT_EQ((*system)["cloud_api"], "https://api.example.com:8443");
  EXPECT_TRUE(std::regex_match((*system)["generated_at"].get<std::string>(),
                               std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d")));
  // Only the shape is checked, since the numbers depend on the compiler.
  EXPECT_TRUE(std::regex_match((*system)["cxx_runtime"].get<std::string>(),
                               std::regex("\\d+\\.\\d+\\.\\d+")));
  EXPECT_NE((*system)["privacy"].get<std::string>().find("凭据"), std::string::npos);

  // The masked value ends at the space, so the words after it survive.
  EXPECT_EQ(entries[1].content, "\n[2025-03-03 15:04:05] 请求头 Bearer *** 已发送\n");
}

// Neither a missing log nor an empty address stops the export: both entries are present and hold a
// note instead.
TEST_F(DiagnosticsTest, MissingLogAndEmptyCloudBaseGiveNotes) {
  std::vector<Entry> entries = read_zip(export_diagnostic_bundle(data_dir_, "Corvanel", "1", ""));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(parse_json(entries[0].content).value()["cloud_api"], "未配置");
  EXPECT_EQ(entries[1].content, "（尚未生成启动日志）\n");
}

TEST_F(DiagnosticsTest, TailKeepsLastBytesAndReplacesACutCharacter) {
  // "中" is three bytes; the tail starts right after its first one.
  std::string suffix = "末尾 access_token=secret 结束\n";
  // The file has 300000 + 3 + 204798 = 504801 bytes, so the tail starts at offset 300001, one byte
  // into "中". Its other two bytes and `kept` fill the limit exactly.
  std::string kept = std::string(MAX_LOG_BYTES - 2 - suffix.size(), 'k') + suffix;
  write_bytes(data_dir_ / "startup.log", std::string(300000, 'x') + "中" + kept);

  // The run of 'k' is sized by the unmasked suffix, because the tail is cut before masking
  // shortens it.
  std::string masked =
      std::string(MAX_LOG_BYTES - 2 - suffix.size(), 'k') + "末尾 access_token=*** 结束\n";
  // Each of the two stray bytes becomes a replacement character of its own.
  EXPECT_EQ(tail_text(data_dir_), "\uFFFD\uFFFD" + masked);
}

// No token is passed, so these rows exercise only the search for announcing words. The rows from
// "quoted" on must come back unchanged: the value is empty, or the spelling is not a masking
// point.
TEST(MaskAccessTokens, Table) {
  struct Case {
    const char* text;
    const char* masked;
  };
  const Case cases[] = {
      {"Authorization: Bearer abc.def", "Authorization: Bearer ***"},
      {"bearer\n\tTOKEN rest", "bearer\n\t*** rest"},
      {"GET /x?access_token=abc&foo=bar next", "GET /x?access_token=*** next"},
      {"ACCESS-TOKEN:  xyz", "ACCESS-TOKEN:  ***"},
      {"AccessToken=1,2", "AccessToken=***,2"},
      {"\"x_access_token=abc\" tail", "\"x_access_token=***\" tail"},
      {"mybearer  t", "mybearer  ***"},
      {"Bearer Bearer x", "Bearer *** x"},
      {"Bearer\u3000令牌 后", "Bearer\u3000*** 后"},
      {"Bearer \"quoted\"", "Bearer \"quoted\""},
      {"access_token=,", "access_token=,"},
      {"trailing Bearer ", "trailing Bearer "},
      {"Bearer", "Bearer"},
      {"Bearertoken access_token x", "Bearertoken access_token x"},
      {"access__token=x access token=y", "access__token=x access token=y"},
  };
  for (const Case& c : cases) EXPECT_EQ(mask_access_tokens(c.text), c.masked) << c.text;
}

// The configured token is masked wherever it stands, not only behind the
// words that announce a token.
TEST(MaskAccessTokens, TheConfiguredTokenWhereverItAppears) {
  // The rows cover a token without an announcing word, two in direct succession, one already
  // masked when the second pass reaches it, and near misses, since this comparison is case
  // sensitive.
  const std::string token = "tok-9f3e";
  struct Case {
    const char* text;
    const char* masked;
  };
  const Case cases[] = {
      {"错误：云端拒绝 tok-9f3e，请检查", "错误：云端拒绝 ***，请检查"},
      {"url=https://c.example/?key=tok-9f3e&x=1", "url=https://c.example/?key=***&x=1"},
      {"{\"token\":\"tok-9f3e\"}", "{\"token\":\"***\"}"},
      {"tok-9f3etok-9f3e", "******"},
      {"Bearer tok-9f3e and access_token=tok-9f3e", "Bearer *** and access_token=***"},
      {"tok-9f3 TOK-9F3E", "tok-9f3 TOK-9F3E"},  // only the token itself
  };
  for (const Case& c : cases) EXPECT_EQ(mask_access_tokens(c.text, token), c.masked) << c.text;
  EXPECT_EQ(mask_access_tokens("tok-9f3e", ""), "tok-9f3e");  // no token configured
}

TEST_F(DiagnosticsTest, BundleMasksTheConfiguredToken) {
  // No announcing word stands before the token, so the mask appears only if the export hands its
  // last argument on to the log masking.
  write_bytes(data_dir_ / "startup.log", "\n[2025-03-03 15:04:05] 失败：tok-9f3e 无效\n");
  fs::path bundle = export_diagnostic_bundle(data_dir_, "Corvanel", "0.1.29", "", "tok-9f3e");
  std::vector<Entry> entries = read_zip(bundle);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].content, "\n[2025-03-03 15:04:05] 失败：*** 无效\n");
}

// The rejected rows fail at different steps: no colon, no "//" behind the scheme, and nothing
// between "//" and the path. The accepted ones show the scheme lowered while the host keeps its
// case.
TEST(SafeEndpoint, Table) {
  struct Case {
    const char* url;
    const char* endpoint;
  };
  const Case cases[] = {
      {"", "未配置"},
      {"api.example.com/v1", "未配置"},
      {"localhost:8000", "未配置"},
      {"http:///only/path", "未配置"},
      {"HTTPS://User:Pw@Api.Example.com:8443/v1/x?q=1#f", "https://Api.Example.com:8443"},
      {"http://h?token=1", "http://h"},
      {"http://h#frag", "http://h"},
      {"  https://a.example/  ", "https://a.example"},
  };
  for (const Case& c : cases) EXPECT_EQ(safe_endpoint(c.url), c.endpoint) << c.url;
}

TEST_F(DiagnosticsTest, FailsWhenTheFolderCannotBeCreated) {
  // A regular file occupies the folder's name, so the export fails before it builds an archive.
  write_bytes(data_dir_ / "diagnostics", "a file, not a folder");
  EXPECT_THROW(export_diagnostic_bundle(data_dir_, "Corvanel", "1", ""),
               std::filesystem::filesystem_error);
}

TEST_F(DiagnosticsTest, FailsWhenTheArchiveCannotBePutInPlaceAndLeavesNothingBehind) {
  // Folders in the way of every name the export can take in the next seconds.
  fs::path folder = data_dir_ / "diagnostics";
  auto now = std::chrono::system_clock::now();
  // The name changes with the clock, so five consecutive seconds are blocked in case time moves on
  // before the export takes its stamp.
  for (int second = 0; second < 5; ++second) {
    fs::path blocker =
        folder /
        utf8_path("Corvanel_诊断包_" + file_timestamp(now + std::chrono::seconds(second)) + ".zip");
    fs::create_directories(blocker);
    // With a file inside, the blocking folder cannot be cleared away by a plain remove.
    write_bytes(blocker / "keep", "x");
  }
  // A try block is used because the kind of error is checked too, not just its type; a
  // filesystem_error would escape and fail the test.
  try {
    export_diagnostic_bundle(data_dir_, "Corvanel", "1", "");
    ADD_FAILURE() << "export succeeded";
  } catch (const IoError& error) {
    EXPECT_EQ(error_kind(error), "目标是文件夹") << error.what();
  }
  for (const auto& item : fs::directory_iterator(folder)) {
    // The blockers are folders, so a regular file here would be a temporary archive that was not
    // removed.
    EXPECT_TRUE(item.is_directory()) << "left behind: " << item.path();
  }
}

}  // namespace
}  // namespace corvanel
