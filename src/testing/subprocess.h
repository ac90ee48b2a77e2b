// Runs the program and tools as child processes for integration tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvanel::testing {

class Subprocess {
 public:
  // Starts `program` with `args`; `env` entries replace or add variables
  // (an empty value removes one). Standard output and error go to pipes.
  Subprocess(const std::filesystem::path& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env = {});
  ~Subprocess();  // kills the child if it still runs
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  // One line of standard output, without its line ending (LF, or the CR LF
  // of Windows); nothing at end of output or after `timeout`.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  // Sends the signal; on Windows, which has none, ends the process at once
  // with the status 128 + signo.
  void signal(int signo);
  // The exit status (128 + signal when killed); nothing after `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // Everything written to standard error so far (call after wait()).
  std::string stderr_text();
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
#ifdef _WIN32
  void* process_ = nullptr;  // HANDLEs
  void* out_ = nullptr;
  void* err_ = nullptr;
#else
  int out_fd_ = -1;
  int err_fd_ = -1;
#endif
  std::string out_buffer_;
  std::optional<int> status_;
};

std::filesystem::path build_dir();
std::filesystem::path program_path();  // build/bin/corvanel (.exe on Windows)
// The sample cloud of the tests: on Windows the host's own build of it, which
// Wine runs as a program of the host.
std::filesystem::path sample_cloud_path();

// Polls `predicate` until it holds or `timeout` passes.
bool wait_until(const std::function<bool()>& predicate, std::chrono::milliseconds timeout);

}  // namespace corvanel::testing
