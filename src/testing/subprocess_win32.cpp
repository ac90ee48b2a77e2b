/*
 * Runs a child program on Windows with its output and error captured through two pipes and its
 * input empty. Anonymous pipes have no read with a timeout, so read_line polls: read_available
 * moves the waiting bytes into out_buffer_, and a short sleep follows when there were none. wait
 * keeps the exit code in status_, and the destructor ends a child that has none yet before it
 * closes the handles.
 */
#include "testing/subprocess.h"

#include <windows.h>

#include <cwctype>
#include <stdexcept>
#include <thread>

#include "core/wide_text.h"

namespace corvanel::testing {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::wstring upper(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towupper(c));
  return text;
}

// The calling process's environment with `env` applied, as the block that
// CreateProcessW takes. Names compare without regard to case, as on Windows.
std::wstring environment_block(const std::map<std::string, std::string>& env) {
  // The upper-case key makes "Path" and "PATH" one entry and sorts the block by name without
  // regard to case; the pair keeps the name as it was spelled.
  std::map<std::wstring, std::pair<std::wstring, std::wstring>> all;  // by upper-case name
  wchar_t* strings = ::GetEnvironmentStringsW();
  for (const wchar_t* entry = strings; *entry; entry += std::wcslen(entry) + 1) {
    std::wstring text = entry;
    size_t equals = text.find(L'=', 1);  // "=C:" entries start with "="
    if (equals == std::wstring::npos) continue;
    std::wstring name = text.substr(0, equals);
    all[upper(name)] = {name, text.substr(equals + 1)};
  }
  ::FreeEnvironmentStringsW(strings);
  for (const auto& [name, value] : env) {
    std::wstring wide_name = to_wide(name);
    if (value.empty()) {
      all.erase(upper(wide_name));
    } else {
      all[upper(wide_name)] = {wide_name, to_wide(value)};
    }
  }
  // Each entry ends with a NUL and one more NUL ends the block: A=1, NUL, B=2, NUL, NUL.
  std::wstring block;
  for (const auto& [key, entry] : all) block += entry.first + L"=" + entry.second + L'\0';
  return block + L'\0';
}

// A pipe whose write end the child inherits; the read end stays here.
void make_pipe(HANDLE* read_end, HANDLE* write_end) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  // CreatePipe makes both ends inheritable, so the read end has to be taken back out of
  // inheritance afterwards.
  if (!::CreatePipe(read_end, write_end, &inherit, 0) ||
      !::SetHandleInformation(*read_end, HANDLE_FLAG_INHERIT, 0)) {
    throw std::runtime_error("pipe failed");
  }
}

// Bytes waiting in the pipe, without blocking; false once the writer is gone
// and nothing is left.
bool read_available(HANDLE pipe, std::string& out) {
  DWORD available = 0;
  if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return false;
  while (available > 0) {
    char buffer[4096];
    DWORD n = 0;
    // Asking for no more than PeekNamedPipe reported keeps ReadFile from blocking. With 5000 bytes
    // waiting, the loop reads 4096 and then 904.
    if (!::ReadFile(pipe, buffer, std::min<DWORD>(available, sizeof buffer), &n, nullptr)) {
      return false;
    }
    out.append(buffer, n);
    available -= n;
  }
  return true;
}

}  // namespace

Subprocess::Subprocess(const fs::path& program, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env) {
  HANDLE out_read, out_write, err_read, err_write;
  make_pipe(&out_read, &out_write);
  make_pipe(&err_read, &err_write);
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  // STARTF_USESTDHANDLES sets all three standard handles, so input needs one too. A child that
  // reads from NUL gets end of file at once and cannot hang on a console.
  HANDLE input = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = out_write;
  startup.hStdError = err_write;
  // The application name passed to CreateProcessW is null, so Windows takes the program from the
  // first word of this command line; quoting keeps a path with spaces in one piece. The string
  // must be writable, since CreateProcessW may change it in place.
  std::wstring command = quote_argument(program.wstring());
  for (const std::string& arg : args) command += L" " + quote_argument(to_wide(arg));
  std::wstring block = environment_block(env);
  PROCESS_INFORMATION info{};
  BOOL started = ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE,
                                  CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, block.data(),
                                  nullptr, &startup, &info);
  ::CloseHandle(out_write);
  ::CloseHandle(err_write);
  ::CloseHandle(input);
  // The parent's write ends are closed by now. While one stayed open here, the pipe would never
  // report that its writer is gone.
  out_ = out_read;
  err_ = err_read;
  if (!started) throw std::runtime_error("cannot start " + program.string());
  ::CloseHandle(info.hThread);
  process_ = info.hProcess;
  pid_ = static_cast<int>(info.dwProcessId);
}

Subprocess::~Subprocess() {
  // The exit code 137 is 128 + 9, the value that the POSIX version reports for a child killed by
  // SIGKILL.
  if (!status_ && process_) {
    ::TerminateProcess(process_, 137);
    wait(5s);
  }
  if (process_) ::CloseHandle(process_);
  ::CloseHandle(out_);
  ::CloseHandle(err_);
}

std::optional<std::string> Subprocess::read_line(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    size_t newline = out_buffer_.find('\n');
    if (newline != std::string::npos) {
      std::string line = out_buffer_.substr(0, newline);
      out_buffer_.erase(0, newline + 1);
      // Text-mode output on Windows ends lines with CR LF; without the CR, callers get the same
      // line on both platforms.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    size_t before = out_buffer_.size();
    // Complete lines are taken from the buffer before this point, so the end of the pipe is
    // reported only after them.
    if (!read_available(out_, out_buffer_)) return std::nullopt;
    if (out_buffer_.size() == before) std::this_thread::sleep_for(10ms);
  }
}

// Windows has no signal to deliver, so the process ends at once without running handlers. SIGTERM
// (15) shows up in wait as 143.
void Subprocess::signal(int signo) {
  ::TerminateProcess(process_, static_cast<UINT>(128 + signo));
}

std::optional<int> Subprocess::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  if (::WaitForSingleObject(process_, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) {
    return std::nullopt;
  }
  DWORD code = 0;
  ::GetExitCodeProcess(process_, &code);
  status_ = static_cast<int>(code);
  return status_;
}

std::string Subprocess::stderr_text() {
  std::string text;
  // The result is ignored because `text` holds whatever was waiting, whether or not the child
  // still runs.
  read_available(err_, text);
  return text;
}

}  // namespace corvanel::testing
