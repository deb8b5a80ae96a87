// Plays the identity service's token refresh on a free loopback port, answering from a script the test wrote.
//
//   identity_service <folder>
//
// Reads "<folder>/script.json": {"replies": [{"status": 200, "body": "...", "write_file": {"path", "content"},
// "delay_ms": 0}]}, one reply per request in order ("write_file", when present, is written before the answer:
// another program storing rotated tokens meanwhile; "delay_ms" holds the answer back). Requests past the script get 599. Every request is appended to
// "<folder>/requests.jsonl" as {"method","path","content_type","body"}; the port is written to "<folder>/port"
// once the server listens. Runs until killed.
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_all(const fs::path& path, const std::string& content) {
  const fs::path temp = path.string() + ".part";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << content;
  }
  fs::rename(temp, path);  // readers never see a half-written file
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const fs::path folder = argv[1];
  const Json script = Json::parse(read_all(folder / "script.json"));
  const Json replies = script.value("replies", Json::array());
  std::mutex mutex;
  size_t next = 0;

  httplib::Server server;
  server.Post(".*", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    {
      std::ofstream log(folder / "requests.jsonl", std::ios::app);
      log << Json{{"method", req.method},
                  {"path", req.path},
                  {"content_type", req.get_header_value("Content-Type")},
                  {"body", req.body}}
                 .dump()
          << "\n";
    }
    if (next >= replies.size()) {
      res.status = 599;
      return;
    }
    const Json& reply = replies[next++];
    if (reply.contains("write_file"))
      write_all(reply["write_file"]["path"].get<std::string>(), reply["write_file"]["content"].get<std::string>());
    if (reply.contains("delay_ms")) std::this_thread::sleep_for(std::chrono::milliseconds(reply["delay_ms"].get<int>()));
    res.status = reply.value("status", 200);
    res.set_content(reply.value("body", std::string()), "application/json");
  });

  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return 1;
  write_all(folder / "port", std::to_string(port));
  server.listen_after_bind();
  return 0;
}
