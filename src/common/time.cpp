/*
 * Converts between Unix milliseconds and RFC 3339 text using day counts of the proleptic Gregorian
 * calendar. Formatting floors the instant to a whole day, turns that day into a civil date and
 * prints the time of day. Parsing reads the fields with a small forward-only Cursor and checks
 * their ranges. It then turns the date, time, fraction and offset back into milliseconds through
 * days_from_civil.
 */
#include "common/time.h"

#include <fmt/format.h>

namespace tavrin {
namespace {

struct Civil {
  int64_t year;
  unsigned month;
  unsigned day;
};

// Howard Hinnant's civil-from-days, valid for the whole int64 day range we meet.
Civil civil_from_days(int64_t z) {
  // Shifts the count so years start on 0000-03-01 and leap days fall at a year's end. Example: z =
  // 0 gives era 4, doe 135080, yoe 369, doy 306 and mp 10, so month 1, day 1 and year 1969 + 1 =
  // 1970.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Needs m in 1..12; the parser checks the month range before this call is reached.
unsigned days_in_month(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}
  // On failure the position does not move and `out` is left unchanged.
  bool digits(size_t count, int64_t& out) {
    if (pos_ + count > text_.size()) return false;
    int64_t v = 0;
    for (size_t i = 0; i < count; ++i) {
      char c = text_[pos_ + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos_ += count;
    out = v;
    return true;
  }
  bool literal(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  std::optional<char> peek() const { return pos_ < text_.size() ? std::optional(text_[pos_]) : std::nullopt; }
  void advance() { ++pos_; }
  bool done() const { return pos_ == text_.size(); }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// Rounds toward negative infinity where `/` truncates: floor_div(-1, 86400000) is -1, so -1 ms
// formats as 1969-12-31T23:59:59.999Z.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

std::string format_rfc3339_millis(int64_t unix_ms) {
  const int64_t days = floor_div(unix_ms, 86'400'000);
  const int64_t ms_of_day = unix_ms - days * 86'400'000;
  const Civil c = civil_from_days(days);
  const int64_t secs = ms_of_day / 1000;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", c.year, c.month, c.day, secs / 3600,
                     (secs / 60) % 60, secs % 60, ms_of_day % 1000);
}

std::optional<int64_t> parse_rfc3339_millis(std::string_view text) {
  Cursor cur(text);
  int64_t year, month, day, hour, minute, second;
  // The year is exactly four digits, so only years 0000 to 9999 can be read.
  if (!cur.digits(4, year) || !cur.literal('-') || !cur.digits(2, month) || !cur.literal('-') ||
      !cur.digits(2, day))
    return std::nullopt;
  if (!(cur.literal('T') || cur.literal('t') || cur.literal(' '))) return std::nullopt;
  if (!cur.digits(2, hour) || !cur.literal(':') || !cur.digits(2, minute) || !cur.literal(':') ||
      !cur.digits(2, second))
    return std::nullopt;
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, static_cast<unsigned>(month)) ||
      hour > 23 || minute > 59 || second > 60)  // 60: a leap second, which RFC 3339 allows
    return std::nullopt;

  int64_t millis = 0;
  if (cur.literal('.')) {
    int fraction_digits = 0;
    while (auto c = cur.peek()) {
      if (*c < '0' || *c > '9') break;
      // Digits past the third are read and dropped: ".123456" gives 123, and ".5" gives 5, which
      // the loop below scales to 500.
      if (fraction_digits < 3) millis = millis * 10 + (*c - '0');
      ++fraction_digits;
      cur.advance();
    }
    if (fraction_digits == 0) return std::nullopt;
    for (int i = fraction_digits; i < 3; ++i) millis *= 10;
  }

  int64_t offset_minutes = 0;
  if (!(cur.literal('Z') || cur.literal('z'))) {
    auto sign_char = cur.peek();
    if (!sign_char || (*sign_char != '+' && *sign_char != '-')) return std::nullopt;
    cur.advance();
    int64_t oh, om;
    if (!cur.digits(2, oh) || !cur.literal(':') || !cur.digits(2, om) || oh > 23 || om > 59)
      return std::nullopt;
    // Example: "+02:00" gives 120 minutes, subtracted below, so 12:00+02:00 reads as 10:00Z.
    offset_minutes = (*sign_char == '-' ? -1 : 1) * (oh * 60 + om);
  }
  if (!cur.done()) return std::nullopt;

  const int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // A leap second of 60 is simply added, so 23:59:60Z equals the next day's 00:00:00Z.
  const int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second - offset_minutes * 60;
  return seconds * 1000 + millis;
}

}  // namespace tavrin
