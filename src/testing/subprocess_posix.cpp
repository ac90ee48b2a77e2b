/*
 * Runs a child program with its standard output and standard error captured through two pipes. The
 * constructor spawns it and keeps the read ends; read_line cuts lines out of out_buffer_, which it
 * refills from the first pipe, and stderr_text drains the second. wait collects the exit status
 * once and keeps it in status_, which also tells the destructor whether the child must still be
 * killed.
 */
#include "testing/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace corvanel::testing {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Keyed by name, so an override replaces the inherited entry and no name reaches the child twice.
// An empty value removes the variable: {"HOME", ""} leaves the child without HOME.
std::vector<std::string> merged_environment(const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> all;
  for (char** entry = environ; *entry; ++entry) {
    std::string text = *entry;
    size_t equals = text.find('=');
    if (equals != std::string::npos) all[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : env) {
    if (value.empty()) {
      all.erase(name);
    } else {
      all[name] = value;
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : all) out.push_back(name + "=" + value);
  return out;
}

// The pointers borrow the strings' own storage, so `texts` must stay alive and unchanged until the
// spawn has returned. The closing null ends the list, as argv and envp require.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Subprocess::Subprocess(const fs::path& program, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env) {
  int out[2];
  int err[2];
  // Close-on-exec keeps these four descriptors out of the child; only the copies that dup2 makes
  // as 1 and 2 survive there.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A child inherits the blocked signals of the thread that spawns it. The empty mask makes sure
  // that a SIGTERM sent later is delivered.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  std::vector<std::string> argv_texts = {program.string()};
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  std::vector<std::string> env_texts = merged_environment(env);
  auto argv = pointers(argv_texts);
  auto envp = pointers(env_texts);
  int result = posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(out[1]);
  ::close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
  if (result != 0) throw std::runtime_error("cannot start " + program.string());
}

Subprocess::~Subprocess() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    wait(5s);
  }
  ::close(out_fd_);
  ::close(err_fd_);
}

std::optional<std::string> Subprocess::read_line(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    size_t newline = out_buffer_.find('\n');
    if (newline != std::string::npos) {
      std::string line = out_buffer_.substr(0, newline);
      out_buffer_.erase(0, newline + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Checked after the buffer, so a line that has already arrived is returned even with a timeout
    // of zero.
    if (left.count() <= 0) return std::nullopt;
    pollfd entry{out_fd_, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    ssize_t n = ::read(out_fd_, buffer, sizeof buffer);
    // End of file or an error: an unfinished last line stays in out_buffer_ and is not returned.
    if (n <= 0) return std::nullopt;
    out_buffer_.append(buffer, static_cast<size_t>(n));
  }
}

void Subprocess::signal(int signo) {
  ::kill(pid_, signo);
}

std::optional<int> Subprocess::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The body runs before the deadline is looked at, so a zero timeout still checks once.
  do {
    int raw = 0;
    if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
      // An exit with 3 gives 3; a death by SIGKILL (9) gives 128 + 9 = 137, as shells report it.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      return status_;
    }
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

std::string Subprocess::stderr_text() {
  std::string text;
  // Without O_NONBLOCK the last read would wait for a child that is still running. With it, the
  // loop ends at what has been written so far, and a later call returns only newer text.
  int flags = ::fcntl(err_fd_, F_GETFL);
  ::fcntl(err_fd_, F_SETFL, flags | O_NONBLOCK);
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(err_fd_, buffer, sizeof buffer)) > 0) text.append(buffer, n);
  return text;
}

}  // namespace corvanel::testing
