/*
 * Pins the exact text of the audit document, from the empty array to two rows that differ in which
 * optional values are set.
 */
#include "kyt-proto/spool_audit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kyt::proto {
namespace {

std::string doc(const std::vector<SpoolAuditRow>& rows) {
  std::string out;
  write_spool_audit_json(rows, out);
  return out;
}

TEST(SpoolAuditJson, EmptySpool) { EXPECT_EQ(doc({}), "[]"); }

TEST(SpoolAuditJson, EveryKeyAlwaysInOrder) {
  // The quote and the backslash in the sender must each come out escaped, and the four empty
  // optionals as null rather than left out.
  SpoolAuditRow pending{-2, "a\"b\\c", false, {}, {}, {}, {}};
  // Both numbers are the largest of their types; the 64-bit one would lose digits if it passed
  // through a double. The non-ASCII sender stays unescaped.
  SpoolAuditRow taken{7, "\u65e5\u672c", false, "hook-poll", "s-1", 4294967295u, 18446744073709551615u};
  EXPECT_EQ(doc({pending, taken}),
            "[\n"
            "  {\n"
            "    \"id\": -2,\n"
            "    \"from\": \"a\\\"b\\\\c\",\n"
            "    \"delivered\": false,\n"
            "    \"taken_leg\": null,\n"
            "    \"taken_sid\": null,\n"
            "    \"taken_pid\": null,\n"
            "    \"taken_at_ms\": null\n"
            "  },\n"
            "  {\n"
            "    \"id\": 7,\n"
            "    \"from\": \"\u65e5\u672c\",\n"
            "    \"delivered\": false,\n"
            "    \"taken_leg\": \"hook-poll\",\n"
            "    \"taken_sid\": \"s-1\",\n"
            "    \"taken_pid\": 4294967295,\n"
            "    \"taken_at_ms\": 18446744073709551615\n"
            "  }\n"
            "]");
}

}  // namespace
}  // namespace kyt::proto
