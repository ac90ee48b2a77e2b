// The sample cloud's HTTP side: a loopback listener, one thread per
// connection, one request per connection.
#pragma once

#include <functional>

#include "sample_cloud.h"

namespace corvanel {

// Listens on 127.0.0.1:`port` (0: a free port), calls `on_listening` with
// the port, and serves until SIGINT or SIGTERM. Connections still open two
// seconds after the signal end the process at once, with status 0.
void serve_sample_cloud(SampleCloud& cloud, unsigned short port,
                        const std::function<void(unsigned short)>& on_listening);

}  // namespace corvanel
