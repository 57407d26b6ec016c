/*
 * Turns clock readings into whole Unix seconds or milliseconds and into UTC text. The functions
 * for the current time only read the clock and pass the value on, so the conversions depend on
 * their argument alone.
 */
#include "kyt-store/time_texts.h"

#include <fmt/format.h>

namespace kyt::store {

std::uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  // Tested while still signed: casting -5 would give 18446744073709551611.
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::uint64_t unix_millis(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t unix_seconds_now() { return unix_seconds(std::chrono::system_clock::now()); }
std::uint64_t unix_millis_now() { return unix_millis(std::chrono::system_clock::now()); }

std::string utc_text_from_unix(std::uint64_t seconds) {
  // Civil-from-days over 400-year eras counted from 0000-03-01.
  const std::uint64_t secs_of_day = seconds % 86400;
  // Years here start on 1 March, so a leap day is the last day of its year. For 951782400 the day
  // number is 730484: era 4, doe 146096, yoe 399, doy 365 and mp 11, which gives day 29, month 2
  // and year 399 + 1600 + 1 = 2000.
  const std::uint64_t days = seconds / 86400 + 719468;
  const std::uint64_t era = days / 146097;
  const std::uint64_t doe = days % 146097;
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const std::uint64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::uint64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::uint64_t year = yoe + 400 * era + (month <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month, day, secs_of_day / 3600,
                     secs_of_day % 3600 / 60, secs_of_day % 60);
}

std::string utc_now_text() { return utc_text_from_unix(unix_seconds_now()); }

std::string unix_seconds_text() { return std::to_string(unix_seconds_now()); }

}  // namespace kyt::store
