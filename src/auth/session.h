#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/credential_store.h"

namespace tavrin::auth {

// The signed-in user's session as the identity service issued it.
struct RiraveSession {
  std::string user_id;
  std::string org_id;
  std::string access_token;  // a JWT whose payload carries "exp"
  std::string refresh_token;

  bool operator==(const RiraveSession&) const = default;
};

// The credential-store entry of the session and the engine's mirror file in the data home.
inline constexpr std::string_view kSessionService = "com.pellisk.tavrin";
inline constexpr std::string_view kSessionAccount = "rirave-session";
inline constexpr std::string_view kSessionMirrorFile = "rirave_session.json";

// Compact form: {"user_id":…,"org_id":…,"access_token":…,"refresh_token":…}, no white space. The credential
// store's password and the reply of the session commands.
void write_session_json(const RiraveSession& session, std::string& out);
// Indented form of the mirror file: one member per line, two spaces in, no line feed after the closing brace.
void write_session_json_pretty(const RiraveSession& session, std::string& out);

// The strict reader (credential-store text, sign-in reply): one JSON object with nothing but white space after
// it; the four members each once and strings, in any order; other members skipped.
[[nodiscard]] Result<RiraveSession> parse_session_json(std::string_view text);
// The mirror's lenient reader: both tokens must be non-empty strings; an id that is not a string reads as "".
[[nodiscard]] std::optional<RiraveSession> parse_session_mirror(std::string_view text);

// Reconciles the credential store's record with the mirror's: the mirror wins when their refresh tokens differ
// (the engine rotated them), keeping the store's ids where the mirror's are empty.
[[nodiscard]] std::optional<RiraveSession> merge_sessions(std::optional<RiraveSession> stored,
                                                          std::optional<RiraveSession> mirrored);

// The reply of refresh_session and of sign-in: the compact form.
[[nodiscard]] Result<std::string> encode_session_reply(RiraveSession session);
// The reply of get_login_state: the compact form, or null.
[[nodiscard]] Result<std::string> encode_login_state_reply(std::optional<RiraveSession> session);

// The store refuses a compact session over 1280 UTF-16 units, at most 3840 bytes of UTF-8; the engine may
// rewrite the copy with other spacing or members of its own, so it gets a few times that.
inline constexpr size_t kSessionMirrorCap = 16 * 1024;

// Read through the bounded reader: a FIFO, a device, a folder or a file over kSessionMirrorCap yields no session
// and the line "engine session file unreadable: …"; a missing file yields none silently.
[[nodiscard]] std::optional<RiraveSession> read_session_mirror(const std::filesystem::path& data_home);
// Writes the mirror through the private file writer; on failure the file at the path is removed and the text
// is "could not write the engine session file: {}".
[[nodiscard]] Status write_session_mirror(const std::filesystem::path& data_home, const RiraveSession& session);

// What a save does when the credential store refuses the new session.
enum class OnStoreRefusal {
  LeaveCopy,  // nothing is changed
  WriteCopy,  // the copy still gets the session, so tokens the identity service has already rotated survive
};

// The stored session in its two places. Holds no session between calls: each call asks the credential store
// and the file system again. Every call blocks on the credential store.
//
// A load's write-back never stands over a save or clear of this process that was under way at any moment since
// the load began: it is skipped, or, when the save or clear began beside the write-back itself, that call's
// text is put back after it. A copy that a save or clear could neither replace nor remove is remembered, and
// while it stays as it was a load no longer takes it over: the credential store's newer session stands.
class SessionStore {
 public:
  SessionStore(std::shared_ptr<platform::CredentialStore> store, std::function<std::filesystem::path()> data_home);

  // Both copies read and reconciled; when they disagree on the refresh token, the reconciled record is written
  // back to the credential store, unless a save or clear of this process was under way when this load began or
  // began since (theirs is newer; one that ran beside the write-back is put back after it). Never fails: any
  // failure reads as no record.
  [[nodiscard]] std::optional<RiraveSession> load() const;
  // Credential store first (its error returned; with OnStoreRefusal::WriteCopy the copy is still written), then
  // the mirror. A mirror that cannot be written is removed, logged as "engine session mirror skipped: …", and
  // the save succeeds; one that can be neither written nor removed fails the save with "could not write the
  // engine session file: …" (the store already holds the new session).
  [[nodiscard]] Status save(const RiraveSession& session, OnStoreRefusal on_refusal = OnStoreRefusal::LeaveCopy) const;
  // Mirror first, then the credential-store entry (a missing entry counts as deleted). The store's error comes
  // first; a mirror that is still there afterwards is "could not remove the engine session file: …".
  [[nodiscard]] Status clear() const;

  std::filesystem::path data_home() const { return data_home_(); }

 private:
  // Writes the copy; a failure is logged as "engine session mirror skipped: …" when the copy is gone, and
  // returned when an old one stays (which is then remembered as stale).
  [[nodiscard]] Status write_copy(const std::filesystem::path& home, const RiraveSession& session) const;

  std::shared_ptr<platform::CredentialStore> store_;
  std::function<std::filesystem::path()> data_home_;
};

// Changes whenever a save or clear of this process begins and again when it ends. A load that began under one
// value and finished under another may hold what that call replaced, so whoever wants the state after a save
// or clear answered must not take such a load's answer.
[[nodiscard]] uint64_t session_write_generation();

}  // namespace tavrin::auth
