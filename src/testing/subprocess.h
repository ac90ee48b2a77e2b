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

  // One line of standard output; nothing at end of output or after `timeout`.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  void signal(int signo);
  // The exit status (128 + signal when killed); nothing after `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // Everything written to standard error so far (call after wait()).
  std::string stderr_text();
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_buffer_;
  std::optional<int> status_;
};

std::filesystem::path build_dir();
std::filesystem::path program_path();  // build/bin/corvanel

// Polls `predicate` until it holds or `timeout` passes.
bool wait_until(const std::function<bool()>& predicate, std::chrono::milliseconds timeout);

}  // namespace corvanel::testing
