// The Debian package, unpacked into a temporary folder as dpkg lays it out,
// and its program run from there: the packaged program takes its web folder,
// its release configuration and its window module from its own folder.
#include <signal.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "core/files.h"
#include "core/json.h"
#include "server/kline_server.h"
#include "testing/subprocess.h"
#include "testing/temporary_folder.h"
#include "testing/virtual_display.h"

namespace corvanel {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Subprocess;
using testing::TempFolder;

constexpr const char* kAppId = "ai.vexor.Corvanel";

// Width and height from a PNG file's header; {0, 0} when it is not a PNG.
std::pair<int, int> png_size(const fs::path& path) {
  std::string head = read_file(path).value_or("").substr(0, 24);
  if (head.size() < 24 || head.compare(1, 3, "PNG") != 0) return {0, 0};
  auto number = [&](size_t at) {
    int n = 0;
    for (size_t i = at; i < at + 4; ++i) n = n * 256 + static_cast<unsigned char>(head[i]);
    return n;
  };
  return {number(16), number(20)};
}

// The value of `key` in a desktop entry's main group.
std::string desktop_entry_value(const std::string& entry, const std::string& key) {
  std::istringstream lines(entry);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  return "";
}

class DebPackage : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(CORVANEL_DEB_FILE)) << CORVANEL_DEB_FILE;
    Subprocess unpack("/usr/bin/dpkg-deb", {"-x", CORVANEL_DEB_FILE, root_.path().string()});
    ASSERT_EQ(unpack.wait(60s), 0) << unpack.stderr_text();
  }

  fs::path usr() const { return root_.path() / "usr"; }
  fs::path program_folder() const { return usr() / "lib" / "corvanel"; }
  fs::path resources() const { return program_folder() / "resources"; }

  // Starts the sample cloud and names it in the unpacked release
  // configuration, the only place the program can learn it from.
  void configure_cloud_in_package() {
    cloud_ = std::make_unique<Subprocess>(testing::build_dir() / "bin" / "corvanel-sample-cloud",
                                          std::vector<std::string>{"--port", "0"});
    auto url = cloud_->read_line(20s);
    ASSERT_TRUE(url) << cloud_->stderr_text();
    Json config = parse_json(read_file(resources() / "release_config.json").value_or("")).value();
    config["cloud_api_base"] = *url;
    testing::write_text_file(resources() / "release_config.json", write_json(config));
  }

  // The unpacked program started through its link in /usr/bin, with no
  // cloud in its environment.
  std::unique_ptr<Subprocess> start_program(const std::vector<std::string>& args,
                                            const std::string& display = "") {
    return std::make_unique<Subprocess>(
        usr() / "bin" / "corvanel", args,
        std::map<std::string, std::string>{
            {"LOCALAPPDATA", data_.path().string()},
            {"VEXOR_KLINE_CLOUD_API", ""},
            {"VEXOR_TREND_REFERENCE", ""},
            {"VEXOR_KLINE_UPDATE_MANIFEST", "http://127.0.0.1:9/none.json"},
            {"DISPLAY", display},
            {"WAYLAND_DISPLAY", ""}});
  }

  // Runs the smoke test; its exit status and result file.
  std::pair<std::optional<int>, Json> smoke_test() {
    fs::path result = data_.path() / "smoke.json";
    auto program = start_program({"--smoke-test", result.string()});
    auto status = program->wait(120s);
    EXPECT_TRUE(status) << "the smoke test did not end";
    return {status, parse_json(read_file(result).value_or("")).value_or(Json(nullptr))};
  }

  std::string startup_log() const {
    return read_file(data_.path() / "VexorKline" / "startup.log").value_or("");
  }

  TempFolder root_;
  TempFolder data_;
  std::unique_ptr<Subprocess> cloud_;
};

