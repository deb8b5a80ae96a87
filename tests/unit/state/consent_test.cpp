/*
 * Checks how the donor consent record is read from JSON, written back, and judged current. Read
 * cases pass a JSON value to donor_consent_from_value and compare the outcome with an expected
 * record or an exact error text. Write cases compare the output of donor_consent_to_text, and of
 * write_json over donor_consent_to_value, with fixed strings. The last two tests call
 * consent_is_current and mark_consent_revoked. Together the read and write cases show that a
 * missing version is filled in from the current version on read, while every write case emits the
 * version key.
 */
#include "state/consent.h"

#include <gtest/gtest.h>

#include "common/json_write.h"
#include "unit/state/record_cases.h"

namespace tavrin {
namespace {

using testing::check_read_cases;
using testing::fails;
using testing::json_of;
using testing::ReadCase;

// Builds the expected record from its three fields; the designated initializers must list the
// fields in their declared order.
DonorConsent consent(std::optional<std::string> granted, std::optional<std::string> revoked, std::string version) {
  return DonorConsent{
      .granted_at = std::move(granted), .revoked_at = std::move(revoked), .version = std::move(version)};
}

TEST(DonorConsentRead, EveryFieldHasADefault) {
  // Must equal the version the reader fills in when the version member is missing; the
  // consent_is_current cases treat this same string as the one current version.
  const std::string current = "2026.06.1";
  // The array form is positional (granted, revoked, version) and may be shorter than three
  // elements, with the missing trailing elements taking their defaults. Four elements fail with a
  // fewer-elements message. A null time becomes absent, but a null version fails in both the keyed
  // and the array form.
  const std::vector<ReadCase<DonorConsent>> cases = {
      {"empty object takes the current version", json_of("{}"), consent(std::nullopt, std::nullopt, current)},
      {"empty array the same", json_of("[]"), consent(std::nullopt, std::nullopt, current)},
      {"full object", json_of(R"({"granted_at":"g","revoked_at":"r","version":"1"})"), consent("g", "r", "1")},
      {"times are kept as text, empty included", json_of(R"({"granted_at":"","revoked_at":"not a time"})"),
       consent("", "not a time", current)},
      {"null times are absent", json_of(R"({"granted_at":null,"revoked_at":null,"version":""})"),
       consent(std::nullopt, std::nullopt, "")},
      {"one element", json_of(R"(["2026-01-02T03:04:05.678Z"])"),
       consent("2026-01-02T03:04:05.678Z", std::nullopt, current)},
      {"two elements", json_of(R"([null,"r"])"), consent(std::nullopt, "r", current)},
      {"three elements", json_of(R"(["g","r","v"])"), consent("g", "r", "v")},
      {"four elements", json_of(R"(["g","r","v","x"])"), fails("invalid length 4, expected fewer elements in array")},
      {"version null", json_of(R"({"version":null})"), fails("invalid type: null, expected a string")},
      {"version null in an array", json_of(R"([null,null,null])"), fails("invalid type: null, expected a string")},
      {"time as number", json_of(R"({"granted_at":5})"), fails("invalid type: integer `5`, expected a string")},
      {"number", json_of("5"), fails("invalid type: integer `5`, expected struct DonorConsent")},
      {"text", json_of(R"("2026.06.1")"), fails(R"(invalid type: string "2026.06.1", expected struct DonorConsent)")},
  };
  check_read_cases(cases, donor_consent_from_value, donor_consent_to_text);
}

TEST(DonorConsentWrite, TimesOnlyWhenPresentVersionAlways) {
  struct Case {
    DonorConsent consent;
    std::string text;
  };
  // Absent times are left out of the text rather than written as null, and the version key appears
  // even when its value is empty. Keys follow field order: granted_at, revoked_at, version.
  const std::vector<Case> cases = {
      {consent(std::nullopt, std::nullopt, ""), R"({"version":""})"},
      {consent("g", std::nullopt, "2026.06.1"), R"({"granted_at":"g","version":"2026.06.1"})"},
      {consent(std::nullopt, "r", "v"), R"({"revoked_at":"r","version":"v"})"},
      {consent("g", "r", "v"), R"({"granted_at":"g","revoked_at":"r","version":"v"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text;
    donor_consent_to_text(c.consent, text);
    EXPECT_EQ(text, c.text);
    // Field order and key order agree for this record.
    EXPECT_EQ(write_json(donor_consent_to_value(c.consent)), c.text);
  }
}

TEST(DonorConsent, CurrentOnlyWhenGrantedNotRevokedAndExactVersion) {
  struct Case {
    std::string name;
    DonorConsent consent;
    bool current;
  };
  // A record is current only with a grant, no revocation, and a version equal byte for byte to the
  // current one. A trailing space or a different last digit is enough to fail, and a revocation
  // without any grant is still not current.
  const std::vector<Case> cases = {
      {"granted, current version", consent("t", std::nullopt, "2026.06.1"), true},
      {"revoked", consent("t", "t2", "2026.06.1"), false},
      {"revoked without grant", consent(std::nullopt, "t2", "2026.06.1"), false},
      {"not granted", consent(std::nullopt, std::nullopt, "2026.06.1"), false},
      {"empty version", consent("t", std::nullopt, ""), false},
      {"last digit differs", consent("t", std::nullopt, "2026.06.2"), false},
      {"trailing space", consent("t", std::nullopt, "2026.06.1 "), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(consent_is_current(c.consent), c.current);
  }
}

TEST(DonorConsent, RevocationReplacesTheEarlierTimeAndKeepsTheRest) {
  // The record already holds a revocation time, so the test shows that the call overwrites an
  // existing value and leaves granted_at and version as they were.
  DonorConsent record = consent("g", "old", "2026.06.1");
  mark_consent_revoked(record, "2026-07-01T00:00:00.000Z");
  EXPECT_EQ(record, consent("g", "2026-07-01T00:00:00.000Z", "2026.06.1"));
  // revoked_at is now set, so the record is no longer current even though its grant and version
  // still match.
  EXPECT_FALSE(consent_is_current(record));
}

}  // namespace
}  // namespace tavrin
