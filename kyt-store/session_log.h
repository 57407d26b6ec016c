#pragma once
// The session ledger of a perch, <perch>/sessions.log: one compact JSON line
// per harness session bound to the perch, oldest first, at most 64 lines,
// each entry numbered by a running ordinal that keeps counting across the
// window.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kyt-json/json_record.h"
#include "kyt-store/store_error.h"

namespace kyt::store {

enum class SessionTrigger { Boot, Clear, Compact };

inline auto json_schema(json::For<SessionTrigger>) {
  return json::enumeration<SessionTrigger>(
      {{SessionTrigger::Boot, "boot"}, {SessionTrigger::Clear, "clear"}, {SessionTrigger::Compact, "compact"}});
}

struct SessionEntry {
  std::string ts;  // UTC time text of utc_now_text
  std::string session_id;
  SessionTrigger trigger = SessionTrigger::Boot;
  std::optional<std::string> cwd;
  std::optional<std::uint64_t> ordinal;
  std::optional<std::string> adapter;

  bool operator==(const SessionEntry&) const = default;
};

inline auto json_schema(json::For<SessionEntry>) {
  return json::record("SessionEntry", json::req("ts", &SessionEntry::ts),
                      json::req("session_id", &SessionEntry::session_id),
                      json::req("trigger", &SessionEntry::trigger),
                      json::def("cwd", &SessionEntry::cwd, json::skip_none),
                      json::def("ordinal", &SessionEntry::ordinal, json::skip_none),
                      json::def("adapter", &SessionEntry::adapter, json::skip_none));
}

// Most entries a ledger keeps.
inline constexpr std::size_t kSessionLogMax = 64;

// Adds `entry` (its ordinal replaced by the next one) to the ledger of the
// perch folder `perch`, dropping the oldest past 64. Returns true when added,
// false when the newest entry already has this session id (nothing written),
// or the error of the write. Runs under the ledger's lock. A ledger that
// is not UTF-8 is moved aside before the new one is written.
StoreResult<bool> append_session_entry(const std::filesystem::path& perch, SessionEntry entry);

// Every entry of the ledger that decodes, oldest first; empty for a missing
// or unreadable file. Never fails.
std::vector<SessionEntry> read_sessions_log(const std::filesystem::path& perch);

// The newest `n` entries, oldest first, as stored; n = 0 reads nothing.
std::vector<SessionEntry> last_session_entries(const std::filesystem::path& perch, std::size_t n);

// As last_session_entries, an entry without an ordinal numbered by its
// position in the whole ledger.
std::vector<SessionEntry> last_session_entries_numbered(const std::filesystem::path& perch, std::size_t n);

}  // namespace kyt::store
