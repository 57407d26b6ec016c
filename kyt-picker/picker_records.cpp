/*
 * Turns picker records into what is shown: one status for an endpoint entry, and one line of text
 * for a past session. For a session line the stored stamp is parsed to a Unix time and printed in
 * local time, and the raw stamp stays if parsing or formatting fails. The parser goes field by
 * field at fixed offsets and gives up with nullopt at the first mismatch, so a half-read time does
 * not reach the row.
 */
#include "kyt-picker/picker_records.h"

#include <fmt/format.h>

#include <cctype>
#include <ctime>
#include <optional>

namespace kyt::cli {

namespace {

std::optional<int> digits(std::string_view text, std::size_t at, std::size_t n) {
  if (at + n > text.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

// The Unix time of an RFC 3339 stamp ("2026-01-02T03:04:05Z", optional
// fraction, "Z" or "±hh:mm"), or nullopt.
std::optional<std::time_t> rfc3339_time(std::string_view ts) {
  const auto year = digits(ts, 0, 4), month = digits(ts, 5, 2), day = digits(ts, 8, 2);
  const auto hour = digits(ts, 11, 2), minute = digits(ts, 14, 2), second = digits(ts, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // The seconds were read from offsets 17 and 18, so the text has at least 19 characters and these
  // separators can be indexed without a length check.
  if (ts[4] != '-' || ts[7] != '-' || (ts[10] != 'T' && ts[10] != 't' && ts[10] != ' ') || ts[13] != ':' ||
      ts[16] != ':')
    return std::nullopt;
  // Second 60 is let through for leap seconds; timegm carries it into the next minute.
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60)
    return std::nullopt;
  std::size_t i = 19;
  if (i < ts.size() && ts[i] == '.') {
    ++i;
    const std::size_t start = i;
    while (i < ts.size() && std::isdigit(static_cast<unsigned char>(ts[i]))) ++i;
    if (i == start) return std::nullopt;
  }
  long offset = 0;
  if (i < ts.size() && (ts[i] == 'Z' || ts[i] == 'z')) {
    ++i;
  } else if (i < ts.size() && (ts[i] == '+' || ts[i] == '-')) {
    const auto oh = digits(ts, i + 1, 2), om = digits(ts, i + 4, 2);
    if (!oh || !om || ts[i + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    offset = (ts[i] == '+' ? 1 : -1) * (*oh * 3600L + *om * 60L);
    i += 6;
  } else {
    return std::nullopt;
  }
  // Text left over after the zone makes the whole stamp invalid.
  if (i != ts.size()) return std::nullopt;
  std::tm tm{};
  tm.tm_year = *year - 1900;
  tm.tm_mon = *month - 1;
  tm.tm_mday = *day;
  tm.tm_hour = *hour;
  tm.tm_min = *minute;
  tm.tm_sec = *second;
  // The fields are read as if they were UTC, then the zone offset is taken off. For "+05:30" the
  // offset is 5 * 3600 + 30 * 60 = 19800 seconds, so 12:00 there becomes 06:30 UTC.
  return ::timegm(&tm) - offset;
}

std::string last_chars(std::string_view text, std::size_t n) {
  std::size_t count = 0;
  std::size_t i = text.size();
  while (i > 0 && count < n) {
    --i;
    // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so the cut falls on the
    // start of a character. A text shorter than n characters comes back whole.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++count;
  }
  return std::string(text.substr(i));
}

}  // namespace

EndpointStatus entry_status(const PickerEntry& e) {
  if (e.rest == EntryRest::Offline) return EndpointStatus::Offline;
  if (e.rest == EntryRest::Suspended) return EndpointStatus::Suspended;
  if (e.unbound) return EndpointStatus::Unbound;
  if (e.controller || e.controlled) return EndpointStatus::OnlineControlled;
  if (e.state != "live_agent") return EndpointStatus::Online;
  // An unset `controllable` does not equal true, so a live agent whose value is unknown counts as
  // harness only.
  return e.controllable == true ? EndpointStatus::Online : EndpointStatus::OnlineHarnessOnly;
}

std::string format_session_row(const SessionLedgerRow& row) {
  std::string time = row.ts;
  if (const auto t = rfc3339_time(row.ts)) {
    std::tm local{};
    char buf[64];
    if (::localtime_r(&*t, &local) != nullptr && std::strftime(buf, sizeof buf, "%I:%M%p %m-%d-%Y", &local) > 0)
      time = buf;
  }
  return fmt::format("{}{} - {} (\u2026{})", row.project.empty() ? row.trigger : row.project,
                     row.adapter ? fmt::format(" [{}]", *row.adapter) : std::string(), time,
                     last_chars(row.session_id, 5));
}

}  // namespace kyt::cli
