#pragma once

#include <httplib.h>

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::testing {

// The control plane, identity service and scheduler in one loopback server on a port the OS chooses. Every
// request is recorded; each path answers from its script of replies, the last one repeating.
class NetworkStandins {
 public:
  struct Reply {
    int status = 200;
    std::string body;
  };
  struct Recorded {
    std::string method;
    std::string path;    // decoded
    std::string target;  // as sent, query included
    std::string body;
    std::string content_type;
  };

  NetworkStandins();
  ~NetworkStandins();
  NetworkStandins(const NetworkStandins&) = delete;
  NetworkStandins& operator=(const NetworkStandins&) = delete;

  // "http://127.0.0.1:<port>"
  std::string base() const;
  // Replies for a path; "/v1/nodes/*/heartbeat" covers every heartbeat.
  void script(const std::string& path, std::vector<Reply> replies);
  // Called with each request before it is answered.
  void on_request(std::function<void(const Recorded&)> hook);
  std::vector<Recorded> requests() const;
  std::vector<Recorded> requests_to(const std::string& path) const;

  // A registration reply naming `scheduler_url`.
  static std::string register_reply(const std::string& scheduler_url, const std::string& enroll_token = "tok-1");

 private:
  void answer(const httplib::Request& req, httplib::Response& res, const std::string& key);

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, std::deque<Reply>> scripts_;
  std::vector<Recorded> recorded_;
  std::function<void(const Recorded&)> hook_;
};

}  // namespace tavrin::testing
