/*
 * Fixes the exact JSON text of the shell link and serve probe records in both directions. The
 * write tests compare whole strings, so key order, spacing and the place of the tag all count. The
 * read tests pass lines through decode and compare the result by the records' own equality.
 * Refused lines go to expect_errors, each paired with the message it must give, so rewording a
 * reader error breaks these tables too.
 */
#include "kyt-wire/link_records.h"

#include <gtest/gtest.h>

#include "kyt-wire/wire_test_support.h"

namespace kyt::wire {
namespace {

using testing::decode;
using testing::expect_errors;

TEST(ShellLinkRecordWrite, GoldenLines) {
  // ndjson_encode closes the record with a line feed, which to_string below leaves off. The empty
  // args list must still appear as [], because the reader requires the key.
  EXPECT_EQ(json::ndjson_encode(ShellLinkRecord{ShellLinkRequest{"ep", "sh1", "relink", {}, "op"}}),
            "{\"kind\":\"request\",\"owner\":\"ep\",\"shell_ref\":\"sh1\",\"action\":\"relink\",\"args\":[],"
            "\"op_id\":\"op\"}\n");
  EXPECT_EQ(json::to_string(ShellLinkRecord{ShellLinkRequest{"ep", "sh1", "cmd", {"open", "a b"}, "op"}}),
            R"({"kind":"request","owner":"ep","shell_ref":"sh1","action":"cmd","args":["open","a b"],"op_id":"op"})");
  EXPECT_EQ(json::to_string(ShellLinkRecord{ShellLinkReply{"no_shell", "no shell"}}),
            R"({"kind":"reply","outcome":"no_shell","detail":"no shell"})");
}

TEST(ShellLinkRecordRead, FormsAndErrors) {
  // The repeated "a" shows that equal arguments are kept as they are, not merged.
  const ShellLinkRecord request = ShellLinkRequest{"o", "s", "cmd", {"a", "a"}, "op"};
  // The second form puts the tag last and adds an unknown key, so the reader must cope with fields
  // that arrive before it knows the variant.
  for (const char* line : {R"({"kind":"request","owner":"o","shell_ref":"s","action":"cmd","args":["a","a"],"op_id":"op"})",
                           R"({"op_id":"op","args":["a","a"],"x":{},"action":"cmd","shell_ref":"s","owner":"o","kind":"request"})",
                           R"(["request","o","s","cmd",["a","a"],"op"])"})
    EXPECT_EQ(decode<ShellLinkRecord>(line), request) << line;
  EXPECT_EQ(decode<ShellLinkRecord>(R"(["reply","ok","already online"])"),
            ShellLinkRecord(ShellLinkReply{"ok", "already online"}));
  // The text stops inside the object, so each case below supplies the remaining fields and the
  // closing brace.
  const std::string head = R"({"kind":"request","owner":"o","shell_ref":"s","action":"cmd",)";
  // Array lengths leave out the tag: ["request","o","s","cmd",[]] holds five elements but is
  // reported as length 4. Too few and too many elements are worded differently. When several
  // fields are missing, the first in schema order is named, as with "owner" here.
  expect_errors<ShellLinkRecord>({
      {head + R"("args":"a","op_id":"op"})", R"(invalid type: string "a", expected a sequence)"},
      {head + R"("args":[],"op_id":7})", "invalid type: integer `7`, expected a string"},
      {head + R"("args":[1],"op_id":"op"})", "invalid type: integer `1`, expected a string"},
      {head + R"("args":[],"op_id":"a","owner":"p"})", "duplicate field `owner`"},
      {head + R"("args":[]})", "missing field `op_id`"},
      {R"({"kind":"request","shell_ref":"s"})", "missing field `owner`"},
      {R"(["request","o","s","cmd",[]])", "invalid length 4, expected struct variant ShellLinkRecord::Request with 5 elements"},
      {R"(["request","o","s","cmd",[],"op",1])", "invalid length 6, expected 5 elements in sequence"},
      {R"(["reply","ok"])", "invalid length 1, expected struct variant ShellLinkRecord::Reply with 2 elements"},
      {R"({"kind":"reply","outcome":"ok"})", "missing field `detail`"},
  });
}

TEST(ServeProbeRecord, WriteAndRead) {
  EXPECT_EQ(json::ndjson_encode(ServeProbeRecord{ServeProbeRequest{"home"}}),
            "{\"kind\":\"request\",\"serve_probe\":\"home\"}\n");
  // A false value is written out, since the reader has no default for "serving" and refuses a
  // reply without it.
  EXPECT_EQ(json::to_string(ServeProbeRecord{ServeProbeReply{false}}), R"({"kind":"reply","serving":false})");
  EXPECT_EQ(json::to_string(ServeProbeRecord{ServeProbeReply{true}}), R"({"kind":"reply","serving":true})");
  EXPECT_EQ(decode<ServeProbeRecord>(R"({"serve_probe": "s1", "kind": "request"})"),
            decode<ServeProbeRecord>(R"({"kind": "request", "serve_probe": "s1"})"));
  EXPECT_EQ(decode<ServeProbeRecord>(R"(["reply",true])"), ServeProbeRecord(ServeProbeReply{true}));
  // Nothing is converted to a boolean: both the text "true" and the number 1 are refused.
  expect_errors<ServeProbeRecord>({
      {R"({"kind":"reply","serving":"true"})", R"(invalid type: string "true", expected a boolean)"},
      {R"({"kind":"reply","serving":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"kind":"reply"})", "missing field `serving`"},
      {R"({"kind":"request","serve_probe":null})", "invalid type: null, expected a string"},
      {R"(["request"])", "invalid length 0, expected struct variant ServeProbeRecord::Request with 1 element"},
      {R"(["reply",true,false])", "invalid length 2, expected 1 element in sequence"},
      {R"(["reply"])", "invalid length 0, expected struct variant ServeProbeRecord::Reply with 1 element"},
  });
}

}  // namespace
}  // namespace kyt::wire
