/*
 * Turns the rows, in the order given, into a JSON array and appends its pretty text.
 */
#include "kyt-proto/spool_audit.h"

namespace kyt::proto {

void write_spool_audit_json(std::span<const SpoolAuditRow> rows, std::string& out) {
  json::Array doc;
  doc.reserve(rows.size());
  for (const SpoolAuditRow& row : rows) doc.push_back(json::to_value(row));
  json::write_pretty(out, json::Value(std::move(doc)));
}

}  // namespace kyt::proto
