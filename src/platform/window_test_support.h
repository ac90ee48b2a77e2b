// Test helpers for code that opens real windows: a private X server and a
// loopback web server for the pages the windows show.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace corvanel::testing {

// Xvfb on a display number it picks itself (-displayfd), for the life of the
// object; DISPLAY points at it meanwhile.
class TestDisplay {
 public:
  // The one display of the test program, started on first use: GTK keeps its
  // first display to the end, so it must outlive every test. Null when Xvfb
  // is not installed.
  static TestDisplay* shared() {
    static std::unique_ptr<TestDisplay> display =
        installed() ? std::make_unique<TestDisplay>() : nullptr;
    return display.get();
  }

  static bool installed() {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path ? path : "");
    for (std::string folder; std::getline(folders, folder, ':');) {
      if (!folder.empty() && ::access((folder + "/Xvfb").c_str(), X_OK) == 0) return true;
    }
    return false;
  }

  TestDisplay() {
    int ready[2];
    if (::pipe(ready) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      // The server goes with the test, also when the test crashes.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::close(ready[0]);
      std::string fd = std::to_string(ready[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten",
               "tcp", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(ready[1]);
    std::string number = read_display_number(ready[0]);
    ::close(ready[0]);
    if (number.empty()) {
      stop();
      throw std::runtime_error("Xvfb did not start");
    }
    name_ = ":" + number;
    ::setenv("DISPLAY", name_.c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
  }

  ~TestDisplay() { stop(); }
  TestDisplay(const TestDisplay&) = delete;
  TestDisplay& operator=(const TestDisplay&) = delete;

  const std::string& name() const { return name_; }

 private:
  // Xvfb writes the number once it accepts connections.
  static std::string read_display_number(int fd) {
    std::string number;
    pollfd wait{fd, POLLIN, 0};
    while (::poll(&wait, 1, 15000) == 1) {
      char c;
      if (::read(fd, &c, 1) != 1 || c == '\n') break;
      number += c;
    }
    return number;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  pid_t pid_ = -1;
  std::string name_;
};

// Serves fixed HTML pages on 127.0.0.1, one connection at a time.
class PageServer {
 public:
  explicit PageServer(std::map<std::string, std::string> pages) : pages_(std::move(pages)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("page server cannot listen");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~PageServer() {
    stopping_ = true;
    thread_.join();
    ::close(listener_);
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  void serve() {
    while (!stopping_) {
      pollfd wait{listener_, POLLIN, 0};
      if (::poll(&wait, 1, 50) != 1) continue;
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) answer(client);
    }
  }

  void answer(int client) {
    // A speculative connection that never sends must not hold up the rest.
    timeval patience{2, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      request.append(buffer, static_cast<std::size_t>(got));
    }
    std::string path = request.substr(0, request.find("\r\n"));
    path = path.substr(path.find(' ') + 1);
    path = path.substr(0, path.find(' '));
    auto page = pages_.find(path);
    std::string status = page == pages_.end() ? "404 Not Found" : "200 OK";
    std::string body = page == pages_.end() ? "" : page->second;
    std::string reply = "HTTP/1.1 " + status +
                        "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(client);
  }

  std::map<std::string, std::string> pages_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace corvanel::testing
