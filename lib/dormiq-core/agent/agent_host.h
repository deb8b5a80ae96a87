#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace dormiq {

using Ipv4Address = std::array<uint8_t, 4>;

// The local IPv4 address of the route toward host:port, asked of the system by connecting a UDP socket (no
// datagram is sent); nothing on any failure or for an IPv6 local address. The host may be a name to resolve.
std::optional<Ipv4Address> probe_local_address(std::string_view host, uint16_t port);

using LocalAddressProbe = std::function<std::optional<Ipv4Address>(std::string_view host, uint16_t port)>;

// The host the node advertises for its agent: ZELT_AGENT_HOST when set (trimmed, not empty), else the best address
// of the routes toward three fixed targets, else the route toward the scheduler, else "127.0.0.1".
std::string choose_agent_host(std::string_view scheduler_url);
// The same with the variable's value and the probe given.
std::string choose_agent_host(std::string_view scheduler_url, const std::optional<std::string>& agent_host_env,
                              const LocalAddressProbe& probe);

std::string format_ipv4(const Ipv4Address& address);

}  // namespace dormiq
