#include "stack/port_ownership.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <optional>
#include <string>

namespace tavrin {
namespace {

using platform::ListeningSocket;

ListeningSocket known(uint64_t inode, uint64_t cookie) {
  ListeningSocket socket;
  socket.inode = inode;
  socket.cookie = cookie;
  return socket;
}

// The listeners seen now against those a proof found: a socket is told by its cookie, which the kernel never
// gives again, and by its inode only where a side lacks cookies (the /proc/net table has none).
TEST(ListenersAllProven, CookiesDecideAndInodesOnlyWithoutThem) {
  const std::vector<ListeningSocket> proven = {known(100, 7), known(200, 8)};
  const struct {
    const char* name;
    std::vector<ListeningSocket> now;
    bool owned;
  } cases[] = {
      {"the proven listener", {known(100, 7)}, true},
      {"both proven listeners", {known(200, 8), known(100, 7)}, true},
      {"nothing listens", {}, false},
      {"a later socket that got the same inode", {known(100, 9)}, false},
      {"a stranger beside ours", {known(100, 7), known(300, 10)}, false},
      {"seen without cookies: by inode", {known(200, 0)}, true},
      {"seen without cookies: another inode", {known(300, 0)}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(listeners_all_proven(c.now, proven), c.owned);
  }
  EXPECT_TRUE(listeners_all_proven({known(100, 7)}, {known(100, 0)})) << "a proof made without cookies";
  EXPECT_FALSE(listeners_all_proven({known(100, 7)}, {})) << "no proof";
}

ListeningSocket at(const char* address, std::optional<bool> v6_only = std::nullopt) {
  ListeningSocket socket;
  socket.family = std::string(address).find(':') == std::string::npos ? AF_INET : AF_INET6;
  EXPECT_EQ(::inet_pton(socket.family, address, socket.address.data()), 1) << address;
  socket.v6_only = v6_only;
  return socket;
}

// Only a listener that a connection to 127.0.0.1 can reach stands between the window and the engine; one at
// another address of the machine, as a development server bound to "localhost" often is, never does.
TEST(TakesLoopbackConnections, OnlyWhatAConnectionTo127001CanReach) {
  const struct {
    ListeningSocket socket;
    bool takes;
    const char* shown;
  } cases[] = {
      {at("127.0.0.1"), true, "127.0.0.1:8901"},
      {at("0.0.0.0"), true, "0.0.0.0:8901"},
      {at("127.0.0.2"), false, "127.0.0.2:8901"},
      {at("192.168.1.20"), false, "192.168.1.20:8901"},
      {at("::1"), false, "[::1]:8901"},
      {at("::", false), true, "[::]:8901"},
      {at("::", true), false, "[::]:8901"},
      // The /proc/net table does not say: it may take IPv4 too.
      {at("::"), true, "[::]:8901"},
      {at("::ffff:127.0.0.1", true), true, "[::ffff:127.0.0.1]:8901"},
      {at("::ffff:0.0.0.0"), true, "[::ffff:0.0.0.0]:8901"},
      {at("::ffff:127.0.0.2"), false, "[::ffff:127.0.0.2]:8901"},
      {at("fe80::1"), false, "[fe80::1]:8901"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(takes_loopback_connections(c.socket), c.takes);
    EXPECT_EQ(listener_address(c.socket, 8901), c.shown);
  }
  EXPECT_FALSE(takes_loopback_connections(known(1, 1))) << "a socket of no known family";
}

}  // namespace
}  // namespace tavrin
