#pragma once
// The JSON document of the spool audit: one object per spool row, in row id
// order, every key always present, in the pretty form.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "kyt-json/json_record.h"

namespace kyt::proto {

// One spool row with its delivery state and the stamp of who took it.
struct SpoolAuditRow {
  std::int64_t id = 0;
  std::string from_id;  // written as "from"
  bool delivered = false;
  std::optional<std::string> taken_leg;
  std::optional<std::string> taken_sid;
  std::optional<std::uint32_t> taken_pid;
  std::optional<std::uint64_t> taken_at_ms;
  bool operator==(const SpoolAuditRow&) const = default;
};

inline auto json_schema(json::For<SpoolAuditRow>) {
  using json::opt;
  using json::req;
  return json::record("SpoolAuditRow", req("id", &SpoolAuditRow::id), req("from", &SpoolAuditRow::from_id),
                      req("delivered", &SpoolAuditRow::delivered), opt("taken_leg", &SpoolAuditRow::taken_leg),
                      opt("taken_sid", &SpoolAuditRow::taken_sid), opt("taken_pid", &SpoolAuditRow::taken_pid),
                      opt("taken_at_ms", &SpoolAuditRow::taken_at_ms));
}

// Appends the document for `rows` to `out`: a pretty JSON array ("[]" when
// empty), absent taker values as null. No line feed after it.
void write_spool_audit_json(std::span<const SpoolAuditRow> rows, std::string& out);

}  // namespace kyt::proto
