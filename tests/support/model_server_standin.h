#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/child_process.h"
#include "platform/net.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace tavrin::testing {

// The model-server stand-in (STANDIN_OLLAMA) on a free loopback port: `models` listed at start (comma-separated),
// `pulls` saying how "/api/pull" answers each model name. It records every pull it is asked for, and a test can
// hold every pull open after its scripted pieces (a server gone quiet). Stopped with the object.
class ModelServerStandin {
 public:
  explicit ModelServerStandin(const std::string& models, const nlohmann::json& pulls = nlohmann::json::object())
      : port_(platform::free_loopback_port().value()) {
    platform::SpawnOptions options;
    options.program = STANDIN_OLLAMA;
    options.args = {std::to_string(port_)};
    std::filesystem::create_directories(record_dir());
    options.env = {{"STANDIN_MODELS", models},
                   {"STANDIN_PULL_SCRIPT", dir_.write("pulls.json", pulls.dump()).string()},
                   {"STANDIN_RECORD_DIR", record_dir().string()}};
    options.stdin_mode = platform::StdinMode::Null;
    child_.emplace(platform::ChildProcess::spawn(options).value());
    EXPECT_TRUE(wait_until([&] { return platform::tcp_connect("127.0.0.1", port_, std::chrono::milliseconds(200)); }));
  }
  ~ModelServerStandin() {
    release_pulls();
    child_->kill();
    (void)child_->wait();
  }
  ModelServerStandin(const ModelServerStandin&) = delete;
  ModelServerStandin& operator=(const ModelServerStandin&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // How many times "/api/pull" was asked for `name` (counted when each request arrives).
  int pulls_of(const std::string& name) const {
    std::ifstream in(record_dir() / "ollama.pulls");
    int count = 0;
    for (std::string line; std::getline(in, line);) count += line == name;
    return count;
  }
  // While held, every pull stops after its scripted pieces and sends nothing more.
  void hold_pulls() const { std::ofstream(record_dir() / "ollama.hold_api_pull").put('\n'); }
  void release_pulls() const { std::filesystem::remove(record_dir() / "ollama.hold_api_pull"); }
  // From now on requests for `path` (e.g. "/api/tags") fail with 503.
  void refuse(std::string path) const {
    std::replace(path.begin(), path.end(), '/', '_');
    std::ofstream(record_dir() / ("ollama.refuse" + path)).put('\n');
  }

 private:
  std::filesystem::path record_dir() const { return dir_ / "record"; }

  TempDir dir_;
  uint16_t port_;
  std::optional<platform::ChildProcess> child_;
};

// A loopback address nothing listens on.
inline std::string closed_model_server_url() {
  return "http://127.0.0.1:" + std::to_string(platform::free_loopback_port().value());
}

}  // namespace tavrin::testing
