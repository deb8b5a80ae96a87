#pragma once

#include <httplib.h>

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::testing {

// A small HTTP server on 127.0.0.1 inside the test process, answering each path from a script: queued replies
// first, then the path's standing reply (404 when there is none). It records every request it receives.
class ScriptedServer {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::chrono::milliseconds delay{0};
  };
  struct Received {
    std::string method;
    std::string path;
    std::string body;
    std::chrono::steady_clock::time_point at;
  };

  ScriptedServer() {
    auto handler = [this](const httplib::Request& request, httplib::Response& response) {
      Reply reply;
      {
        std::lock_guard lock(mutex_);
        received_.push_back({request.method, request.path, request.body, std::chrono::steady_clock::now()});
        // operator[] makes an empty queue for an unseen path, and a queued reply wins over a
        // standing one for the same path.
        auto& queue = queued_[request.path];
        if (!queue.empty()) {
          reply = queue.front();
          queue.pop_front();
        } else if (auto it = standing_.find(request.path); it != standing_.end()) {
          reply = it->second;
        } else {
          // The fallback keeps the default JSON content type.
          reply = Reply{404, "{\"error\":\"not found\"}"};
        }
      }
      // The delay is slept after the lock is released, so a slow reply holds up neither other
      // requests nor the test's calls.
      if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
      response.status = reply.status;
      response.set_content(reply.body, reply.content_type.c_str());
    };
    // The ".*" patterns match every path, so this one handler answers all GET and POST requests.
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    // Binding before listen_after_bind makes the port known before the thread starts.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ScriptedServer() {
    server_.stop();
    thread_.join();
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void always(const std::string& path, Reply reply) {
    std::lock_guard lock(mutex_);
    standing_[path] = std::move(reply);
  }
  // Queues `times` copies, used up one per request in order; a `times` of zero or less queues
  // nothing.
  void then(const std::string& path, Reply reply, int times = 1) {
    std::lock_guard lock(mutex_);
    for (int i = 0; i < times; ++i) queued_[path].push_back(reply);
  }
  // Copies out the matching records in the order they arrived.
  std::vector<Received> received(const std::string& path) const {
    std::lock_guard lock(mutex_);
    std::vector<Received> out;
    for (const auto& r : received_)
      if (r.path == path) out.push_back(r);
    return out;
  }
  std::vector<Received> all_received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, std::deque<Reply>> queued_;
  std::map<std::string, Reply> standing_;
  std::vector<Received> received_;
};

// A model server with the three routes the agent asks, answering as a healthy one would.
inline void script_healthy_model_server(ScriptedServer& server) {
  server.always("/api/version", {200, R"({"version":"0.5.7"})"});
  server.always("/api/show", {200, R"({"details":{"quantization_level":"Q4_K_M"},"digest":"sha256:abc"})"});
  server.always("/api/tags", {200, R"({"models":[{"name":"llama3.2:latest","digest":"d1"},{"name":"mistral"}]})"});
  server.always("/api/generate", {200, R"({"response":"four words of output","eval_count":4})"});
}

}  // namespace tavrin::testing
