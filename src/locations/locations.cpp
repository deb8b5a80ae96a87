/*
 * Works out where the app keeps its data and where its bundle lies, and reads settings from the
 * environment or from config.json. Blank or invalid UTF-8 values count as unset at both sources,
 * and the environment wins over the file. It also decides whether a listener on a local port
 * belongs to another process by checking the run's runtime lock.
 */
#include "locations/locations.h"

#include <nlohmann/json.hpp>

#include <cstdlib>

#include "common/json_read.h"
#include "common/text.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/paths.h"
#include "zelt-runtime-manager/runtime_lock.h"

namespace tavrin {
namespace fs = std::filesystem;

fs::path app_data_dir() {
  // The same relative path on every platform, forward slashes included.
  fs::path home = platform::home_dir().value_or(fs::path("."));
  return home / "Library/Application Support/Tavrin";
}

std::optional<fs::path> bundle_root_of(const fs::path& executable) {
  const fs::path macos = executable.parent_path();
  const fs::path contents = macos.parent_path();
  // Example: "/Applications/Tavrin.app/Contents/MacOS/tavrin" gives "/Applications/Tavrin.app".
  // The equality test catches the root, whose parent is itself.
  if (macos.empty() || contents.empty() || macos == contents) return std::nullopt;
  if (macos.filename().string() != "MacOS" || contents.filename().string() != "Contents") return std::nullopt;
  return contents.parent_path();
}

std::optional<fs::path> running_bundle_root() {
  auto exe = platform::executable_path();
  if (!exe) return std::nullopt;
  return bundle_root_of(*exe);
}

namespace {

std::optional<std::string> non_blank(std::string_view raw) {
  // Invalid UTF-8 and whitespace-only text are both treated as absent.
  if (!is_valid_utf8(raw)) return std::nullopt;
  std::string_view trimmed = trim_unicode_whitespace(raw);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

std::optional<std::string> env_value(const char* name) {
  const char* raw = std::getenv(name);
  if (!raw) return std::nullopt;
  return non_blank(raw);
}

std::optional<std::string> config_value(std::string_view key) {
  // A missing, unreadable, invalid or non-object file, or a non-string value, gives nullopt rather
  // than an error.
  auto text = platform::read_state_file(app_data_dir() / "config.json", platform::FinalLink::Follow);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  auto doc = read_json(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto it = doc->find(key);
  if (it == doc->end() || !it->is_string()) return std::nullopt;
  return non_blank(it->get_ref<const std::string&>());
}

std::string scheduler_bind_host() { return env_value("QZ_SCHEDULER_BIND_HOST").value_or("127.0.0.1"); }

std::string control_plane_url() {
  if (auto env = env_value("QZ_QUARN_URL")) return *env;
  if (auto file = config_value("quarn_url")) return *file;
  return std::string(kDefaultControlPlaneUrl);
}

std::optional<std::string> install_folder() {
  // Outside a bundle, the executable's own folder is used.
  if (auto bundle = running_bundle_root()) return utf8_lossy(bundle->string());
  if (auto dir = platform::executable_dir()) return utf8_lossy(dir->string());
  return std::nullopt;
}

bool run_lock_owns_port(uint16_t port, std::string_view run_name, const std::optional<std::string>& install_dir) {
  const auto lock = zelt::runtime::read_runtime_lock(app_data_dir() / "run" / run_name / "runtime.lock");
  // A missing or unreadable lock means the port is not ours.
  return lock && zelt::runtime::lock_owns_port(*lock, port, install_dir);
}

bool port_owned_by_foreign_process(uint16_t port, std::string_view run_name,
                                   const std::optional<std::string>& install_dir) {
  // A bounded connect: a listener that never answers must not hold start-up.
  if (!platform::tcp_connect("127.0.0.1", port, std::chrono::seconds(1))) return false;
  // The pid must still be the process the lock was written for and hold the listener itself: a recycled
  // pid, or a live side process beside a squatter, must not make a foreign listener look like ours.
  return !run_lock_owns_port(port, run_name, install_dir);
}

bool port_owned_by_foreign_process(uint16_t port, std::string_view run_name) {
  return port_owned_by_foreign_process(port, run_name, install_folder());
}

}  // namespace tavrin
