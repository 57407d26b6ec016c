/*
 * Reads single lines into records and folds records, context notes and boundaries into turns. Both
 * projections feed one Folder in order: it gathers entries in a current turn and moves that turn
 * to the finished list when an input or boundary arrives. The last turn has nothing after it to
 * close it, so each projection calls finish_current once more at the end. The full projection then
 * trims by turns that have an input and strips sequence numbers from the last turn, while the
 * plain one trims by turns of either sort.
 */
#include "kyt-term/projection.h"

#include <fmt/format.h>

#include <algorithm>

#include "kyt-codec/utf8.h"

namespace kyt::term {
namespace {

using proto::DigestAgent;
using proto::DigestBoundary;
using proto::DigestContext;
using proto::DigestEntry;
using proto::DigestToolSprint;
using proto::ToolUse;
using proto::Turn;

ToolUse make_tool_use(const ToolRef& tool, std::uint64_t arg_truncation) {
  return {tool.name, truncate_arg(proto::trim_white_space(tool.arg), arg_truncation)};
}

// The turn being built and whether anything was put in it yet.
struct Folder {
  std::vector<Turn> turns;
  Turn current;
  // Keeps blank turns out of the list: finish_current drops a current turn that received nothing,
  // as when a boundary comes first or two follow each other.
  bool has_content = false;

  void finish_current() {
    if (has_content) turns.push_back(std::move(current));
    // The moved-from turn has unspecified contents, so a fresh one must replace it before the next
    // entry is added.
    current = Turn{};
    has_content = false;
  }

  void input(const DigestRecord& r, std::optional<std::uint64_t> seq) {
    finish_current();
    current.input = r.text;
    current.input_seq = seq;
    has_content = true;
  }

  void agent(const DigestRecord& r, std::optional<std::uint64_t> seq, std::optional<std::string> ts) {
    // Returning before an entry is added also leaves a preceding tool sprint last, so the next
    // tool can still join it.
    if (r.text.empty()) return;
    current.entries.push_back(DigestAgent{r.text, seq, std::move(ts)});
    has_content = true;
  }

  void tool(const DigestRecord& r, std::optional<std::uint64_t> seq, std::optional<std::string> ts,
            const DigestSettings& settings) {
    if (!r.tool) return;
    ToolUse use = make_tool_use(*r.tool, settings.arg_truncation);
    auto* sprint = current.entries.empty() ? nullptr
                                           : std::get_if<DigestToolSprint>(&current.entries.back());
    if (settings.sprint_collapse && sprint) {
      sprint->tools.push_back(std::move(use));
      // A merged sprint carries the position and time of its latest tool: tools at 3 and 4 leave
      // seq 4.
      sprint->seq = seq;
      sprint->ts = std::move(ts);
    } else {
      current.entries.push_back(DigestToolSprint{{std::move(use)}, seq, std::move(ts)});
    }
    has_content = true;
  }

