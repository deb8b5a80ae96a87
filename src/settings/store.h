#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tavrin {

// The application's identifier; names its per-user folders (store folder, autostart entry).
inline constexpr std::string_view kAppIdentifier = "com.pellisk.tavrin.cabrane";

// ${XDG_DATA_HOME:-~/.local/share}/com.pellisk.tavrin.cabrane, the per-user application folder of the key-value
// stores. Not the data directory of the stack (app_data_dir). A relative XDG_DATA_HOME is ignored, as the XDG
// rules say.
[[nodiscard]] std::filesystem::path app_store_dir();

// Largest store file read or written. The settings record is a few kilobytes; the cap leaves room for growth
// while a link to /dev/zero or a huge file costs nothing.
inline constexpr std::size_t kStoreFileCap = 1024 * 1024;

// One key-value store file: a JSON object, its members in sorted key order, written through a temporary file and a
// rename with mode 0600 (the settings hold the enrollment token). Entries are serialised by the store's own lock.
class KeyValueStore {
 public:
  // Loads `path` when it exists; a missing file is an empty store. Anything else under the name that is not a
  // regular file of at most kStoreFileCap bytes holding a JSON object is an error ("read {}: {}", "parse {}: {}").
  [[nodiscard]] static Result<std::shared_ptr<KeyValueStore>> load(std::filesystem::path path);

  [[nodiscard]] std::optional<nlohmann::json> get(std::string_view key) const;
  void set(const std::string& key, nlohmann::json value);
  // Writes every entry, creating missing parent folders (mode 0700); refused when the text would exceed the cap.
  [[nodiscard]] Status save() const;
  // The file held a value its reader refused. The next save first keeps the file as it is on disk beside it
  // ("<name>.unreadable", replacing an older copy), so what could not be read is not lost for good.
  void keep_unreadable_file_before_next_save();

  const std::filesystem::path& path() const { return path_; }

 private:
  KeyValueStore(std::filesystem::path path, nlohmann::json entries)
      : path_(std::move(path)), entries_(std::move(entries)) {}

  std::filesystem::path path_;
  // Held across save too, so two saves never rename an older snapshot over a newer one.
  mutable std::mutex mutex_;
  nlohmann::json entries_;
  mutable bool keep_unreadable_ = false;
};

// The stores of one folder. Opening a name gives the store already open under it, so a store is read from disk
// once per run and later reads see what this run stored, not edits made by others meanwhile.
class StoreFolder {
 public:
  explicit StoreFolder(std::filesystem::path dir) : dir_(std::move(dir)) {}

  [[nodiscard]] Result<std::shared_ptr<KeyValueStore>> open(std::string_view name);
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<KeyValueStore>, std::less<>> open_;
};

// Creates `dir` and its missing parents, each new one readable by the user only.
[[nodiscard]] Status create_private_dirs(const std::filesystem::path& dir);

}  // namespace tavrin
