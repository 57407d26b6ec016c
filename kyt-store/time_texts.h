#pragma once
// Texts of the current time stored in records: UTC date-time and whole Unix
// seconds. Both read the system clock and never fail.
#include <chrono>
#include <cstdint>
#include <string>

namespace kyt::store {

// The UTC time as YYYY-MM-DDTHH:MM:SSZ (proleptic Gregorian, no fraction);
// a clock before 1970 reads as 1970-01-01T00:00:00Z.
std::string utc_now_text();
// The same text for a given number of seconds since the Unix epoch.
std::string utc_text_from_unix(std::uint64_t seconds);

// Whole seconds since the Unix epoch in decimal; "0" before 1970.
std::string unix_seconds_text();

// Whole Unix seconds of `t`; 0 before 1970.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point t);
// Unix milliseconds of `t`; 0 before 1970.
std::uint64_t unix_millis(std::chrono::system_clock::time_point t);
// The same for the current time.
std::uint64_t unix_seconds_now();
std::uint64_t unix_millis_now();

}  // namespace kyt::store
