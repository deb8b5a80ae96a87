/*
 * Picks the address a node advertises for its agent, and asks the system which local IPv4 address
 * routes toward a host. choose_agent_host tries the environment override first, then probes toward
 * three fixed targets ranked by address range, then a probe toward the host and port parsed from
 * the scheduler URL, and finally loopback. The probe is passed in, so the choice can run on a
 * probe other than the socket-based one.
 */
#include "dormiq-core/agent/agent_host.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>

#include "common/text.h"

namespace dormiq {
namespace {

constexpr std::array<std::string_view, 3> kProbeTargets = {"100.64.0.1", "8.8.8.8", "1.1.1.1"};
constexpr uint16_t kProbePort = 9;
constexpr std::string_view kLastResort = "127.0.0.1";

// Closes the descriptor on scope exit, so every early return in the probe releases the socket; a
// negative value is never closed.
class SocketFd {
 public:
  explicit SocketFd(int fd) : fd_(fd) {}
  SocketFd(const SocketFd&) = delete;
  SocketFd& operator=(const SocketFd&) = delete;
  ~SocketFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

struct AddrInfoDeleter {
  void operator()(addrinfo* info) const { freeaddrinfo(info); }
};

bool is_loopback(const Ipv4Address& a) { return a[0] == 127; }

bool is_excluded(const Ipv4Address& a) {
  const bool unspecified = a == Ipv4Address{0, 0, 0, 0};
  const bool link_local = a[0] == 169 && a[1] == 254;
  const bool multicast = a[0] >= 224 && a[0] <= 239;
  return is_loopback(a) || unspecified || link_local || multicast;
}

int rank(const Ipv4Address& a) {
  if (a[0] == 100 && a[1] >= 64 && a[1] <= 127) return 0;
  if (a[0] == 10 || (a[0] == 172 && a[1] >= 16 && a[1] <= 31) || (a[0] == 192 && a[1] == 168)) return 1;
  return 2;
}

// "+"? digits, at most 65535.
std::optional<uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // The limit is checked after every digit, so a long digit string stops before the 32-bit value
    // can overflow; leading zeros pass, as in "0080".
    if (value > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

// The scheduler's host and port, when its URL is plain http or https.
std::optional<std::pair<std::string, uint16_t>> scheduler_endpoint(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  bool secure = false;
  if (url.starts_with("http://")) {
    url.remove_prefix(7);
  } else if (url.starts_with("https://")) {
    url.remove_prefix(8);
    secure = true;
  } else {
    return std::nullopt;
  }
  const std::string_view authority = url.substr(0, url.find('/'));
  const size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) return std::pair{std::string(authority), uint16_t(secure ? 443 : 80)};
  auto port = parse_port(authority.substr(colon + 1));
  if (!port) return std::nullopt;
  return std::pair{std::string(authority.substr(0, colon)), *port};
}

}  // namespace

std::string format_ipv4(const Ipv4Address& a) {
  // to_string widens each byte to an integer, so octets print as numbers rather than characters.
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
}

std::optional<Ipv4Address> probe_local_address(std::string_view host, uint16_t port) {
  SocketFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return std::nullopt;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = 0;
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return std::nullopt;

  const std::string host_text(host);
  // c_str would cut the name at an embedded NUL and resolve a different host, so such names are
  // refused.
  if (host_text.find('\0') != std::string::npos) return std::nullopt;
  const std::string service = std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* raw = nullptr;
  if (::getaddrinfo(host_text.c_str(), service.c_str(), &hints, &raw) != 0) return std::nullopt;
  std::unique_ptr<addrinfo, AddrInfoDeleter> resolved(raw);

  bool connected = false;
  // Each resolved address is tried until one connects; connecting a UDP socket only fixes the
  // route and sends nothing.
  for (const addrinfo* entry = resolved.get(); entry && !connected; entry = entry->ai_next)
    connected = ::connect(sock.get(), entry->ai_addr, entry->ai_addrlen) == 0;
  if (!connected) return std::nullopt;

  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) return std::nullopt;
  if (local.ss_family != AF_INET) return std::nullopt;
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(&local);
  Ipv4Address address;
  std::memcpy(address.data(), &v4->sin_addr.s_addr, 4);  // network order is the dotted order
  return address;
}

std::string choose_agent_host(std::string_view scheduler_url, const std::optional<std::string>& agent_host_env,
                              const LocalAddressProbe& probe) {
  // A value that is not valid UTF-8, or is blank after trimming, is ignored, and the probes run
  // instead.
  if (agent_host_env && tavrin::is_valid_utf8(*agent_host_env)) {
    const std::string_view trimmed = tavrin::trim_unicode_whitespace(*agent_host_env);
    if (!trimmed.empty()) return std::string(trimmed);
  }

  std::set<Ipv4Address> candidates;  // ordered by address, each once
  for (const auto target : kProbeTargets) {
    if (auto address = probe(target, kProbePort); address && !is_excluded(*address)) candidates.insert(*address);
  }
  if (!candidates.empty()) {
    const Ipv4Address* best = nullptr;
    for (const auto& address : candidates) {
      if (!best || rank(address) < rank(*best)) best = &address;  // ascending order keeps the lowest among equals
    }
    return format_ipv4(*best);
  }

  if (auto endpoint = scheduler_endpoint(scheduler_url)) {
    // Only loopback is refused here, so a link-local route toward the scheduler is still accepted.
    if (auto address = probe(endpoint->first, endpoint->second); address && !is_loopback(*address))
      return format_ipv4(*address);
  }
  return std::string(kLastResort);
}

std::string choose_agent_host(std::string_view scheduler_url) {
  std::optional<std::string> env;
  if (const char* value = std::getenv("ZELT_AGENT_HOST")) env = value;
  return choose_agent_host(scheduler_url, env, probe_local_address);
}

}  // namespace dormiq
