/*
 * Checks which transcript lines decode into a DigestRecord or ContextRecord, and the exact error
 * and column for those that do not. Good lines are compared with whole records, so defaults are
 * checked along with the given fields.
 */
#include "kyt-proto/transcript_record.h"
#include "kyt-json/json_read_test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace kyt::proto {
namespace {

using json::deserialize_error;

TEST(DigestRecordRead, FormsAndDefaults) {
  EXPECT_EQ(DigestRecord::deserialize(R"({"role":"agent"})"), (DigestRecord{DigestRole::Agent, "", {}, {}}));
  EXPECT_EQ(DigestRecord::deserialize(R"({"role":{"input":null},"text":"hi","ts":null,"x":{"y":[]}})"),
            (DigestRecord{DigestRole::Input, "hi", {}, {}}));
  // The outer array stops after tool, leaving ts unset. Each level picks its own form, so the tool
  // may be an object here and an array in the next case.
  EXPECT_EQ(DigestRecord::deserialize(R"(["tool","t",{"name":"n"}])"),
            (DigestRecord{DigestRole::Tool, "t", ToolRef{"n", ""}, {}}));
  EXPECT_EQ(DigestRecord::deserialize(R"(["tool","t",["n","a"],"ts"])"),
            (DigestRecord{DigestRole::Tool, "t", ToolRef{"n", "a"}, "ts"}));
  // A tool record without its tool decodes; the projection refuses it later.
  EXPECT_EQ(DigestRecord::deserialize(R"(["tool"])"), (DigestRecord{DigestRole::Tool, "", {}, {}}));
  // A carriage return is JSON white space, so a line cut from text with CRLF endings still
  // decodes.
  EXPECT_TRUE(DigestRecord::deserialize("{\"role\":\"agent\"}  \r"));
}

// text is a plain string, so null is refused, whereas ts and tool are optional and accept it. The
// missing tool name is reported at column 33, the brace closing the inner object, not at the outer
// one in column 34.
TEST(DigestRecordRead, Errors) {
  struct Case {
    std::string line;
    std::string error;
  };
  const Case cases[] = {
      {R"({"text":"x"})", "missing field `role` at line 1 column 12"},
      {R"({"role":"Agent"})", "unknown variant `Agent`, expected one of `input`, `agent`, `tool` at line 1 column 15"},
      {R"({"role":"user"})", "unknown variant `user`, expected one of `input`, `agent`, `tool` at line 1 column 14"},
      {R"({"role":{"input":1}})", "invalid type: integer `1`, expected unit at line 1 column 18"},
      {R"({"role":"agent","text":null})", "invalid type: null, expected a string at line 1 column 27"},
      {R"({"role":"tool","tool":{"arg":"a"}})", "missing field `name` at line 1 column 33"},
      {R"({"role":"agent","role":"agent"})", "duplicate field `role` at line 1 column 22"},
      {"[]", "invalid length 0, expected struct DigestRecord with 4 elements at line 1 column 2"},
      {R"(["agent","t",null,null,1])", "trailing characters at line 1 column 24"},
      {R"({"role":"agent"} {})", "trailing characters at line 1 column 18"},
      {R"("agent")", R"(invalid type: string "agent", expected struct DigestRecord at line 1 column 7)"},
  };
  for (const Case& c : cases) EXPECT_EQ(deserialize_error<DigestRecord>(c.line), c.error) << c.line;
}

// The single-element minimum holds here too: context_kind is required in both forms, body falls
// back to "" when absent but not when null.
TEST(ContextRecordRead, FormsAndErrors) {
  EXPECT_EQ(ContextRecord::deserialize(R"({"context_kind":"k"})"), (ContextRecord{"k", "", {}}));
  EXPECT_EQ(ContextRecord::deserialize(R"(["k","b","t"])"), (ContextRecord{"k", "b", "t"}));
  EXPECT_EQ(deserialize_error<ContextRecord>(R"({"context_kind":"k","body":null})"),
            "invalid type: null, expected a string at line 1 column 31");
  EXPECT_EQ(deserialize_error<ContextRecord>(R"({"body":"b"})"), "missing field `context_kind` at line 1 column 12");
  EXPECT_EQ(deserialize_error<ContextRecord>("[]"),
            "invalid length 0, expected struct ContextRecord with 3 elements at line 1 column 2");
}

}  // namespace
}  // namespace kyt::proto
