#include "auth/session.h"

#include <array>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/json_write.h"
#include "common/log.h"
#include "common/os_error.h"
#include "platform/files.h"
#include "platform/private_file.h"
#include "state/record_reader.h"

namespace tavrin::auth {
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

struct Member {
  std::string_view key;
  std::string RiraveSession::*field;
};
constexpr std::array<Member, 4> kMembers{{
    {"user_id", &RiraveSession::user_id},
    {"org_id", &RiraveSession::org_id},
    {"access_token", &RiraveSession::access_token},
    {"refresh_token", &RiraveSession::refresh_token},
}};

}  // namespace

void write_session_json(const RiraveSession& session, std::string& out) {
  out += '{';
  bool first = true;
  for (const auto& member : kMembers) {
    if (!first) out += ',';
    first = false;
    append_json_string(out, member.key);
    out += ':';
    append_json_string(out, session.*member.field);
  }
  out += '}';
}

void write_session_json_pretty(const RiraveSession& session, std::string& out) {
  out += "{\n";
  bool first = true;
  for (const auto& member : kMembers) {
    if (!first) out += ",\n";
    first = false;
    out += "  ";
    append_json_string(out, member.key);
    out += ": ";
    append_json_string(out, session.*member.field);
  }
  out += "\n}";
}

Result<RiraveSession> parse_session_json(std::string_view text) {
  // The parser keeps the last of a repeated key, so repeats of the four members are caught as they are read.
  std::optional<std::string> repeated;
  std::array<bool, kMembers.size()> seen{};
  auto watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (depth == 1 && event == Json::parse_event_t::key && !repeated) {
      for (size_t i = 0; i < kMembers.size(); ++i) {
        if (parsed.get_ref<const std::string&>() != kMembers[i].key) continue;
        if (seen[i]) repeated = std::string(kMembers[i].key);
        seen[i] = true;
      }
    }
    return true;
  };
  Json value = Json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
  if (value.is_discarded()) return error("invalid JSON, expected struct RiraveSession");
  if (!value.is_object()) return error(records::invalid_type(value, "struct RiraveSession"));
  if (repeated) return error("duplicate field `" + *repeated + "`");
  RiraveSession session;
  for (const auto& member : kMembers) {
    auto it = value.find(member.key);
    if (it == value.end()) return error(records::missing_field(member.key));
    if (!it->is_string()) return error(records::invalid_type(*it, "a string"));
    session.*member.field = it->get<std::string>();
  }
  return session;
}

