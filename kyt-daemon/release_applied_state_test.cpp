/*
 * Checks how an AppliedRecord is decoded from JSON, using one table of texts that must give a
 * certain record and one of texts that must fail with an exact message.
 */
#include "kyt-daemon/release_applied_state.h"

#include <gtest/gtest.h>

#include <string>

#include "kyt-json/json_codec.h"

namespace kyt::daemon {
namespace {

// Two forms are accepted: an object with the "phase" tag at any position, and an array whose first
// element is the tag and whose others are the fields in schema order.
TEST(AppliedRecordRead, FormsAndErrors) {
  // Optional fields at the end of an array may be left out, as in ["applied",3], and an unknown
  // object key such as "x" is ignored.
  const struct {
    std::string text;
    AppliedRecord want;
  } ok[] = {
      {R"(["applied",3])", AppliedDone{3}},
      {R"({"version":0,"phase":"applied"})", AppliedDone{0}},
      {R"(["applied",3,"ab"])", AppliedDone{3, "ab"}},
      {R"({"phase":"applied","version":3,"artifact_sha256":"ab"})", AppliedDone{3, "ab"}},
      {R"({"phase":"applied","version":3,"rollback_binary":"/b/kyt.old-3"})",
       AppliedDone{3, std::nullopt, "/b/kyt.old-3"}},
      {R"({"phase":"applied-pending","version":7,"rollback_binary":"r","candidate_started_ms":1,"prior_version":null})",
       AppliedPending{7, "r", 1, std::nullopt}},
      {R"(["applied-pending",7,"r",1])", AppliedPending{7, "r", 1, std::nullopt}},
      {R"(["applied-pending",7,"r",1,6])", AppliedPending{7, "r", 1, 6}},
      {R"({"phase":"rolled-back","quarantine_version":9,"running_version":8,"rollback_binary":"b","x":[{}]})",
       AppliedRolledBack{9, 8, "b"}},
  };
  for (const auto& c : ok) {
    auto got = json::from_str<AppliedRecord>(c.text);
    // Stops the test on failure, because the next line reads the decoded value.
    ASSERT_TRUE(got) << c.text << ": " << got.error().to_string();
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // The lengths in these messages leave out the tag: ["applied"] counts as 0 and
  // ["applied",1,"ab","r",2] as 4. A null also counts as a given value, so a second
  // "prior_version" is a duplicate.
  const struct {
    std::string text;
    std::string error;
  } bad[] = {
      {R"(["applied"])", "invalid length 0, expected struct variant AppliedRecord::Applied with 3 elements"},
      {R"(["applied",1,"ab","r",2])", "invalid length 4, expected 3 elements in sequence"},
      {R"(["applied-pending",7,"r"])",
       "invalid length 2, expected struct variant AppliedRecord::AppliedPending with 4 elements"},
      {R"({"phase":"rolled-back","quarantine_version":9})", "missing field `running_version`"},
      {R"({"phase":"applied","version":1,"version":1})", "duplicate field `version`"},
      {R"({"phase":"applied","version":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"phase":"applied","version":"1"})", R"(invalid type: string "1", expected u64)"},
      {R"({"phase":"applied-pending","version":7,"rollback_binary":"r","candidate_started_ms":1,"prior_version":null,)"
       R"("prior_version":2})",
       "duplicate field `prior_version`"},
      {R"({"phase":"applied_pending"})",
       "unknown variant `applied_pending`, expected one of `applied-pending`, `applied`, `rolled-back`"},
      {R"({"version":1})", "missing field `phase`"},
      {"5", "invalid type: integer `5`, expected internally tagged enum AppliedRecord"},
  };
  for (const auto& c : bad) {
    auto got = json::from_str<AppliedRecord>(c.text);
    ASSERT_FALSE(got) << c.text;
    // Compares the message field alone, not the to_string() form printed above.
    EXPECT_EQ(got.error().message, c.error) << c.text;
  }
}

}  // namespace
}  // namespace kyt::daemon