TEST_F(DebPackage, LaysOutTheProgramFolderAndTheDesktopFiles) {
  std::error_code error;
  EXPECT_EQ(fs::read_symlink(usr() / "bin" / "corvanel", error), "../lib/corvanel/corvanel");

  std::vector<fs::path> files = {
      program_folder() / "corvanel",
      program_folder() / "libcorvanel-window.so",
      program_folder() / "libcorvanel-secret-service.so",
      resources() / "release_config.json",
      usr() / "share/applications" / (std::string(kAppId) + ".desktop"),
      usr() / "share/metainfo" / (std::string(kAppId) + ".metainfo.xml"),
      usr() / "share/icons/hicolor/scalable/apps" / (std::string(kAppId) + ".svg"),
      usr() / "share/doc/corvanel/copyright",
      usr() / "share/doc/corvanel/changelog.gz",
      usr() / "share/man/man1/corvanel.1.gz",
  };
  for (const fs::path& file : files) EXPECT_TRUE(fs::is_regular_file(file)) << file;

  // File names are UTF-8 bytes on Linux.
  std::set<std::string> web_files;
  for (const auto& entry : fs::directory_iterator(resources() / "kline_web")) {
    web_files.insert(entry.path().filename().string());
  }
  EXPECT_EQ(web_files,
            (std::set<std::string>{kChartPageFile, kChartLibraryFile, kDeepSeekGuideFile}));

  for (int size : {16, 24, 32, 48, 64, 128, 256}) {
    std::string folder = std::to_string(size) + "x" + std::to_string(size);
    fs::path png = usr() / "share/icons/hicolor" / folder / "apps" / (std::string(kAppId) + ".png");
    EXPECT_EQ(png_size(png), std::make_pair(size, size)) << png;
  }

  // The desktop entry starts the program on the search path by its icon's name.
  std::string entry =
      read_file(usr() / "share/applications" / (std::string(kAppId) + ".desktop")).value_or("");
  EXPECT_TRUE(fs::exists(usr() / "bin" / desktop_entry_value(entry, "Exec")));
  EXPECT_EQ(desktop_entry_value(entry, "Icon"), kAppId);

  // The trend reference of the development tree is made from invented sample
  // data and must not pass for real data.
  for (const auto& entry : fs::recursive_directory_iterator(root_.path())) {
    EXPECT_NE(entry.path().filename(), "trend-reference.json") << entry.path();
    EXPECT_NE(entry.path().filename(), "trend_data") << entry.path();
  }
}

TEST_F(DebPackage, SmokeTestPassesWithThePackagedConfiguration) {
  configure_cloud_in_package();
  auto [status, result] = smoke_test();
  ASSERT_EQ(status, 0) << startup_log();
  EXPECT_EQ(result["ok"], true);
  for (const char* check :
       {"kline", "chart_library", "dashboard_fallback", "cloud_status", "real_kline"}) {
    EXPECT_EQ(result["checks"][check]["ok"], true) << check << ": " << result.dump();
  }
  EXPECT_GT(result["checks"]["real_kline"]["bars"].get<int>(), 0);
}

TEST_F(DebPackage, ServesTheWebFolderOfThePackage) {
  configure_cloud_in_package();
  fs::remove(resources() / "kline_web" / kChartLibraryFile);
  auto [status, result] = smoke_test();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(result["checks"]["chart_library"]["status"], 404) << result.dump();
  EXPECT_EQ(result["checks"]["kline"]["ok"], true);
  EXPECT_EQ(result["checks"]["real_kline"]["ok"], true);
}

TEST_F(DebPackage, OpensTheWindowWithThePackagedModule) {
  if (!testing::VirtualDisplay::installed()) GTEST_SKIP() << "Xvfb is not installed";
  testing::VirtualDisplay display;
  auto program = start_program({}, display.name());
  ASSERT_TRUE(testing::wait_until(
      [&] { return startup_log().find("桌面窗口已创建") != std::string::npos; }, 30s))
      << startup_log() << program->stderr_text();
  // The toolkit module in the process is the package's, not the build's.
  std::string maps = read_file("/proc/" + std::to_string(program->pid()) + "/maps").value_or("");
  EXPECT_NE(maps.find((program_folder() / "libcorvanel-window.so").string()), std::string::npos)
      << maps;
  program->signal(SIGTERM);
  EXPECT_EQ(program->wait(20s), 0) << program->stderr_text();
}

}  // namespace
}  // namespace corvanel
