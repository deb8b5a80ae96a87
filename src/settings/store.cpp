#include "settings/store.h"

#include <system_error>

#include "common/json_read.h"
#include "common/json_write.h"
#include "common/log.h"
#include "locations/locations.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "common/os_error.h"

namespace tavrin {
namespace fs = std::filesystem;

fs::path app_store_dir() {
  if (auto xdg = env_value("XDG_DATA_HOME"); xdg && fs::path(*xdg).is_absolute())
    return fs::path(*xdg) / kAppIdentifier;
  return platform::home_dir().value_or(fs::path(".")) / ".local/share" / kAppIdentifier;
}

Status create_private_dirs(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  if (dir.has_parent_path() && dir.parent_path() != dir) TRY_STATUS(create_private_dirs(dir.parent_path()));
  if (!fs::create_directory(dir, ec) && ec) return error("create " + dir.string() + ": " + os_error_text(ec));
  // Folders under the user's home that hold secrets stay the user's own (XDG asks for 0700 as well).
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  return {};
}

Result<std::shared_ptr<KeyValueStore>> KeyValueStore::load(fs::path path) {
  nlohmann::json entries = nlohmann::json::object();
  auto text =
      platform::read_user_file(path, platform::FinalLink::Follow, platform::UserFileRules{.cap = kStoreFileCap});
  if (text) {
    // Depth-limited: a value nested too deep is refused here, before any copy or write could recurse through it.
    auto parsed = read_json(text->bytes);
    if (!parsed) return error("parse " + path.string() + ": " + parsed.error());
    entries = std::move(*parsed);
    if (!entries.is_object()) return error("parse " + path.string() + ": the file does not hold a JSON object");
  } else if (text.error().kind != platform::UserFileError::Kind::Missing) {
    // Something is there that is no store file (a FIFO, a folder, a link to either or to nothing, a huge file):
    // not an empty store, or the next save would replace it.
    return error("read " + path.string() + ": " + text.error().text);
  }
  return std::shared_ptr<KeyValueStore>(new KeyValueStore(std::move(path), std::move(entries)));
}

std::optional<nlohmann::json> KeyValueStore::get(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return *it;
}

void KeyValueStore::set(const std::string& key, nlohmann::json value) {
  std::lock_guard lock(mutex_);
  entries_[key] = std::move(value);
}

void KeyValueStore::keep_unreadable_file_before_next_save() {
  std::lock_guard lock(mutex_);
  keep_unreadable_ = true;
}

Status KeyValueStore::save() const {
  std::lock_guard lock(mutex_);
  if (path_.has_parent_path()) TRY_STATUS(create_private_dirs(path_.parent_path()));
  if (keep_unreadable_) {
    fs::path kept = path_;
    kept += ".unreadable";
    // Private like the file itself: it may hold the enrollment token. No copy, no save: the file is not replaced.
    if (auto old = platform::read_state_file(path_, platform::FinalLink::Follow, kStoreFileCap)) {
      if (auto copied = platform::write_private_file(kept, *old, platform::FinalLink::Refuse); !copied)
        return error("write " + kept.string() + ": " + copied.error());
      log_fmt("{} held a value that could not be read; kept it as {}", path_.string(), kept.string());
    }
    keep_unreadable_ = false;
  }
  // nlohmann::json keeps members sorted, so the file's members are in key order at every level.
  const std::string text = write_json(entries_);
  // What is written must read back: a file over the reader's cap would be refused at the next start.
  if (text.size() > kStoreFileCap)
    return error("write " + path_.string() + ": more than " + std::to_string(kStoreFileCap) + " bytes");
  if (auto written = platform::write_private_file(path_, text, platform::FinalLink::Follow); !written)
    return error("write " + path_.string() + ": " + written.error());
  return {};
}

Result<std::shared_ptr<KeyValueStore>> StoreFolder::open(std::string_view name) {
  std::lock_guard lock(mutex_);
  if (auto it = open_.find(name); it != open_.end()) return it->second;
  // A store that failed to load is not remembered: a later open reads the file again.
  auto store = KeyValueStore::load(dir_ / name);
  if (!store) {
    log_fmt("store {} not opened: {}", name, store.error());
    return std::unexpected(std::move(store.error()));
  }
  open_.emplace(std::string(name), *store);
  return std::move(*store);
}

}  // namespace tavrin
