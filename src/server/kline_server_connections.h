// Inside the local page server: what its request threads share, and how it
// holds its connections (connection.h, connection_pool.h, over the socket
// primitives of socket_io.h). Routes see Handler alone.
//
// A fixed pool of threads: accepting threads, which wait in accept and
// answer at once a request that came with its connection, or soon after it,
// and that memory answers (the web folder's files, refusals); request
// threads, which run one I/O context for the rest; and cloud threads, which
// run the routes that may wait on the cloud, so that however slow the cloud,
// those routes never hold a request thread. A connection waits for its
// request head without holding a thread (one accepted before its request
// began to arrive, in its accepting thread's wait, beside the listening
// socket); the thread that sees the head complete serves the request (or
// hands it to a request or cloud thread), and only a route's own work
// (reading a body, asking the cloud) holds it. At most connection_cap()
// connections are open at once: beyond that the oldest idle one is closed.
// Every read and write has a deadline, and no error ends accepting.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <vector>

#include "server/desktop_routes.h"
#include "server/kline_server.h"
#include "server/static_files.h"

namespace corvanel {

// Threads that wait in accept and answer what memory answers at once.
inline constexpr std::size_t kAcceptThreads = 8;
// Threads that run the I/O context: heads that come late, routes that wait.
inline constexpr std::size_t kRequestThreads = 8;
// Threads that run the routes that may wait on the cloud; more such requests
// wait for one without holding any thread.
inline constexpr std::size_t kCloudThreads = 16;
// The pool: every thread the server runs, whatever its clients do.
inline constexpr std::size_t kServerThreads = kAcceptThreads + kRequestThreads + kCloudThreads;
// Open connections at most, where descriptors allow that many.
inline constexpr std::size_t kMaxConnections = 1024;
inline constexpr std::chrono::seconds kHeadDeadline{10};
inline constexpr std::chrono::seconds kBodyDeadline{30};
inline constexpr std::chrono::seconds kWriteDeadline{30};
// How long unread input is drained after the reply: closing a socket with
// unread input resets the connection, and the client may lose the reply.
inline constexpr std::chrono::seconds kLingerDeadline{5};
// The pause before accepting again after accept failed.
inline constexpr std::chrono::milliseconds kAcceptRetryPause{25};
// How often deadlines are looked at.
inline constexpr std::chrono::milliseconds kDeadlineSweep{250};
// How long stopping waits for the routes in progress, once their cloud
// exchanges are cancelled.
inline constexpr std::chrono::seconds kRouteDrainLimit{3};

// kMaxConnections, or half the process's descriptor limit when that is
// lower: the rest of the program needs descriptors too.
std::size_t connection_cap();

// What the request threads share with the server; set before serving.
struct ServerShared {
  CloudMarketGateway* gateway = nullptr;
  std::filesystem::path web_dir;
  std::filesystem::path guide_path;
  std::shared_ptr<ApiKeyStore> api_key_store;
  DesktopServices desktop;
  HandlerType handler_type;
  int port = 0;
  // The chart page, the library and the guide, served from memory.
  std::vector<std::unique_ptr<StaticFile>> files;

  const StaticFile* static_file(const std::filesystem::path& path) const;
};

}  // namespace corvanel
