/*
 * Checks three start-up helpers without starting the program: how arguments choose a launch mode,
 * where the data folder lies, and when inspect shortcuts are on. Tables of cases cover the first
 * and the last. The two helpers that read environment variables get a lambda in place of the
 * process environment, so a case sets its own values. The data-folder test works inside a
 * temporary folder, apart from the Windows branch.
 */
#include "shell/desktop_launcher.h"

#include <stdlib.h>

#include <map>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/files.h"
#include "testing/temporary_folder.h"

namespace corvanel {
namespace {
namespace fs = std::filesystem;

TEST(CommandLine, SelfTestFormsAndServe) {
  struct Case {
    std::vector<std::string> args;
    LaunchMode mode;
    int cycles;
  };
  // An argument after the smoke test's result file is ignored, blanks around a cycle count are
  // accepted, and 0 comes back as 0 because parsing does not clamp.
  const Case cases[] = {
      {{}, LaunchMode::kWindow, 30},
      {{"--smoke-test"}, LaunchMode::kWindow, 30},  // a flag without a path
      {{"--smoke-test", "/r.json", "extra"}, LaunchMode::kSmokeTest, 30},
      {{"--stability-test", "/r.json"}, LaunchMode::kStabilityTest, 30},
      {{"--stability-test", "/r.json", " 7 "}, LaunchMode::kStabilityTest, 7},
      {{"--stability-test", "/r.json", "0"}, LaunchMode::kStabilityTest, 0},
      {{"x", "--smoke-test", "/r.json"}, LaunchMode::kWindow, 30},
      {{"--serve"}, LaunchMode::kServe, 30},
      {{"--help"}, LaunchMode::kHelp, 30},
      {{"-h", "--serve"}, LaunchMode::kHelp, 30},
      {{"--version"}, LaunchMode::kVersion, 30},
      {{"--bogus"}, LaunchMode::kUnknownOption, 30},
      {{"-"}, LaunchMode::kUnknownOption, 30},
      {{"--stability-test"}, LaunchMode::kWindow, 30},  // a flag without a path
  };
  for (const Case& c : cases) {
    LaunchOptions options = parse_command_line(c.args);
    EXPECT_EQ(options.mode, c.mode) << c.args.size();
    EXPECT_EQ(options.cycles, c.cycles);
  }
  EXPECT_EQ(parse_command_line({"--smoke-test", "~/out/r.json"}).output,
            home_folder() / "out" / "r.json");
  // The text is matched whole and not split at "=", so a known flag with a value attached counts
  // as unknown.
  EXPECT_EQ(parse_command_line({"--serve=1"}).unknown_option, "--serve=1");
  // A bad count throws instead of falling back to 30.
  EXPECT_THROW(parse_command_line({"--stability-test", "/r.json", "ten"}), ValidationError);
  EXPECT_THROW(parse_command_line({"--stability-test", "/r.json", "2.5"}), ValidationError);
}

TEST(DataFolder, LocalAppDataThenTheUserDataFolder) {
  testing::TempFolder folder;
  const fs::path& root = folder.path();
  std::map<std::string, std::string> env;
  // Captures the map by reference, so the later changes to `env` reach the same reader.
  auto reader = [&](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  env["LOCALAPPDATA"] = (root / "a" / "b").string();
  EXPECT_EQ(resolve_data_folder(reader), root / "a" / "b" / "VexorKline");
  // Neither "a" nor "b" existed before the call.
  EXPECT_TRUE(fs::is_directory(root / "a" / "b" / "VexorKline"));
  env["LOCALAPPDATA"] = "";
#ifdef _WIN32
  EXPECT_EQ(resolve_data_folder(reader), local_app_data_folder() / "VexorKline");
#else
  env["XDG_DATA_HOME"] = (root / "xdg").string();
  EXPECT_EQ(resolve_data_folder(reader), root / "xdg" / "VexorKline");
#endif
}

TEST(InspectSwitch, EnvironmentThenBuildKind) {
  struct Case {
    std::optional<std::string> value;
    bool packaged;
    bool expected;
  };
  // A value that is set but not recognised, such as "enabled", turns the shortcuts off even in a
  // development run, where an unset one leaves them on. " ON " shows that blanks and case do not
  // matter.
  const Case cases[] = {
      {{}, false, true},     {{}, true, false},         {" ", true, false}, {" ON ", true, true},
      {"Yes", true, true},   {"true", true, true},      {"1", true, true},  {"0", false, false},
      {"off", false, false}, {"enabled", false, false},
  };
  for (const Case& c : cases) {
    auto reader = [&](const char*) { return c.value; };
    EXPECT_EQ(inspect_shortcuts_enabled(reader, c.packaged), c.expected)
        << c.value.value_or("<unset>") << c.packaged;
  }
}

}  // namespace
}  // namespace corvanel
