#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "onboarding/host_probe.h"
#include "platform/host_facts.h"
#include "platform/tool_runner.h"

namespace tavrin::testing {

// Answers each command line ("tool arg arg ...") from a table and records every call; a command line that is not
// in the table behaves like a tool that cannot start.
class FakeTools final : public platform::ToolRunner {
 public:
  struct Call {
    std::string line;
    std::chrono::milliseconds timeout;
  };

  Result<platform::ToolOutput> run(const std::string& tool, const std::vector<std::string>& args,
                                   std::chrono::milliseconds timeout) override {
    std::string line = tool;
    for (const auto& arg : args) line += " " + arg;
    std::lock_guard lock(mutex_);
    calls.push_back({line, timeout});
    auto it = answers.find(line);
    if (it == answers.end()) return error("No such file or directory (os error 2)");
    return it->second;
  }

  size_t count(const std::string& line) const {
    size_t n = 0;
    for (const auto& call : calls) n += call.line == line ? 1 : 0;
    return n;
  }

  std::map<std::string, Result<platform::ToolOutput>> answers;
  std::vector<Call> calls;

 private:
  std::mutex mutex_;
};

inline platform::ToolOutput exited(int code, std::string out = {}) { return {{code, 0}, std::move(out)}; }

inline const std::string kNvidiaSmi = "/usr/bin/nvidia-smi --query-gpu=name,memory.total --format=csv,noheader,nounits";
inline const std::string kOllamaVersion = "/usr/bin/ollama --version";

// Every program is found in /usr/bin; whether it runs is the FakeTools' answer.
inline ProgramLookup programs_in_usr_bin() {
  return [](std::string_view name) -> std::optional<std::filesystem::path> {
    return std::filesystem::path("/usr/bin") / std::string(name);
  };
}

// Host facts given as text, counting how often each part is read.
class FakeFacts final : public platform::HostFacts {
 public:
  std::string memory_and_disk_lines() override {
    ++memory_reads;
    return memory_and_disk;
  }
  std::string adapter_lines() override {
    ++adapter_reads;
    return adapters;
  }
  unsigned logical_processors() override { return processors; }

  std::string memory_and_disk;
  std::string adapters;
  unsigned processors = 8;
  std::atomic<int> memory_reads = 0;
  std::atomic<int> adapter_reads = 0;
};

}  // namespace tavrin::testing
