#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/result.h"

namespace tavrin {

// The version of the consent text that a grant must name to count.
inline constexpr std::string_view kCurrentConsentVersion = "2026.06.1";

// The user's answer to the consent notice. The times are kept as the text read, unparsed. A fresh state, and a
// settings record without a consent member, hold the empty version (no consent text agreed to); a consent object
// without a version member reads as the current version.
struct DonorConsent {
  std::optional<std::string> granted_at;
  std::optional<std::string> revoked_at;
  std::string version;

  bool operator==(const DonorConsent&) const = default;
};

[[nodiscard]] std::string default_consent_version();

// Granted, not revoked, and for exactly the current consent text.
[[nodiscard]] bool consent_is_current(const DonorConsent& consent);

// Stamps the revocation time, replacing an earlier one; the grant time and version stay.
void mark_consent_revoked(DonorConsent& consent, std::string time);

[[nodiscard]] Result<DonorConsent> donor_consent_from_value(const nlohmann::json& value);
[[nodiscard]] nlohmann::json donor_consent_to_value(const DonorConsent& consent);
void donor_consent_to_text(const DonorConsent& consent, std::string& out);

// Defined for nlohmann::json (members sorted) and nlohmann::ordered_json (field order).
template <class Json>
Json record_json(const DonorConsent& consent);

}  // namespace tavrin
