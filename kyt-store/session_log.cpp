/*
 * Keeps the session ledger by reading the whole file, changing the list in memory and writing it
 * all back. Readers take no lock and treat any file that is not in state Ok as empty, while
 * append_session_entry holds the lock from its read to its write. Both go through parse_ledger, so
 * a line that readers skip is also gone from the file after the next append.
 */
#include "kyt-store/session_log.h"

#include <string_view>

#include "kyt-codec/utf8.h"
#include "kyt-store/json_store_file.h"

namespace kyt::store {

namespace fs = std::filesystem;

namespace {

fs::path log_path(const fs::path& perch) { return perch / "sessions.log"; }

std::vector<SessionEntry> parse_ledger(std::string_view text) {
  std::vector<SessionEntry> out;
  while (!text.empty()) {
    std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    // Only a '\r' before a line feed belongs to the line ending; on an unfinished last line it
    // stays.
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (proto::trim_white_space(line).empty()) continue;
    if (auto e = json::from_str<SessionEntry>(line)) out.push_back(std::move(*e));
  }
  return out;
}

std::vector<SessionEntry> tail(std::vector<SessionEntry> all, std::size_t n, bool numbered) {
  const std::size_t start = all.size() > n ? all.size() - n : 0;
  std::vector<SessionEntry> out;
  out.reserve(all.size() - start);
  for (std::size_t i = start; i < all.size(); ++i) {
    // `i` counts from the start of the ledger, not of the tail: the last 2 of 3 entries get 1 and
    // 2.
    if (numbered && !all[i].ordinal) all[i].ordinal = i;
    out.push_back(std::move(all[i]));
  }
  return out;
}

}  // namespace

std::vector<SessionEntry> read_sessions_log(const fs::path& perch) {
  detail::RawStoreFile raw = detail::read_raw_store_file(log_path(perch));
  if (raw.state != StoreFileState::Ok) return {};
  return parse_ledger(raw.text);
}

StoreResult<bool> append_session_entry(const fs::path& perch, SessionEntry entry) {
  const fs::path path = log_path(perch);
  // Taken before the read, so that two appenders cannot see the same last entry and give out the
  // same ordinal.
  auto lock = lock_store_file(path);
  if (!lock) return std::unexpected(lock.error());
  detail::RawStoreFile raw = detail::read_raw_store_file(path);
  std::vector<SessionEntry> entries = raw.state == StoreFileState::Ok ? parse_ledger(raw.text)
                                                                      : std::vector<SessionEntry>{};
  if (!entries.empty() && entries.back().session_id == entry.session_id) return false;
  // Must come before the next step, which reads the last entry's ordinal without checking that it
  // has one.
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (!entries[i].ordinal) entries[i].ordinal = i;
  entry.ordinal = entries.empty() ? 0 : *entries.back().ordinal + 1;
  entries.push_back(std::move(entry));
  // Drops from the front after the new entry is in: with 65 entries the first one goes. Ordinals
  // are not renumbered.
  if (entries.size() > kSessionLogMax) entries.erase(entries.begin(), entries.end() - kSessionLogMax);

  std::string text;
  for (const SessionEntry& e : entries) {
    text += json::to_string(e);
    text += '\n';
  }
  // The state from the read is passed on because it decides how the old file is treated: text that
  // is not UTF-8 is set aside, and a path that cannot be read ends in an error.
  auto written = detail::replace_store_locked(path, raw.state, raw.problem, text, StoreFileOptions{});
  if (!written) return std::unexpected(written.error());
  return true;
}

std::vector<SessionEntry> last_session_entries(const fs::path& perch, std::size_t n) {
  if (n == 0) return {};
  return tail(read_sessions_log(perch), n, false);
}

std::vector<SessionEntry> last_session_entries_numbered(const fs::path& perch, std::size_t n) {
  if (n == 0) return {};
  return tail(read_sessions_log(perch), n, true);
}

}  // namespace kyt::store
