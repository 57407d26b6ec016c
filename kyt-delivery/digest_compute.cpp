/*
 * Builds an endpoint's digest by gathering records, adding context lines and passing the result to
 * term::project_digest. The records come from digest.log, or, when info.json names an adapter that
 * loads and has a digest section, from that adapter's extractor run for each recent session. Both
 * paths give one vector of DigestSourceItem, where a record's seq tells its place: a line index
 * for the log, session ordinal and line index packed together for an adapter. The merge with
 * context lines comes last, once the records are settled.
 */
#include "kyt-delivery/digest_compute.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "kyt-codec/utf8.h"
#include "kyt-platform/record_file.h"
#include "kyt-runtime/adapter_load.h"
#include "kyt-runtime/digest_source.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/perch_store.h"
#include "kyt-store/session_log.h"
#include "kyt-term/projection.h"

namespace kyt::daemon {

namespace {

namespace fs = std::filesystem;
using term::DigestSettings;
using term::DigestSourceBoundary;
using term::DigestSourceItem;
using term::DigestSourceRecord;

constexpr std::size_t kDigestSessions = 5;
constexpr auto kExtractorBound = std::chrono::seconds(30);
constexpr std::uint64_t kOrdinalShift = std::uint64_t{1} << 32;

// The lines of digest.log (of its last kLogTailBytes: the digest shows the
// latest sessions), split at "\n" with a preceding "\r" removed; no lines
// when it is absent or unreadable.
std::vector<std::string> digest_log_lines(const fs::path& perch) {
  const std::string text =
      platform::read_record_tail(perch / "digest.log", platform::RecordLinks::Refuse, platform::kLogTailBytes)
          .value_or(std::string());
  std::vector<std::string> lines;
  std::size_t start = 0;
  // A final newline gives no extra empty line, but an empty line in the middle is kept, since
  // callers number records by index: "a\n\nb\n" gives "a", "", "b".
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = nl + 1;
  }
  return lines;
}

bool is_blank(std::string_view line) { return proto::trim_white_space(line).empty(); }

std::string_view trigger_name(store::SessionTrigger trigger) {
  switch (trigger) {
    case store::SessionTrigger::Boot:
      return "boot";
    case store::SessionTrigger::Clear:
      return "clear";
    case store::SessionTrigger::Compact:
      return "compact";
  }
  return "boot";
}

struct SessionSource {
  std::string session_id;
  std::string trigger;
  std::optional<std::string> ts;
  std::uint64_t ordinal = 0;
};

// Each setting is chosen by itself: the request's override wins, then the manifest's value, then
// the default in DigestSettings. section is null when the digest comes from the log.
DigestSettings effective_settings(const runtime::DigestSection* section, const proto::DigestOverride& over) {
  DigestSettings settings;
  if (section) {
    if (section->window_turns) settings.window_turns = *section->window_turns;
    if (section->arg_truncation) settings.arg_truncation = *section->arg_truncation;
    if (section->sprint_collapse) settings.sprint_collapse = *section->sprint_collapse;
  }
  if (over.window_turns) settings.window_turns = over.window_turns->value;
  if (over.arg_truncation) settings.arg_truncation = over.arg_truncation->value;
  if (over.sprint_collapse) settings.sprint_collapse = *over.sprint_collapse;
  return settings;
}

// Records of digest.log: seq is the line index, every line counted.
std::vector<DigestSourceItem> log_driven_records(std::string_view id, const std::vector<std::string>& lines,
                                                 const DigestSkipReport& report) {
  std::vector<DigestSourceItem> records;
  std::size_t dropped = 0;
  std::size_t first_line = 0;
  std::string first_reason;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (is_blank(lines[i]) || term::parse_context_record(lines[i])) continue;
    auto record = term::parse_digest_record(lines[i]);
    if (record) {
      records.emplace_back(DigestSourceRecord{std::move(*record), i});
      continue;
    }
    if (dropped++ == 0) {
      first_line = i + 1;
      first_reason = record.error().text();
    }
  }
  if (dropped > 0) {
    report(fmt::format("DIGEST_SKIP:{} dropped={} first_line={} reason={}", id, dropped, first_line, first_reason));
  }
  return records;
}

std::vector<SessionSource> digest_sessions(const fs::path& perch, const std::optional<std::string>& session_id) {
  std::vector<SessionSource> sessions;
  for (const store::SessionEntry& entry : store::last_session_entries(perch, kDigestSessions)) {
    sessions.push_back({entry.session_id, std::string(trigger_name(entry.trigger)), entry.ts,
                        entry.ordinal.value_or(0)});
  }
  // With no session in the ledger, the id from info.json is used as a single boot session with
  // ordinal 0.
  if (sessions.empty() && session_id) sessions.push_back({*session_id, "boot", std::nullopt, 0});
  return sessions;
}

