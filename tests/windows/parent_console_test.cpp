// corvanel.exe is a GUI program: it opens no console of its own, and started
// from a console program without handles of its own it writes to its
// parent's console (platform/console.h). Here the test is that parent.
#include <windows.h>

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "core/wide_text.h"
#include "shell/loopback_http.h"
#include "testing/subprocess.h"
#include "testing/temporary_folder.h"

namespace corvanel {
namespace {
using namespace std::chrono_literals;

// The text of the console's screen, row after row.
std::string screen_text(HANDLE screen) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!::GetConsoleScreenBufferInfo(screen, &info)) return "";
  std::wstring text(static_cast<size_t>(info.dwSize.X) * info.dwSize.Y, L' ');
  DWORD read = 0;
  ::ReadConsoleOutputCharacterW(screen, text.data(), static_cast<DWORD>(text.size()), {0, 0},
                                &read);
  text.resize(read);
  return to_utf8(text);
}

// The process's standard handles set aside until restore() or the end of the
// scope: a child started meanwhile gets none.
class NoStandardHandles {
 public:
  NoStandardHandles() {
    for (int i = 0; i < 3; ++i) {
      saved_[i] = ::GetStdHandle(kWhich[i]);
      ::SetStdHandle(kWhich[i], nullptr);
    }
  }
  ~NoStandardHandles() { restore(); }
  void restore() {
    for (int i = 0; i < 3; ++i) ::SetStdHandle(kWhich[i], saved_[i]);
  }

 private:
  static constexpr DWORD kWhich[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  HANDLE saved_[3];
};

// Ended with the test.
class ChildProcess {
 public:
  explicit ChildProcess(const PROCESS_INFORMATION& info) : process_(info.hProcess) {
    ::CloseHandle(info.hThread);
  }
  ~ChildProcess() {
    ::TerminateProcess(process_, 1);
    ::WaitForSingleObject(process_, 10000);
    ::CloseHandle(process_);
  }

 private:
  HANDLE process_;
};

TEST(ParentConsole, ServeModeWritesItsAddressToTheConsoleOfItsParent) {
  testing::TempFolder data;
  ::FreeConsole();
  ASSERT_TRUE(::AllocConsole());
  HANDLE screen =
      ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(screen, INVALID_HANDLE_VALUE);
  ::SetEnvironmentVariableW(L"LOCALAPPDATA", data.path().wstring().c_str());

  // No handles passed on: the program has only the console to write to.
  // No handles passed on, as Windows starts a GUI program from a console:
  // the program has only the console to write to. (Wine would otherwise
  // hand over the test's own standard handles.)
  NoStandardHandles none;
  std::wstring command = L"\"" + testing::program_path().wstring() + L"\" --serve";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, &startup, &info));
  ChildProcess child(info);
  none.restore();

  std::smatch address;
  const std::regex chart(R"(http://127\.0\.0\.1:(\d+)(/kline\?local_session=[A-Za-z0-9_-]{43}))");
  std::string text;
  ASSERT_TRUE(testing::wait_until(
      [&] {
        text = screen_text(screen);
        return std::regex_search(text, address, chart);
      },
      60s))
      << text;
  // The address on the screen is the live chart.
  EXPECT_EQ(loopback_get(std::stoi(address[1]), address[2], {}, 10s).status, 200);
}

}  // namespace
}  // namespace corvanel
