#include "common/time.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

TEST(Rfc3339, FormatsUtcWithThreeFractionDigits) {
  EXPECT_EQ(format_rfc3339_millis(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(format_rfc3339_millis(1'700'000'000'123), "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(format_rfc3339_millis(951'782'400'007), "2000-02-29T00:00:00.007Z");
  EXPECT_EQ(format_rfc3339_millis(-1), "1969-12-31T23:59:59.999Z");
}

TEST(Rfc3339, Parses) {
  struct Case {
    std::string text;
    std::optional<int64_t> ms;
  };
  const std::vector<Case> cases = {
      {"2023-11-14T22:13:20.123Z", 1'700'000'000'123},
      {"2023-11-14t22:13:20.123z", 1'700'000'000'123},
      {"2023-11-14 22:13:20Z", 1'700'000'000'000},
      {"2023-11-14T22:13:20.1239999Z", 1'700'000'000'123},  // extra digits truncated
      {"2023-11-14T22:13:20.5Z", 1'700'000'000'500},
      {"2023-11-14T23:13:20.000+01:00", 1'700'000'000'000},
      {"2023-11-14T21:43:20-00:30", 1'700'000'000'000},
      {"1969-12-31T23:59:59.999Z", -1},
      {"2024-02-29T00:00:00Z", 1'709'164'800'000},
      {"2023-02-29T00:00:00Z", std::nullopt},  // not a leap year
      {"2023-11-14T22:13:20", std::nullopt},   // zone required
      {"2023-11-14T22:13:20.Z", std::nullopt},
      {"2023-11-14T24:00:00Z", std::nullopt},
      {"2023-11-14T22:13:20Z ", std::nullopt},
      {"2023-11-14X22:13:20Z", std::nullopt},
      {"23-11-14T22:13:20Z", std::nullopt},
      {"2023-11-14T22:13:20+0100", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_rfc3339_millis(c.text), c.ms);
  }
}

TEST(Rfc3339, RoundTripsAcrossCenturies) {
  for (int64_t ms : {int64_t{0}, int64_t{4'102'444'800'000}, int64_t{-2'208'988'800'001}, int64_t{253'402'300'799'999}}) {
    SCOPED_TRACE(ms);
    EXPECT_EQ(parse_rfc3339_millis(format_rfc3339_millis(ms)), ms);
  }
}

}  // namespace
}  // namespace tavrin
