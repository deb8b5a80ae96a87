#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "common/result.h"

namespace tavrin::platform {

// Binds 127.0.0.1:0, reads the port the system chose and closes the socket.
[[nodiscard]] Result<uint16_t> free_loopback_port();

// Whether a TCP connection to host:port is accepted within the time-out; the connection is closed at once.
bool tcp_connect(const std::string& host, uint16_t port, std::chrono::milliseconds timeout);

}  // namespace tavrin::platform
