#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <vector>
#include <cstdint>
#include <string>

#include "common/result.h"

namespace tavrin::platform {

// One address of a resolved name, as connect() takes it.
struct ResolvedAddress {
  int family = 0;
  std::vector<unsigned char> address;  // a sockaddr of that family
};

// The system resolver (getaddrinfo), blocking.
std::vector<ResolvedAddress> system_resolve(const std::string& host, uint16_t port);

// Binds 127.0.0.1:0, reads the port the system chose and closes the socket.
[[nodiscard]] Result<uint16_t> free_loopback_port();

// Whether a TCP connection to host:port is accepted within the time-out; the connection is closed at once.
// The time-out bounds the whole attempt, name resolution included; a set `cancel` flag ends it early.
bool tcp_connect(const std::string& host, uint16_t port, std::chrono::milliseconds timeout,
                 const std::atomic<bool>* cancel = nullptr);

// A name resolver: the addresses of host:port for a TCP connection, or none.
using Resolver = std::function<std::vector<ResolvedAddress>(const std::string& host, uint16_t port)>;

// tcp_connect with the resolver given (the system's by default). A resolver that has not answered by the
// time-out, or before `cancel` is set, is left to finish on its own thread and its answer is dropped.
bool tcp_connect_with(const Resolver& resolve, const std::string& host, uint16_t port,
                      std::chrono::milliseconds timeout, const std::atomic<bool>* cancel);

}  // namespace tavrin::platform
