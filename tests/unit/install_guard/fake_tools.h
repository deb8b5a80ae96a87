#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "install_guard/duplicate_scan.h"
#include "platform/tool_runner.h"

namespace tavrin::testing {

// Answers each command line ("tool arg arg ...") from a table and records every call; a command line that is not
// in the table behaves like a tool that is not installed.
class FakeTools final : public platform::ToolRunner {
 public:
  struct Call {
    std::string tool;
    std::vector<std::string> args;
    std::chrono::milliseconds timeout;
  };

  Result<platform::ToolOutput> run(const std::string& tool, const std::vector<std::string>& args,
                                   std::chrono::milliseconds timeout) override {
    calls.push_back({tool, args, timeout});
    auto it = answers.find(command_line(tool, args));
    if (it == answers.end()) return error("No such file or directory (os error 2)");
    return it->second;
  }

  static std::string command_line(const std::string& tool, const std::vector<std::string>& args) {
    std::string line = tool;
    for (const auto& arg : args) line += " " + arg;
    return line;
  }

  std::vector<std::string> tools_called() const {
    std::vector<std::string> out;
    for (const auto& call : calls) out.push_back(call.tool);
    return out;
  }

  std::map<std::string, Result<platform::ToolOutput>> answers;
  std::vector<Call> calls;
};

inline platform::ToolOutput exited(int code, std::string out = {}) { return {{code, 0}, std::move(out)}; }

inline const std::string kMdfindLine =
    "/usr/bin/mdfind kMDItemCFBundleIdentifier == 'com.pellisk.tavrin.cabrane'";

inline std::string diskutil_line(const std::string& mount) { return "/usr/sbin/diskutil info -plist " + mount; }

inline std::string bus_protocol_plist(const std::string& protocol) {
  return "<?xml version=\"1.0\"?>\n<plist version=\"1.0\">\n<dict>\n\t<key>BusProtocol</key>\n\t<string>" + protocol +
         "</string>\n</dict>\n</plist>\n";
}

inline const std::string kOurPlist =
    "<plist><dict><key>CFBundleIdentifier</key><string>com.pellisk.tavrin.cabrane</string></dict></plist>";

// A file system of named bundles: paths resolve to themselves (or to a link's target) and hold the plists given.
struct FakeFiles {
  std::map<std::filesystem::path, std::filesystem::path> links;
  std::map<std::filesystem::path, std::string> files;
  std::vector<std::filesystem::path> existing;

  GuardHost host(platform::ToolRunner& tools, std::function<std::vector<std::filesystem::path>()> running = {}) const {
    GuardHost h;
    h.tools = &tools;
    h.canonical = [this](std::filesystem::path p) -> Result<std::filesystem::path> {
      // As the system does, the path ends at its first NUL.
      p = p.native().substr(0, p.native().find('\0'));
      if (auto it = links.find(p); it != links.end()) return it->second;
      for (const auto& e : existing)
        if (e == p) return p;
      return error("No such file or directory (os error 2)");
    };
    h.read_file = [this](const std::filesystem::path& p) -> Result<std::string> {
      if (auto it = files.find(p); it != files.end()) return it->second;
      return error("No such file or directory (os error 2)");
    };
    h.running_copy_paths = running ? running : [] { return std::vector<std::filesystem::path>{}; };
    return h;
  }

  void add_bundle(const std::filesystem::path& bundle, const std::string& plist = kOurPlist) {
    existing.push_back(bundle);
    files[bundle / "Contents" / "Info.plist"] = plist;
  }
};

}  // namespace tavrin::testing
