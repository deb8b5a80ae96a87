#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

// "YYYY-MM-DDTHH:MM:SS.mmmZ" for a UTC instant in Unix milliseconds.
std::string format_rfc3339_millis(int64_t unix_ms);

// Reads an RFC 3339 date-time: date and time separated by 'T', 't' or a space, any number of fraction
// digits (truncated to milliseconds), zone 'Z', 'z' or a numeric offset. Returns Unix milliseconds.
std::optional<int64_t> parse_rfc3339_millis(std::string_view text);

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t year, unsigned month, unsigned day);

}  // namespace tavrin
