/*
 * Runs one HTTP server on an OS-chosen loopback port in a background thread and answers every GET
 * and POST from scripts kept per path. Each request is shown to the optional hook, then recorded,
 * then matched to a script by a normalised key. script, on_request and the request readers share
 * one mutex with the server thread. The constructor returns only once the server is listening, and
 * the destructor stops it and joins the thread.
 */
#include "network_standins.h"

#include <nlohmann/json.hpp>

namespace tavrin::testing {

NetworkStandins::NetworkStandins() {
  auto any = [this](const httplib::Request& req, httplib::Response& res) {
    std::string key = req.path;
    if (key.starts_with("/cp")) key = key.substr(3);  // a control-plane base with a path
    if (key.starts_with("/v1/nodes/") && key.ends_with("/heartbeat")) key = "/v1/nodes/*/heartbeat";
    answer(req, res, key);
  };
  // The catch-all pattern sends every GET and POST through answer, so unscripted paths are still
  // recorded before their 404.
  server_.Get(".*", any);
  server_.Post(".*", any);
  // Binding before the thread starts means port_, and so base(), is valid as soon as the
  // constructor returns; the loop below stops tests from sending before listening begins.
  port_ = server_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

NetworkStandins::~NetworkStandins() {
  // stop makes listen_after_bind return, which lets the join finish.
  server_.stop();
  thread_.join();
}

std::string NetworkStandins::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

void NetworkStandins::script(const std::string& path, std::vector<Reply> replies) {
  std::lock_guard lock(mutex_);
  // This replaces any earlier script for the path; an empty vector stores an empty queue, which
  // answers 404 as if there were no script.
  scripts_[path] = {replies.begin(), replies.end()};
}

void NetworkStandins::on_request(std::function<void(const Recorded&)> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

std::vector<NetworkStandins::Recorded> NetworkStandins::requests() const {
  std::lock_guard lock(mutex_);
  return recorded_;
}

std::vector<NetworkStandins::Recorded> NetworkStandins::requests_to(const std::string& path) const {
  std::vector<Recorded> out;
  for (auto& r : requests())
    if (r.path == path) out.push_back(r);
  return out;
}

void NetworkStandins::answer(const httplib::Request& req, httplib::Response& res, const std::string& key) {
  // This is the reply when the key has no script or only an empty one.
  Reply reply{404, "no script"};
  const Recorded recorded{req.method, req.path, req.target, req.body, req.get_header_value("Content-Type")};
  // The hook is copied out under the lock and called without it, so a hook that calls requests()
  // or script() does not deadlock on the non-recursive mutex.
  std::function<void(const Recorded&)> hook;
  {
    std::lock_guard lock(mutex_);
    hook = hook_;
  }
  // The hook runs before the request is recorded, so requests() called inside it does not yet
  // include this request.
  if (hook) hook(recorded);
  {
    std::lock_guard lock(mutex_);
    recorded_.push_back(recorded);
    auto it = scripts_.find(key);
    if (it != scripts_.end() && !it->second.empty()) {
      reply = it->second.front();
      // The front reply is removed only while others remain, so a script of 500 then 200 answers
      // 500, 200, 200 and so on.
      if (it->second.size() > 1) it->second.pop_front();
    }
  }
  res.status = reply.status;
  // Every reply is labelled JSON, whatever its status.
  res.set_content(reply.body, "application/json");
}

// The given URL appears both at top level and inside config; ordered_json dumps the members in the
// order written here.
std::string NetworkStandins::register_reply(const std::string& scheduler_url, const std::string& enroll_token) {
  nlohmann::ordered_json reply = {
      {"node_id", "cp-node"},
      {"enroll_token", enroll_token},
      {"enroll_token_id", "et-1"},
      {"enroll_token_expires_at", "2026-06-01T10:00:00Z"},
      {"policy_token", "pt"},
      {"policy_expires_at", "2026-06-02T10:00:00Z"},
      {"policy_public_key", "ppk"},
      {"scheduler_url", scheduler_url},
      {"config", {{"scheduler_url", scheduler_url}, {"check_in_interval_seconds", 30}}},
  };
  return reply.dump();
}

}  // namespace tavrin::testing
