#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

// Home (or "." without one) joined with "Library/Application Support/Tavrin"; not created here.
std::filesystem::path app_data_dir();

// The folder that holds "Contents/MacOS/<executable>", when the executable sits in such a bundle.
std::optional<std::filesystem::path> running_bundle_root();
std::optional<std::filesystem::path> bundle_root_of(const std::filesystem::path& executable);

// An environment value, trimmed; absent when unset, not valid UTF-8 or blank.
std::optional<std::string> env_value(const char* name);

// A string key of "config.json" in the data directory, trimmed; absent on any failure or when blank.
std::optional<std::string> config_value(std::string_view key);

std::string scheduler_bind_host();

// QZ_QUARN_URL, then "quarn_url" of "config.json", then the public control plane.
std::string control_plane_url();
inline constexpr std::string_view kDefaultControlPlaneUrl = "https://quarn.dormiq.net";

// The folder this product is installed in: the bundle root when the executable sits in a bundle, else the
// executable's own folder. Absent when the executable cannot be found.
std::optional<std::string> install_folder();

// Whether a process that is not this product's side process listens on 127.0.0.1:port. `run_name` is the
// run folder whose "runtime.lock" would own the port: the port is ours only when that lock owns it (the
// process it describes, inside the install folder, holds the listening socket).
bool port_owned_by_foreign_process(uint16_t port, std::string_view run_name);
bool port_owned_by_foreign_process(uint16_t port, std::string_view run_name,
                                   const std::optional<std::string>& install_dir);

// Whether the lock in `run_name` owns a listener on `port` (nothing listening: false).
bool run_lock_owns_port(uint16_t port, std::string_view run_name, const std::optional<std::string>& install_dir);

}  // namespace tavrin
