#pragma once
// Digest projection: the contract records an adapter emits (one JSON object
// per line), how a line is read into one, and how a list of them folds into
// the turns of a session digest.
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kyt-json/json_record.h"
#include "kyt-proto/digest.h"
#include "kyt-proto/transcript_record.h"

namespace kyt::term {

// The contract records themselves are shared with the transcript readers.
using proto::ContextRecord;
using proto::DigestRecord;
using proto::DigestRole;
using proto::ToolRef;

// Why a line is not a DigestRecord.
class DigestRecordError {
 public:
  enum class Kind { NotAContractRecord, ToolWithoutTool };
  static DigestRecordError not_a_contract_record(std::string reader_message) {
    return {Kind::NotAContractRecord, std::move(reader_message)};
  }
  static DigestRecordError tool_without_tool() { return {Kind::ToolWithoutTool, {}}; }

  Kind kind() const { return kind_; }
  // "not a valid contract record: <reader message>" or
  // "role \"tool\" without a `tool` object".
  std::string text() const;

 private:
  DigestRecordError(Kind k, std::string m) : kind_(k), message_(std::move(m)) {}
  Kind kind_;
  std::string message_;
};

// A contract record with its position in the digest source.
struct DigestSourceRecord {
  DigestRecord record;
  std::uint64_t seq = 0;
};
// The start of a new session in the digest source.
struct DigestSourceBoundary {
  std::string kind;
  std::optional<std::string> ts;
};
using DigestSourceItem = std::variant<DigestSourceRecord, ContextRecord, DigestSourceBoundary>;

inline constexpr std::uint64_t kNoTurnWindow = std::numeric_limits<std::uint64_t>::max();

struct DigestSettings {
  std::uint64_t window_turns = 3;  // kNoTurnWindow keeps every turn
  std::uint64_t arg_truncation = 25;  // characters
  bool sprint_collapse = true;
};

// Reads one line as a DigestRecord (white space may follow the object).
// Fails with NotAContractRecord and the reader's message, or ToolWithoutTool
// for a tool record without a tool object.
std::expected<DigestRecord, DigestRecordError> parse_digest_record(std::string_view line);

// The record of a line, or none when parse_digest_record refuses it.
std::optional<DigestRecord> check_digest_record(std::string_view line);

// The context record of a line: none unless the line is a JSON object with a
// context_kind key that reads as a ContextRecord.
std::optional<ContextRecord> parse_context_record(std::string_view line);

// Folds the digest source's items into turns (see the .cpp for the rules),
// keeps the last window_turns input turns, drops leading boundary-only turns
// and marks the last turn partial, without its sequence numbers.
std::vector<proto::Turn> project_digest(const std::vector<DigestSourceItem>& items,
                                        const DigestSettings& settings);

// Folds plain records into turns without sequence numbers or time stamps,
// keeping the last window_turns turns; nothing is marked partial.
std::vector<proto::Turn> project_record_digest(const std::vector<DigestRecord>& records,
                                               const DigestSettings& settings);

// The text cut to `limit` characters (Unicode scalar values) followed by "…"
// when it is longer; otherwise the text itself.
std::string truncate_arg(std::string_view text, std::uint64_t limit);

// Removes the turns before the last window_turns turns that have an input
// (none removed for kNoTurnWindow), then the leading turns that hold nothing
// but boundaries.
void apply_turn_window(std::vector<proto::Turn>& turns, std::uint64_t window_turns);

}  // namespace kyt::term
