#pragma once

#include <httplib.h>
#include <sys/socket.h>

namespace tavrin::testing {

// Test servers on fixed ports bind with SO_REUSEADDR instead of cpp-httplib's default SO_REUSEPORT. The kernel
// lets a new listener bind over a port's TIME_WAIT connections only when both sides set SO_REUSEADDR, and the
// shell's own port check and the job agent set it: with SO_REUSEPORT alone a stand-in could not take 9100 or
// 8901 for a minute after another test had served on it, and its own leftovers kept the next test off.
inline void reuse_address(httplib::Server& server) {
  server.set_socket_options([](int sock) {
    const int yes = 1;
    (void)::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
}

}  // namespace tavrin::testing
