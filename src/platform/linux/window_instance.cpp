// The user's window program on Linux: the lock and the socket in the data
// folder. The lock says who holds the window; the socket, made by the holder
// only once it has the lock, carries the requests of later launches.
#include "platform/window_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/errors.h"

namespace corvanel {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kLockName = "window.lock";
constexpr const char* kSocketName = "window.sock";
constexpr auto kHandoverLimit = 10s;  // the holder may still be starting
constexpr int kReplyTimeoutMs = 5000;
constexpr int kRequestTimeoutMs = 2000;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The socket's address. A data folder too deep for sun_path is reached
// through a descriptor of it, open as long as the address is used.
struct SocketAddress {
  Fd folder;
  sockaddr_un address{};
};

SocketAddress socket_address(const fs::path& data_dir) {
  SocketAddress where;
  where.address.sun_family = AF_UNIX;
  std::string path = (data_dir / kSocketName).string();
  if (path.size() >= sizeof where.address.sun_path) {
    where.folder = Fd(::open(data_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    path = "/proc/self/fd/" + std::to_string(where.folder.get()) + "/" + kSocketName;
  }
  std::strncpy(where.address.sun_path, path.c_str(), sizeof where.address.sun_path - 1);
  return where;
}

bool same_user(int connection) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return ::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
         peer.uid == ::getuid();
}

// One line, at most a few bytes, within `timeout_ms`.
std::optional<std::string> read_line(int fd, int timeout_ms) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (line.size() < 64) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd wait{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) <= 0) break;
    char c = 0;
    if (::read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  return std::nullopt;
}

void write_all(int fd, const std::string& text) {
  ssize_t written = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  (void)written;  // a caller that went away has nothing to hear
}

class SocketInstance : public WindowInstance {
 public:
  SocketInstance(Fd lock, Fd listener) : lock_(std::move(lock)), listener_(std::move(listener)) {
    std::thread([this] { serve(); }).detach();
  }

  void on_requests(InstanceRequests requests) override {
    std::lock_guard guard(mutex_);
    requests_ = std::move(requests);
  }

 private:
  // The thread lives as long as the process: the instance is never
  // destroyed before the process ends.
  void serve() {
    for (;;) {
      Fd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (connection.get() < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      if (!same_user(connection.get())) continue;
      std::optional<std::string> request = read_line(connection.get(), kRequestTimeoutMs);
      std::function<void()> action;
      {
        std::lock_guard guard(mutex_);
        if (request == "show") action = requests_.show;
        if (request == "close") action = requests_.close;
      }
      if (action) action();
      if (request) write_all(connection.get(), "ok\n");
    }
  }

  Fd lock_;
  Fd listener_;
  std::mutex mutex_;
  InstanceRequests requests_;
};

// The lock, when no other process holds it.
std::optional<Fd> try_lock(const fs::path& data_dir) {
  Fd fd(::open((data_dir / kLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (fd.get() < 0) throw IoError::from_errno(errno, (data_dir / kLockName).string());
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return fd;
  if (errno != EWOULDBLOCK) throw IoError::from_errno(errno, (data_dir / kLockName).string());
  return std::nullopt;
}

// The holder's socket, in place of any left by a program that ended.
Fd listen_for_requests(const fs::path& data_dir) {
  SocketAddress where = socket_address(data_dir);
  sockaddr_un& address = where.address;
  ::unlink(address.sun_path);
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  mode_t mask = ::umask(0177);  // the socket is the user's alone from the start
  int bound = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  int error = errno;
  ::umask(mask);
  if (fd.get() < 0 || bound != 0 || ::listen(fd.get(), 8) != 0) {
    throw IoError::from_errno(bound != 0 ? error : errno, (data_dir / kSocketName).string());
  }
  return fd;
}

// Asks the holder to show its window; true once it has answered.
bool ask_to_show(const fs::path& data_dir) {
  SocketAddress where = socket_address(data_dir);
  const sockaddr_un& address = where.address;
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0 ||
      ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return false;
  }
  if (!same_user(fd.get())) return false;
  write_all(fd.get(), "show\n");
  return read_line(fd.get(), kReplyTimeoutMs) == "ok";
}

}  // namespace

std::unique_ptr<WindowInstance> claim_window_instance(const fs::path& data_dir) {
  auto deadline = std::chrono::steady_clock::now() + kHandoverLimit;
  do {
    if (std::optional<Fd> lock = try_lock(data_dir)) {
      return std::make_unique<SocketInstance>(std::move(*lock), listen_for_requests(data_dir));
    }
    if (ask_to_show(data_dir)) return nullptr;
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < deadline);
  throw StartupError("Corvanel 已在运行，但它的窗口没有响应");
}

}  // namespace corvanel
