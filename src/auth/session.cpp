#include "auth/session.h"

#include <array>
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
    platform::remove_file_quietly(path);
    return error("could not write the engine session file: " + written.error());
  }
  return {};
}

namespace {

// What the last save or clear of this process asked of the credential-store entry: its text, or none for a
// delete. `generation` counts them. Guarded by session_entry_mutex(), which is never held across a store call:
// a store call can hang, and logout runs on the window's thread.
struct EntryWrites {
  uint64_t generation = 0;
  std::optional<std::string> latest;
};

EntryWrites& entry_writes() {
  static EntryWrites writes;
  return writes;
}

uint64_t entry_generation() {
  std::lock_guard lock(session_entry_mutex());
  return entry_writes().generation;
}

void announce_entry_write(std::optional<std::string> text) {
  std::lock_guard lock(session_entry_mutex());
  ++entry_writes().generation;
  entry_writes().latest = std::move(text);
}

}  // namespace

std::mutex& session_entry_mutex() {
  static std::mutex mutex;
  return mutex;
}

SessionStore::SessionStore(std::shared_ptr<platform::CredentialStore> store, std::function<fs::path()> data_home)
    : store_(std::move(store)), data_home_(std::move(data_home)) {}

std::optional<RiraveSession> SessionStore::load() const {
  // A load can take long (an unlock prompt, a locked store); a save or clear that begins meanwhile is newer
  // than anything this load read, and its write must win over the write-back below.
  const uint64_t started = entry_generation();
  std::optional<std::string> stored_text;
  std::optional<RiraveSession> stored;
  if (auto text = store_->get_password(kSessionService, kSessionAccount)) {
    stored_text = std::move(*text);
    if (auto parsed = parse_session_json(*stored_text)) stored = std::move(*parsed);
  }
  auto mirrored = read_session_mirror(data_home_());
  const bool disagree = stored && mirrored && stored->refresh_token != mirrored->refresh_token;
  auto merged = merge_sessions(std::move(stored), std::move(mirrored));
  if (!disagree || entry_generation() != started) return merged;
  // Another process may have rewritten the entry since it was read: only the text this load saw is replaced.
  auto current = store_->get_password(kSessionService, kSessionAccount);
  if (current && *current == *stored_text && entry_generation() == started) {
    std::string text;
    write_session_json(*merged, text);
    (void)store_->set_password(kSessionService, kSessionAccount, text);
    // A save or clear that ran beside that call may have landed first and been overwritten: put the newest
    // one back, for as long as more keep coming in.
    for (uint64_t seen = started;;) {
      std::optional<std::string> latest;
      {
        std::lock_guard lock(session_entry_mutex());
        if (entry_writes().generation == seen) break;
        seen = entry_writes().generation;
        latest = entry_writes().latest;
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

Status SessionStore::save(const RiraveSession& session) const {
  std::string text;
  write_session_json(session, text);
  announce_entry_write(text);
  if (auto stored = store_->set_password(kSessionService, kSessionAccount, text); !stored)
    return error(stored.error().text);
  const fs::path home = data_home_();
  if (auto mirrored = write_session_mirror(home, session); !mirrored) {
    // An old copy left beside the new entry would win the next load and bring the old session back.
    if (copy_remains(home / kSessionMirrorFile)) return error(mirrored.error());
    log_line("engine session mirror skipped: " + mirrored.error());
  }
  return {};
}

void SessionStore::save_mirror(const RiraveSession& session) const {
  if (auto mirrored = write_session_mirror(data_home_(), session); !mirrored)
    log_line("engine session mirror skipped: " + mirrored.error());
}

Status SessionStore::clear() const {
  const fs::path path = data_home_() / kSessionMirrorFile;
  std::optional<std::string> kept;
  std::error_code ec;
  fs::remove(path, ec);
  // A copy that stays signs the user back in at the next load: the logout has not happened.
  if (ec && copy_remains(path)) kept = "could not remove the engine session file: " + os_error_text(ec);
  announce_entry_write(std::nullopt);
  auto deleted = store_->delete_password(kSessionService, kSessionAccount);
  if (!deleted && deleted.error().kind != platform::CredentialErrorKind::NoEntry) return error(deleted.error().text);
  if (kept) return error(*kept);
  return {};
}

}  // namespace tavrin::auth
