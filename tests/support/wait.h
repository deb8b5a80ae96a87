#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace tavrin::testing {

// Polls until `done()` holds or the time-out passes; returns the last answer.
template <class Pred>
bool wait_until(Pred done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The content of a file another process writes (by rename), once it exists.
inline std::string await_file(const std::filesystem::path& path,
                              std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  if (!wait_until([&] { return std::filesystem::exists(path); }, timeout)) return {};
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace tavrin::testing