// Needs a record, since std::get throws on the other alternatives, and one whose seq was packed
// with kOrdinalShift; a seq from the log is a plain line index.
std::uint64_t ordinal_of(const DigestSourceItem& item) {
  return std::get<DigestSourceRecord>(item).seq / kOrdinalShift;
}

// Keeps each record only in the latest session that holds it.
void drop_resumed_repeats(std::vector<DigestSourceItem>& items) {
  // The first pass finds the highest ordinal per key, the second erases records below it. A record
  // found in ordinals 0 and 2 stays in 2; two equal records within one session have equal ordinals
  // and both stay.
  std::map<std::string, std::uint64_t> latest;
  for (const auto& item : items) {
    if (const auto* r = std::get_if<DigestSourceRecord>(&item)) {
      auto& best = latest[digest_record_key(r->record)];
      best = std::max(best, ordinal_of(item));
    }
  }
  std::erase_if(items, [&](const DigestSourceItem& item) {
    const auto* r = std::get_if<DigestSourceRecord>(&item);
    return r && ordinal_of(item) < latest[digest_record_key(r->record)];
  });
}

// A boundary stands only between two records; of several in a row the last
// one stays.
std::vector<DigestSourceItem> keep_inner_boundaries(std::vector<DigestSourceItem> items) {
  // held waits until a record follows, and a newer boundary overwrites it. From clear, A, clear,
  // compact, B, clear the result is A, compact, B; the last boundary is still in held at the end
  // and is dropped with it.
  std::vector<DigestSourceItem> out;
  std::optional<DigestSourceItem> held;
  bool seen_record = false;
  for (auto& item : items) {
    if (std::holds_alternative<DigestSourceBoundary>(item)) {
      if (seen_record) held = std::move(item);
      continue;
    }
    if (held) {
      out.push_back(std::move(*held));
      // Moving out of the optional leaves it engaged, so without the reset a moved-from boundary
      // would be added again before the next record.
      held.reset();
    }
    seen_record = true;
    out.push_back(std::move(item));
  }
  return out;
}

// The manifest must have a digest section; compute_digest calls this only when it does.
std::vector<DigestSourceItem> adapter_driven_records(std::string_view id, const fs::path& perch,
                                                     const store::InfoJson* info,
                                                     const runtime::LoadedAdapter& adapter,
                                                     const std::optional<std::string>& session_id,
                                                     const DigestSkipReport& report) {
  const runtime::DigestSection& section = *adapter.manifest.digest;
  const std::optional<runtime::History>& history = adapter.manifest.history;
  const fs::path adapter_dir = adapter.record.source_dir;
  std::vector<DigestSourceItem> items;
  std::size_t dropped = 0;
  std::string first_session;
  std::size_t first_line = 0;
  std::string first_reason;
  bool first = true;
  for (const SessionSource& session : digest_sessions(perch, session_id)) {
    // Put in before the extractor runs, so a failing or empty session leaves its boundary next to
    // the following one; keep_inner_boundaries tidies that up. It carries the trigger and time of
    // the session that starts here.
    if (!first) items.emplace_back(DigestSourceBoundary{session.trigger, session.ts});
    first = false;
    runtime::SubstitutionMap keys;
    keys.emplace("id", std::string(id));
    keys.emplace("session_id", session.session_id);
    runtime::set_adapter_substitutions(keys, adapter_dir, adapter.record.name);
    if (info) {
      runtime::fill_read_env_keys(keys, adapter.manifest.env, info->read_env);
      if (info->cwd) keys.emplace("cwd", *info->cwd);
    }
    auto lines = runtime::fill_digest_command(section, history, keys, kExtractorBound, adapter_dir);
    if (!lines) continue;  // a failing session contributes nothing
    for (std::size_t j = 0; j < lines->size(); ++j) {
      auto record = term::parse_digest_record((*lines)[j]);
      if (record) {
        items.emplace_back(DigestSourceRecord{std::move(*record), session.ordinal * kOrdinalShift + j});
        continue;
      }
      if (dropped++ == 0) {
        first_session = session.session_id;
        first_line = j + 1;
        first_reason = record.error().text();
      }
    }
  }
  if (dropped > 0) {
    report(fmt::format("DIGEST_SKIP:{} dropped={} first_session={} first_line={} reason={}", id, dropped,
                       first_session, first_line, first_reason));
  }
  // Repeats must go first: removing them can empty a session and leave two boundaries side by
  // side, which the next step then reduces to one.
  drop_resumed_repeats(items);
  return keep_inner_boundaries(std::move(items));
}