std::optional<RiraveSession> parse_session_mirror(std::string_view text) {
  Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  auto text_of = [&value](std::string_view key) -> std::optional<std::string> {
    auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto access = text_of("access_token");
  auto refresh = text_of("refresh_token");
  if (!access || access->empty() || !refresh || refresh->empty()) return std::nullopt;
  return RiraveSession{text_of("user_id").value_or(""), text_of("org_id").value_or(""), std::move(*access),
                       std::move(*refresh)};
}

std::optional<RiraveSession> merge_sessions(std::optional<RiraveSession> stored,
                                            std::optional<RiraveSession> mirrored) {
  if (!stored) return mirrored;
  if (!mirrored || mirrored->refresh_token == stored->refresh_token) return stored;
  RiraveSession merged = std::move(*mirrored);
  if (merged.user_id.empty()) merged.user_id = std::move(stored->user_id);
  if (merged.org_id.empty()) merged.org_id = std::move(stored->org_id);
  return merged;
}

Result<std::string> encode_session_reply(RiraveSession session) {
  std::string out;
  write_session_json(session, out);
  return out;
}

Result<std::string> encode_login_state_reply(std::optional<RiraveSession> session) {
  if (!session) return std::string("null");
  return encode_session_reply(std::move(*session));
}

namespace {

// Whether anything is left at `path`; a name that cannot even be looked at counts as left.
bool copy_remains(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

// A copy that is a link to a file of the user's (a dotfile manager's arrangement) holds its tokens in that file:
// removing the link alone would leave the session on disk, so that file is removed first. A link that cannot be
// followed to its end may lead to such a file all the same: then nothing is removed, and the link stays.
Status remove_linked_file(const fs::path& path) {
  const fs::path target = TRY(platform::file_to_replace(path, platform::FinalLink::Follow));
  std::error_code ec;
  if (target != path && !fs::remove(target, ec) && ec) return std::unexpected(os_error_text(ec));
  return {};
}

}  // namespace

std::optional<RiraveSession> read_session_mirror(const fs::path& data_home) {
  const fs::path path = data_home / kSessionMirrorFile;
  // A missing copy is the ordinary signed-out state; anything else that cannot be read is worth a line.
  if (!copy_remains(path)) return std::nullopt;
  auto text = platform::read_state_file(path, platform::FinalLink::Follow, kSessionMirrorCap);
  if (!text) {
    log_line("engine session file unreadable: " + text.error());
    return std::nullopt;
  }
  return parse_session_mirror(*text);
}

Status write_session_mirror(const fs::path& data_home, const RiraveSession& session) {
  const fs::path path = data_home / kSessionMirrorFile;
  std::string text;
  write_session_json_pretty(session, text);
  if (auto written = auth::write_private_file(path, text, platform::FinalLink::Follow); !written) {
    // The link goes only with the file it names: alone, its removal would hide tokens that stay in that file.
    if (remove_linked_file(path)) platform::remove_file_quietly(path);
    return error("could not write the engine session file: " + written.error());
  }
  return {};
}

namespace {

// The writes of this process to the credential-store entry and the copy. Guarded by a mutex that is never held
// across a store call: a store call can hang, and logout runs on the window's thread.
struct EntryWrites {
  std::mutex mutex;
  // Bumped when a save or clear begins and when it ends.
  uint64_t generation = 0;
  // Saves and clears under way.
  int active = 0;
  // What the newest save or clear asks of the entry: its text, or none for a delete.
  std::optional<std::string> latest;
  // Per copy path: the session of a copy that a save or clear could neither replace nor remove.
  std::map<fs::path, RiraveSession> stale_copies;
};

EntryWrites& entry_writes() {
  static EntryWrites writes;
  return writes;
}

// One save or clear, from its announcement to its answer.
class EntryWrite {
 public:
  explicit EntryWrite(std::optional<std::string> text) {
    auto& writes = entry_writes();
    std::lock_guard lock(writes.mutex);
    ++writes.generation;
    ++writes.active;
    writes.latest = std::move(text);
  }
  ~EntryWrite() {
    auto& writes = entry_writes();
    std::lock_guard lock(writes.mutex);
    ++writes.generation;
    --writes.active;
  }
  EntryWrite(const EntryWrite&) = delete;
  EntryWrite& operator=(const EntryWrite&) = delete;
};

// Where the writes stood when a load began. A load that began while a save was under way may have read the
// entry after the save wrote it and the copy before: its reconciliation then holds the older session.
struct LoadStart {
  uint64_t generation;
  bool quiet;  // no save or clear under way
};

LoadStart load_start() {
  auto& writes = entry_writes();
  std::lock_guard lock(writes.mutex);
  return {writes.generation, writes.active == 0};
}

bool unchanged_since(const LoadStart& start) {
  auto& writes = entry_writes();
  std::lock_guard lock(writes.mutex);
  return start.quiet && writes.generation == start.generation;
}

void remember_stale_copy(const fs::path& path, std::optional<RiraveSession> copy) {
  auto& writes = entry_writes();
  std::lock_guard lock(writes.mutex);
  if (copy) {
    writes.stale_copies[path] = std::move(*copy);
  } else {
    writes.stale_copies.erase(path);
  }
}

// A copy that still holds what a failed save or clear could not replace is no copy: the entry is newer. Any
// other content is the engine's, and the usual rule takes it over.
std::optional<RiraveSession> unless_stale(const fs::path& path, std::optional<RiraveSession> copy) {
  if (!copy) return copy;
  auto& writes = entry_writes();
  std::lock_guard lock(writes.mutex);
  auto stale = writes.stale_copies.find(path);
  if (stale == writes.stale_copies.end()) return copy;
  if (stale->second == *copy) return std::nullopt;
  writes.stale_copies.erase(stale);
  return copy;
}

}  // namespace

uint64_t session_write_generation() {
  auto& writes = entry_writes();
  std::lock_guard lock(writes.mutex);
  return writes.generation;
}

SessionStore::SessionStore(std::shared_ptr<platform::CredentialStore> store, std::function<fs::path()> data_home)
    : store_(std::move(store)), data_home_(std::move(data_home)) {}

std::optional<RiraveSession> SessionStore::load() const {
  // A load can take long (an unlock prompt, a locked store); a save or clear under way meanwhile is newer than
  // anything this load read, and its write must win over the write-back below.
  const LoadStart started = load_start();
  std::optional<std::string> stored_text;
  std::optional<RiraveSession> stored;
  if (auto text = store_->get_password(kSessionService, kSessionAccount)) {
    stored_text = std::move(*text);
    if (auto parsed = parse_session_json(*stored_text)) stored = std::move(*parsed);
  }
  const fs::path home = data_home_();
  auto mirrored = unless_stale(home / kSessionMirrorFile, read_session_mirror(home));
  const bool disagree = stored && mirrored && stored->refresh_token != mirrored->refresh_token;
  auto merged = merge_sessions(std::move(stored), std::move(mirrored));
  if (!disagree || !unchanged_since(started)) return merged;
  // Another process may have rewritten the entry since it was read: only the text this load saw is replaced.
  auto current = store_->get_password(kSessionService, kSessionAccount);
  if (current && *current == *stored_text && unchanged_since(started)) {
    std::string text;
    write_session_json(*merged, text);
    (void)store_->set_password(kSessionService, kSessionAccount, text);
    // A save or clear that began beside that call may have landed first and been overwritten: put the newest
    // one back, for as long as more keep coming in.
    auto& writes = entry_writes();
    for (uint64_t seen = started.generation;;) {
      std::optional<std::string> latest;
      {
        std::lock_guard lock(writes.mutex);
        if (writes.generation == seen) break;
        seen = writes.generation;
        latest = writes.latest;
      }
      if (latest) {
        (void)store_->set_password(kSessionService, kSessionAccount, *latest);
      } else {
        (void)store_->delete_password(kSessionService, kSessionAccount);
      }
    }
  }
  return merged;
}

Status SessionStore::write_copy(const fs::path& home, const RiraveSession& session) const {
  const fs::path path = home / kSessionMirrorFile;
  auto mirrored = write_session_mirror(home, session);
  if (!mirrored && copy_remains(path)) {
    // An old copy left beside the new entry would win the next load and bring the old session back.
    remember_stale_copy(path, read_session_mirror(home));
    return error(mirrored.error());
  }
  remember_stale_copy(path, std::nullopt);
  if (!mirrored) log_line("engine session mirror skipped: " + mirrored.error());
  return {};
}

Status SessionStore::save(const RiraveSession& session, OnStoreRefusal on_refusal) const {
  std::string text;
  write_session_json(session, text);
  EntryWrite write(text);
  const fs::path home = data_home_();
  if (auto stored = store_->set_password(kSessionService, kSessionAccount, text); !stored) {
    if (on_refusal == OnStoreRefusal::WriteCopy) {
      if (auto copied = write_copy(home, session); !copied)
        log_line("engine session mirror skipped: " + copied.error());
    }
    return error(stored.error().text);
  }
  return write_copy(home, session);
}

Status SessionStore::clear() const {
  EntryWrite write(std::nullopt);
  const fs::path path = data_home_() / kSessionMirrorFile;
  std::optional<std::string> kept;
  Status removed = remove_linked_file(path);
  if (std::error_code ec; removed && !fs::remove(path, ec) && ec) removed = std::unexpected(os_error_text(ec));
  // A copy that stays signs the user back in at the next load: the logout has not happened.
  if (!removed && copy_remains(path)) {
    kept = "could not remove the engine session file: " + removed.error();
    remember_stale_copy(path, read_session_mirror(path.parent_path()));
  } else {
    remember_stale_copy(path, std::nullopt);
  }
  auto deleted = store_->delete_password(kSessionService, kSessionAccount);
  if (!deleted && deleted.error().kind != platform::CredentialErrorKind::NoEntry) return error(deleted.error().text);
  if (kept) return error(*kept);
  return {};
}

}  // namespace tavrin::auth
