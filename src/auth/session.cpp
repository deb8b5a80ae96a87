#include "auth/session.h"

#include <array>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/json_write.h"
#include "common/log.h"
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

std::optional<RiraveSession> read_session_mirror(const fs::path& data_home) {
  auto text = platform::read_file(data_home / kSessionMirrorFile);
  if (!text) return std::nullopt;
  return parse_session_mirror(*text);
}

Status write_session_mirror(const fs::path& data_home, const RiraveSession& session) {
  const fs::path path = data_home / kSessionMirrorFile;
  std::string text;
  write_session_json_pretty(session, text);
  if (auto written = write_private_file(path, text); !written) {
    platform::remove_file_quietly(path);
    return error("could not write the engine session file: " + written.error());
  }
  return {};
}

std::mutex& session_entry_mutex() {
  static std::mutex mutex;
  return mutex;
}

SessionStore::SessionStore(std::shared_ptr<platform::CredentialStore> store, std::function<fs::path()> data_home)
    : store_(std::move(store)), data_home_(std::move(data_home)) {}

std::optional<RiraveSession> SessionStore::load() const {
  std::optional<std::string> stored_text;
  std::optional<RiraveSession> stored;
  if (auto text = store_->get_password(kSessionService, kSessionAccount)) {
    stored_text = std::move(*text);
    if (auto parsed = parse_session_json(*stored_text)) stored = std::move(*parsed);
  }
  auto mirrored = read_session_mirror(data_home_());
  const bool disagree = stored && mirrored && stored->refresh_token != mirrored->refresh_token;
  auto merged = merge_sessions(std::move(stored), std::move(mirrored));
  if (disagree) {
    // This read may have been slow (a prompt, a locked store) and a sign-in or refresh may have saved newer
    // tokens meanwhile; they must not be overwritten with what this load saw.
    std::lock_guard lock(session_entry_mutex());
    auto current = store_->get_password(kSessionService, kSessionAccount);
    if (current && *current == *stored_text) {
      std::string text;
      write_session_json(*merged, text);
      (void)store_->set_password(kSessionService, kSessionAccount, text);
    }
  }
  return merged;
}

Status SessionStore::save(const RiraveSession& session) const {
  std::string text;
  write_session_json(session, text);
  {
    std::lock_guard lock(session_entry_mutex());
    if (auto stored = store_->set_password(kSessionService, kSessionAccount, text); !stored)
      return error(stored.error().text);
  }
  save_mirror(session);
  return {};
}

void SessionStore::save_mirror(const RiraveSession& session) const {
  if (auto mirrored = write_session_mirror(data_home_(), session); !mirrored)
    log_line("engine session mirror skipped: " + mirrored.error());
}

Status SessionStore::clear() const {
  platform::remove_file_quietly(data_home_() / kSessionMirrorFile);
  std::lock_guard lock(session_entry_mutex());
  auto deleted = store_->delete_password(kSessionService, kSessionAccount);
  if (!deleted && deleted.error().kind != platform::CredentialErrorKind::NoEntry) return error(deleted.error().text);
  return {};
}

}  // namespace tavrin::auth
