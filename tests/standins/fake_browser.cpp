// A stand-in for the system browser, installed by the sign-in tests as "xdg-open" first in PATH. Like a browser
// that already runs, it hands the link over and exits 0 at once; a forked child then does what the browser does:
// opens the identity provider's authorize page (HTTPS, trusting SSL_CERT_FILE), follows its redirect to the
// loopback callback and reads the page the shell answers.
//
// FAKE_BROWSER_RECORD: folder for "url" (the argument), "page" (the callback's whole reply), "pid" and "done".
// FAKE_BROWSER_MODE: follow (default) | fail (exit 4 with a message) | ignore (never comes back) |
//   foreground (browses without forking and then stays for 30 s) | noisy (a silent pre-connection and a favicon
//   request before the redirect, as browsers make).
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

fs::path record_dir() {
  const char* dir = std::getenv("FAKE_BROWSER_RECORD");
  return dir ? dir : ".";
}

void write_record(const std::string& name, const std::string& content) {
  const fs::path tmp = record_dir() / (name + ".tmp");
  std::ofstream(tmp, std::ios::binary) << content;
  fs::rename(tmp, record_dir() / name);
}

int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends one GET and reads the reply until the server closes.
std::string raw_get(int port, const std::string& target) {
  const int fd = connect_loopback(port);
  if (fd < 0) return "connect failed";
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nUser-Agent: fake-browser\r\nAccept: text/html\r\n\r\n";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return reply;
}

void browse(const std::string& url, const std::string& mode) {
  static const std::regex kHttps(R"(^https://([^/:]+):(\d+)(/.*)$)");
  static const std::regex kCallback(R"(^http://127\.0\.0\.1:(\d+)(/.*)$)");
  std::smatch m;
  if (!std::regex_match(url, m, kHttps)) return write_record("page", "not an https link");
  httplib::SSLClient provider(m[1].str(), std::stoi(m[2].str()));
  if (const char* ca = std::getenv("SSL_CERT_FILE")) provider.set_ca_cert_path(ca);
  provider.enable_server_certificate_verification(true);
  auto res = provider.Get(m[3].str());
  if (!res) return write_record("page", "provider unreachable: " + httplib::to_string(res.error()));
  const std::string location = res->get_header_value("Location");
  if (!std::regex_match(location, m, kCallback)) return write_record("page", "no loopback redirect: " + location);
  const int port = std::stoi(m[1].str());
  int silent = -1;
  if (mode == "noisy") {
    silent = connect_loopback(port);
    write_record("favicon", raw_get(port, "/favicon.ico"));
  }
  write_record("page", raw_get(port, m[2].str()));
  if (silent >= 0) ::close(silent);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string url = argc > 1 ? argv[1] : "";
  const char* mode_env = std::getenv("FAKE_BROWSER_MODE");
  const std::string mode = mode_env ? mode_env : "follow";
  write_record("url", url);
  if (mode == "fail") {
    std::cerr << "xdg-open: no method available for opening '" << url << "'\n";
    return 4;
  }
  if (mode == "ignore") return 0;
  if (mode == "foreground") {
    write_record("pid", std::to_string(::getpid()));
    browse(url, mode);
    write_record("done", "");
    std::this_thread::sleep_for(std::chrono::seconds(30));
    return 0;
  }
  const pid_t child = ::fork();
  if (child != 0) return child < 0 ? 5 : 0;
  write_record("pid", std::to_string(::getpid()));
  browse(url, mode);
  write_record("done", "");
  return 0;
}
