// The stored session as the credential store, the engine's mirror file and the sign-in reply hand it back: the
// strict reader and the mirror's lenient reader on any bytes. A session that reads must come back unchanged from
// the compact text and from the mirror's indented text the shell writes.

#include <string>

#include "auth/session.h"
#include "fuzz_support.h"

namespace {

using tavrin::auth::RiraveSession;

void check_compact_reads_back(const RiraveSession& session) {
  std::string compact;
  tavrin::auth::write_session_json(session, compact);
  tavrin::fuzz::check_reads_back(tavrin::auth::parse_session_json, session, compact);
}

// The mirror is only ever written for a session with both tokens, which is all its reader takes.
void check_mirror_reads_back(const RiraveSession& session) {
  std::string pretty;
  tavrin::auth::write_session_json_pretty(session, pretty);
  const auto strict = tavrin::auth::parse_session_json(pretty);
  FUZZ_CHECK(strict.has_value() && *strict == session, tavrin::fuzz::excerpt(pretty));
  const auto lenient = tavrin::auth::parse_session_mirror(pretty);
  const bool readable = !session.access_token.empty() && !session.refresh_token.empty();
  FUZZ_CHECK(lenient.has_value() == readable, tavrin::fuzz::excerpt(pretty));
  if (readable) FUZZ_CHECK(*lenient == session, tavrin::fuzz::excerpt(pretty));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = tavrin::fuzz::as_text(data, size);
  const auto stored = tavrin::auth::parse_session_json(text);
  const auto mirrored = tavrin::auth::parse_session_mirror(text);
  if (stored) {
    check_compact_reads_back(*stored);
    check_mirror_reads_back(*stored);
  }
  if (mirrored) {
    FUZZ_CHECK(!mirrored->access_token.empty() && !mirrored->refresh_token.empty(), tavrin::fuzz::excerpt(text));
    check_compact_reads_back(*mirrored);
    check_mirror_reads_back(*mirrored);
  }
  // Whatever reads strictly reads as the mirror too when both tokens are there.
  if (stored && !stored->access_token.empty() && !stored->refresh_token.empty())
    FUZZ_CHECK(mirrored.has_value() && *mirrored == *stored, tavrin::fuzz::excerpt(text));
  // The mirror wins a disagreement on the refresh token; the reconciled record holds one of the two.
  const auto merged = tavrin::auth::merge_sessions(stored ? std::optional(*stored) : std::nullopt, mirrored);
  FUZZ_CHECK(merged.has_value() == (stored || mirrored), tavrin::fuzz::excerpt(text));
  return 0;
}
