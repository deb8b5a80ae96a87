// The loopback listener's request as the browser (or anything else on this machine) sends it: the code and state
// reader and the callback test on any bytes. A code and state that read must be valid UTF-8, and must read back
// unchanged from a redirect that carries them percent-encoded.

#include <string>

#include "auth/oauth_callback.h"
#include "common/text.h"
#include "fuzz_support.h"

namespace {

// Every byte as "%XX", so the decoder alone decides what comes back.
std::string percent_encode_all(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = tavrin::fuzz::as_text(data, size);
  (void)tavrin::auth::is_callback_request(text);
  const auto callback = tavrin::auth::parse_oauth_callback(text);
  if (!callback) return 0;
  FUZZ_CHECK(tavrin::is_valid_utf8(callback->code), tavrin::fuzz::excerpt(callback->code));
  FUZZ_CHECK(tavrin::is_valid_utf8(callback->state), tavrin::fuzz::excerpt(callback->state));

  const std::string redirect = "GET /callback?code=" + percent_encode_all(callback->code) +
                               "&state=" + percent_encode_all(callback->state) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  FUZZ_CHECK(tavrin::auth::is_callback_request(redirect), tavrin::fuzz::excerpt(redirect));
  const auto again = tavrin::auth::parse_oauth_callback(redirect);
  FUZZ_CHECK(again.has_value(), tavrin::fuzz::excerpt(redirect));
  FUZZ_CHECK(again->code == callback->code && again->state == callback->state, tavrin::fuzz::excerpt(redirect));
  return 0;
}
