// The packaged self-tests run by the real program against the sample cloud.
#include <signal.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/files.h"
#include "core/json.h"
#include "testing/subprocess.h"
#include "testing/temporary_folder.h"

namespace corvanel {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Subprocess;
using testing::TempFolder;

// Each test gets its own data folder and its own cloud process, so a test may stop the cloud
// without touching the next one. Runs inside one test share the folder.
class SelfTests : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::path binary = testing::build_dir() / "bin" / "corvanel-sample-cloud";
    ASSERT_TRUE(fs::exists(binary)) << binary;
    // Port 0 lets the system pick a free port, so the address is known only once the cloud has
    // printed it; every run needs that line first.
    cloud_ = std::make_unique<Subprocess>(binary, std::vector<std::string>{"--port", "0"});
    auto line = cloud_->read_line(20s);
    ASSERT_TRUE(line) << cloud_->stderr_text();
    cloud_url_ = *line;
  }

  // Runs the program with `args` against the cloud; the exit status.
  std::optional<int> run(const std::vector<std::string>& args,
                         std::map<std::string, std::string> env = {}) {
    // Set after the caller's entries, so these three win over the same names in `env`.
    env["LOCALAPPDATA"] = data_.path().string();
    env["VEXOR_KLINE_CLOUD_API"] = cloud_url_;
    env["DISPLAY"] = "";
    Subprocess program(testing::program_path(), args, env);
    // Empty when the program has not ended within the limit, which compares unequal to any
    // expected exit status.
    auto status = program.wait(120s);
    stderr_ = program.stderr_text();
    return status;
  }

  // A missing or unparsable file gives JSON null.
  Json result(const fs::path& path) {
    auto text = read_file(path);
    if (!text) return nullptr;
    return parse_json(*text).value_or(Json(nullptr));
  }

  std::string log() { return read_file(data_.path() / "VexorKline" / "startup.log").value_or(""); }

  TempFolder data_;
  std::unique_ptr<Subprocess> cloud_;
  std::string cloud_url_;
  // Kept from the latest run, since the process object ends with run().
  std::string stderr_;
};

TEST_F(SelfTests, SmokeTestPassesAgainstTheCloudAndFailsWithoutIt) {
  fs::path path = data_.path() / "out" / "smoke.json";
  // Nothing here creates the "out" folder, so the program has to. The blank code must count as
  // unset: the result below still names 600519.
  ASSERT_EQ(run({"--smoke-test", path.string()}, {{"VEXOR_KLINE_SMOKE_CODE", "  "}}), 0)
      << stderr_ << log();
  Json passed = result(path);
  // Must come before the lookups: indexing a null value with a key would quietly turn it into an
  // object.
  ASSERT_TRUE(passed.is_object());
  EXPECT_EQ(passed["ok"], true);
  std::vector<std::string> names;
  for (const auto& [name, check] : passed["checks"].items()) {
    names.push_back(name);
    EXPECT_EQ(check["ok"], true) << name;
  }
  // Compares order as well as names, so the checks must be written in this sequence.
  EXPECT_EQ(names, (std::vector<std::string>{"kline", "chart_library", "dashboard_fallback",
                                             "cloud_status", "real_kline"}));
  EXPECT_EQ(passed["checks"]["real_kline"]["code"], "600519");
  EXPECT_GT(passed["checks"]["real_kline"]["bars"].get<int>(), 0);
  // The file is indented by two spaces and has no final line break.
  std::string text = *read_file(path);
  EXPECT_EQ(text.substr(0, 10), "{\n  \"ok\": ");
  EXPECT_NE(text.back(), '\n');

  // Waiting for the exit ensures that the next run finds nobody at the old address. It reuses the
  // result path, so the first run's passing file must be replaced.
  cloud_->signal(SIGTERM);
  cloud_->wait(10s);
  EXPECT_EQ(run({"--smoke-test", path.string()}), 1);
  Json failed = result(path);
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["checks"]["cloud_status"]["ok"], false);
  EXPECT_NE(log().find("安装包覆盖自检失败，结果见：" + path.string()), std::string::npos);
  EXPECT_EQ(stderr_, "") << "no message box in self-test mode";
}

TEST_F(SelfTests, StabilityTestSummarisesEveryTarget) {
  fs::path path = data_.path() / "stability.json";
  ASSERT_EQ(run({"--stability-test", path.string(), "5"}), 0) << stderr_ << log();
  Json passed = result(path);
  EXPECT_EQ(passed["ok"], true);
  EXPECT_EQ(passed["cycles"], 5);
  EXPECT_EQ(passed["cloud_sample_interval"], 1);
  EXPECT_EQ(passed["requests"], 20);  // 4 targets, the cloud sampled every cycle
  for (const char* target : {"chart_page", "chart_library", "dashboard_fallback", "cloud_status"}) {
    const Json& summary = passed["summary"][target];
    EXPECT_EQ(summary["requests"], 5) << target;
    EXPECT_TRUE(summary["max_seconds"].is_number_float());
    EXPECT_LE(summary["average_seconds"].get<double>(), summary["max_seconds"].get<double>());
  }
  EXPECT_TRUE(passed["failures"].empty());

  cloud_->signal(SIGTERM);
  cloud_->wait(10s);
  // With 25 cycles the cloud is sampled every third one: 1 + 24 / 3 = 9 requests to it.
  ASSERT_EQ(run({"--stability-test", path.string(), "25"}), 1);
  Json failed = result(path);
  EXPECT_EQ(failed["cycles"], 25);
  EXPECT_EQ(failed["cloud_sample_interval"], 3);
  // Nine in total also means that the three other targets never failed without the cloud.
  // Asserted, because the first element is read next.
  ASSERT_EQ(failed["failures"].size(), 9u);  // cycles 1, 4, ..., 25
  const Json& first = failed["failures"][0];
  EXPECT_EQ(first["cycle"], 1);
  EXPECT_EQ(first["target"], "cloud_status");
  // An HTTP status although the cloud is gone: the program's own server still answers.
  EXPECT_EQ(first["status"], 503);
  EXPECT_NE(log().find("安装包循环稳定性测试失败，结果见：" + path.string()), std::string::npos);
}

}  // namespace
}  // namespace corvanel