  void record(const DigestRecord& r, std::optional<std::uint64_t> seq, std::optional<std::string> ts,
              const DigestSettings& settings) {
    switch (r.role) {
      case DigestRole::Input:
        input(r, seq);
        break;
      case DigestRole::Agent:
        agent(r, seq, std::move(ts));
        break;
      case DigestRole::Tool:
        tool(r, seq, std::move(ts), settings);
        break;
    }
  }
};

bool only_boundaries(const Turn& t) {
  // std::all_of is true for an empty range, so without the emptiness check a turn with no entries
  // would count as boundary-only.
  return !t.input && !t.entries.empty() &&
         std::all_of(t.entries.begin(), t.entries.end(),
                     [](const DigestEntry& e) { return std::holds_alternative<DigestBoundary>(e); });
}

}  // namespace

std::string DigestRecordError::text() const {
  switch (kind_) {
    case Kind::NotAContractRecord:
      return fmt::format("not a valid contract record: {}", message_);
    case Kind::ToolWithoutTool:
      return "role \"tool\" without a `tool` object";
  }
  return message_;
}

std::expected<DigestRecord, DigestRecordError> parse_digest_record(std::string_view line) {
  auto rec = json::from_str<DigestRecord>(line);
  if (!rec) return std::unexpected(DigestRecordError::not_a_contract_record(rec.error().to_string()));
  if (rec->role == DigestRole::Tool && !rec->tool) {
    return std::unexpected(DigestRecordError::tool_without_tool());
  }
  return std::move(*rec);
}

std::optional<DigestRecord> check_digest_record(std::string_view line) {
  auto rec = parse_digest_record(line);
  if (!rec) return std::nullopt;
  return std::move(*rec);
}

std::optional<ContextRecord> parse_context_record(std::string_view line) {
  // Most lines are records: without the key's text (or an escape that could
  // spell it) a line cannot be a context line, and needs no parse here.
  if (line.find("context_kind") == std::string_view::npos && line.find("\\u") == std::string_view::npos) {
    return std::nullopt;
  }
  // The text search may have matched inside a value, so the parsed object is asked for the key
  // itself.
  auto value = json::parse(line);
  if (!value || !value->is_object() || value->find("context_kind") == nullptr) return std::nullopt;
  auto rec = json::from_str<ContextRecord>(line);
  if (!rec) return std::nullopt;
  return std::move(*rec);
}

std::string truncate_arg(std::string_view text, std::uint64_t limit) {
  std::uint64_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // continuation byte
    // The cut falls where a character begins, so a multi-byte one is never split, and it needs one
    // character beyond the limit. Three two-byte characters with limit 2 are cut at byte 4.
    if (chars == limit) return std::string(text.substr(0, i)) + "\u2026";
    ++chars;
  }
  return std::string(text);
}

void apply_turn_window(std::vector<Turn>& turns, std::uint64_t window_turns) {
  if (window_turns != kNoTurnWindow) {
    std::uint64_t inputs = 0;
    for (std::size_t i = turns.size(); i-- > 0;) {
      // Counting from the end, the first input beyond the window goes with everything before it,
      // while input-less turns after it stay. With inputs at indexes 0, 2 and 4 and a window of 2,
      // the third one found is index 0, so one turn is erased.
      if (turns[i].input && ++inputs > window_turns) {
        turns.erase(turns.begin(), turns.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        break;
      }
    }
  }
  auto first_kept = std::find_if_not(turns.begin(), turns.end(), only_boundaries);
  turns.erase(turns.begin(), first_kept);
}

std::vector<Turn> project_digest(const std::vector<DigestSourceItem>& items, const DigestSettings& settings) {
  Folder f;
  for (const DigestSourceItem& item : items) {
    if (const auto* r = std::get_if<DigestSourceRecord>(&item)) {
      f.record(r->record, r->seq, r->record.ts, settings);
    } else if (const auto* c = std::get_if<ContextRecord>(&item)) {
      f.current.entries.push_back(DigestContext{c->context_kind, c->body, c->ts});
      f.has_content = true;
    } else if (const auto* b = std::get_if<DigestSourceBoundary>(&item)) {
      f.finish_current();
      Turn boundary;
      boundary.entries.push_back(DigestBoundary{b->kind, b->ts});
      f.turns.push_back(std::move(boundary));
    }
  }
  f.finish_current();
  apply_turn_window(f.turns, settings.window_turns);
  // The list can be empty even when there were items, since a source of nothing but boundaries is
  // dropped whole by the window step.
  if (!f.turns.empty()) {
    Turn& last = f.turns.back();
    last.partial = true;
    last.input_seq.reset();
    for (DigestEntry& e : last.entries) {
      if (auto* a = std::get_if<DigestAgent>(&e)) a->seq.reset();
      if (auto* s = std::get_if<DigestToolSprint>(&e)) s->seq.reset();
    }
  }
  return std::move(f.turns);
}

std::vector<Turn> project_record_digest(const std::vector<DigestRecord>& records,
                                        const DigestSettings& settings) {
  Folder f;
  for (const DigestRecord& r : records) f.record(r, std::nullopt, std::nullopt, settings);
  f.finish_current();
  // Besides deciding whether to trim, this keeps the subtraction within the vector. No size
  // exceeds kNoTurnWindow, so that value never reaches the signed cast.
  if (f.turns.size() > settings.window_turns) {
    f.turns.erase(f.turns.begin(),
                  f.turns.end() - static_cast<std::ptrdiff_t>(settings.window_turns));
  }
  // The turns are a member of a local, not a local themselves, so without std::move they would be
  // copied.
  return std::move(f.turns);
}

}  // namespace kyt::term
