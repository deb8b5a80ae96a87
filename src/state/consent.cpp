/*
 * Reads, writes and judges the donor consent record. The reader fills every missing field with a
 * default. The writer leaves out absent times, so a written record reads back equal.
 * consent_is_current is the single test that the status reply uses for consent_active.
 */
#include "state/consent.h"

#include "common/json_write.h"
#include "state/record_reader.h"

namespace tavrin {

using namespace records;

std::string default_consent_version() { return std::string(kCurrentConsentVersion); }

bool consent_is_current(const DonorConsent& consent) {
  // Worked example: a fresh state has a granted time absent and the empty version, so this is
  // false. After a grant naming kCurrentConsentVersion it is true, and any later revocation makes
  // it false again.
  return consent.granted_at.has_value() && !consent.revoked_at.has_value() && consent.version == kCurrentConsentVersion;
}

void mark_consent_revoked(DonorConsent& consent, std::string time) { consent.revoked_at = std::move(time); }

// Worked example: a positional form holding only a grant time reads with revoked_at absent and
// version set to the current text, so consent_is_current holds.
Result<DonorConsent> donor_consent_from_value(const nlohmann::json& value) {
  // Every field has a default, so the positional form may stop after any element.
  static const std::vector<Field<DonorConsent>> kFields = {
      defaulted_field("granted_at", &DonorConsent::granted_at, nullable(read_string),
                      [] { return std::optional<std::string>(); }),
      defaulted_field("revoked_at", &DonorConsent::revoked_at, nullable(read_string),
                      [] { return std::optional<std::string>(); }),
      defaulted_field("version", &DonorConsent::version, read_string, default_consent_version),
  };
  return read_record(value, "DonorConsent", kFields);
}

template <class Json>
Json record_json(const DonorConsent& consent) {
  Json out = Json::object();
  // Absent times are omitted rather than written as null, while the version is always written.
  if (consent.granted_at) out["granted_at"] = *consent.granted_at;
  if (consent.revoked_at) out["revoked_at"] = *consent.revoked_at;
  out["version"] = consent.version;
  return out;
}

template nlohmann::json record_json<nlohmann::json>(const DonorConsent&);
template nlohmann::ordered_json record_json<nlohmann::ordered_json>(const DonorConsent&);

nlohmann::json donor_consent_to_value(const DonorConsent& consent) { return record_json<nlohmann::json>(consent); }

void donor_consent_to_text(const DonorConsent& consent, std::string& out) {
  append_json(out, record_json<nlohmann::ordered_json>(consent));
}

}  // namespace tavrin