std::optional<std::string> item_ts(const DigestSourceItem& item) {
  if (const auto* r = std::get_if<DigestSourceRecord>(&item)) return r->record.ts;
  if (const auto* b = std::get_if<DigestSourceBoundary>(&item)) return b->ts;
  return std::get<proto::ContextRecord>(item).ts;
}

// Records (with boundaries) and context lines ordered by time text, then by
// position: records first, context lines after, each in their own order.
std::vector<DigestSourceItem> merge_by_time(std::vector<DigestSourceItem> records,
                                            std::vector<proto::ContextRecord> context) {
  // Without context lines nothing is sorted, and the records keep the order of their source
  // whatever their times say.
  if (context.empty()) return records;
  struct Keyed {
    std::string key;
    std::size_t index;
    DigestSourceItem item;
  };
  std::vector<Keyed> all;
  all.reserve(records.size() + context.size());
  // A record without ts takes the time of the item before it, so it stays behind that item.
  // Records t1, none, t3 with a context line t2 give t1, none, t2, t3. Until a first ts is seen
  // the key is empty and sorts to the front.
  std::string carried;
  for (auto& item : records) {
    if (auto ts = item_ts(item)) carried = *ts;
    all.push_back({carried, all.size(), std::move(item)});
  }
  for (auto& c : context) {
    std::string key = c.ts.value_or("");
    all.push_back({std::move(key), all.size(), DigestSourceItem(std::move(c))});
  }
  // std::sort is not stable, so the index decides between equal keys; context lines were numbered
  // after the records and so follow them at equal times. Keys are compared as text, which matches
  // real time when the times share one sortable format.
  std::sort(all.begin(), all.end(), [](const Keyed& a, const Keyed& b) {
    return a.key != b.key ? a.key < b.key : a.index < b.index;
  });
  std::vector<DigestSourceItem> out;
  out.reserve(all.size());
  for (auto& k : all) out.push_back(std::move(k.item));
  return out;
}

}  // namespace

std::string digest_record_key(const proto::DigestRecord& record) {
  const std::string role = record.role == proto::DigestRole::Input   ? "input"
                           : record.role == proto::DigestRole::Agent ? "agent"
                                                                     : "tool";
  // Length-prefixed parts, so no two different records share a key.
  std::string key;
  // Views of the record's own strings: a conditional between a string and
  // "" would make a temporary string that is gone before the loop reads it.
  const std::string_view ts = record.ts ? std::string_view(*record.ts) : std::string_view();
  const std::string_view tool_name = record.tool ? std::string_view(record.tool->name) : std::string_view();
  const std::string_view tool_arg = record.tool ? std::string_view(record.tool->arg) : std::string_view();
  // An agent record with text "ab" and no ts or tool gives "5:agent0:2:ab0:0:".
  for (std::string_view part : {std::string_view(role), ts, std::string_view(record.text), tool_name, tool_arg}) {
    key += std::to_string(part.size());
    key += ':';
    key += part;
  }
  return key;
}

std::vector<proto::Turn> compute_digest(std::string_view id, const proto::DigestOverride& over,
                                        const DigestSkipReport& report) {
  const fs::path perch = store::perch_dir(id);
  const std::optional<store::InfoJson> info = store::read_info_json(perch);
  std::optional<std::string> session_id;
  if (info && !info->session_id.empty()) session_id = info->session_id;

  std::optional<runtime::LoadedAdapter> adapter;
  if (info && info->adapter) {
    // A failed load leaves adapter empty, and the digest falls back to the records of digest.log.
    if (auto loaded = runtime::load_adapter(store::adapters_dir(), *info->adapter)) adapter = std::move(*loaded);
  }
  const bool adapter_driven = adapter && adapter->manifest.digest.has_value();
  const DigestSettings settings = effective_settings(adapter_driven ? &*adapter->manifest.digest : nullptr, over);

  // Read in both cases: an adapter replaces the log's records but not its context lines.
  const std::vector<std::string> lines = digest_log_lines(perch);
  std::vector<proto::ContextRecord> context;
  for (const std::string& line : lines) {
    if (auto c = term::parse_context_record(line)) context.push_back(std::move(*c));
  }

  std::vector<DigestSourceItem> records =
      adapter_driven ? adapter_driven_records(id, perch, info ? &*info : nullptr, *adapter, session_id, report)
                     : log_driven_records(id, lines, report);
  return term::project_digest(merge_by_time(std::move(records), std::move(context)), settings);
}

}  // namespace kyt::daemon
