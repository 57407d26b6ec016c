/*
 * Fixes the written text, the accepted forms and the error messages of the message and endpoint
 * event records. WanMessage and WanReply are read untagged, while RestRecord first has to find its
 * variant through "kind", and the two paths word some errors differently. An array that is too
 * long, for example, ends in "trailing characters" for an untagged record but in a length error
 * for a tagged one. Expected texts are compared whole, so a change of field order or wording shows
 * up here.
 */
#include "kyt-wire/message_records.h"

#include <gtest/gtest.h>

#include "kyt-wire/wire_test_support.h"

namespace kyt::wire {
namespace {

using testing::decode;
using testing::expect_errors;

TEST(WanMessageWrite, FieldsInOrderCompactEscaped) {
  EXPECT_EQ(json::ndjson_encode(WanMessage{"ep", "node:a", "hi", "op-1"}),
            "{\"target\":\"ep\",\"from\":\"node:a\",\"body\":\"hi\",\"op_id\":\"op-1\"}\n");
  // Quotes, backslash, control bytes by letter or \u00xx, the rest as is.
  const std::string body = "\"q\" \\ a/b\n\t\r\b\f\x01\x1f\x7f é✓";
  // The body mixes characters that need escaping with ones that must pass unchanged: the slash,
  // byte 0x7f and the non-ASCII letters.
  const std::string line = json::ndjson_encode(WanMessage{"e", "f", body, "o"});
  EXPECT_EQ(line,
            "{\"target\":\"e\",\"from\":\"f\",\"body\":\"\\\"q\\\" \\\\ a/b\\n\\t\\r\\b\\f\\u0001\\u001f\x7f "
            "é✓\",\"op_id\":\"o\"}\n");
  // The line feed inside the body must be escaped, so the only raw one is the last byte. Without
  // that, a reader splitting the stream at line feeds would cut the record in two.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_EQ(decode<WanMessage>(line), (WanMessage{"e", "f", body, "o"}));
}

TEST(WanMessageRead, ObjectAndArrayForms) {
  // The origin is not given and so stays unset, which the comparisons below check as well.
  const WanMessage m{"t", "f", "b", "o"};
  for (const char* line : {R"({"target":"t","from":"f","body":"b","op_id":"o"})",
                           R"({"x":[1,{"y":2}],"op_id":"o","body":"b","from":"f","target":"t","x":null})",
                           R"( ["t","f","b","o"] )", "{\"t\\u0061rget\":\"t\",\"from\":\"f\",\"body\":\"b\",\"op_id\":\"o\"}"})
    EXPECT_EQ(decode<WanMessage>(line), m) << line;
  // Keys match by exact case: "Op_id" is skipped as unknown, which leaves op_id missing. With only
  // op_id given, the error names target, the first missing field in schema order.
  expect_errors<WanMessage>({
      {R"({"target":"t","from":"f","body":"b"})", "missing field `op_id`"},
      {R"({"op_id":"o"})", "missing field `target`"},
      {R"({"target":"t","from":"f","body":"b","op_id":"o","op_id":"o"})", "duplicate field `op_id`"},
      {R"({"target":"t","from":"f","body":"b","op_id":7})", "invalid type: integer `7`, expected a string"},
      {R"({"target":"t","from":"f","body":"b","Op_id":"o"})", "missing field `op_id`"},
      {R"(["t","f","b"])", "invalid length 3, expected struct WanMessage with 4 elements"},
      {R"(["t","f","b","o","x"])", "trailing characters"},
      {R"("t")", R"(invalid type: string "t", expected struct WanMessage)"},
      {"", "EOF while parsing a value"},
  });
}

// The origin of a message sent on goes as a key of its own, only when set;
// a reader that knows no such key (an older node) skips it.
TEST(WanMessageOrigin, WrittenOnlyWhenSetAndReadFromTheObjectOnly) {
  // The fifth initialiser is the origin, here 64 characters long.
  const WanMessage on{"t", "f", "b", "o", std::string(64, 'a')};
  const std::string line = json::ndjson_encode(on);
  EXPECT_EQ(line, "{\"target\":\"t\",\"from\":\"f\",\"body\":\"b\",\"op_id\":\"o\",\"origin\":\"" +
                      std::string(64, 'a') + "\"}\n");
  EXPECT_EQ(decode<WanMessage>(line), on);
  EXPECT_EQ(decode<WanMessage>(R"(["t","f","b","o"])"), (WanMessage{"t", "f", "b", "o"}));
  // A fifth array element is refused, not taken as the origin, so a message with an origin can
  // only travel in the object form.
  expect_errors<WanMessage>({{R"(["t","f","b","o","x"])", "trailing characters"}});
}

TEST(WanReplyRead, ObjectAndArrayForms) {
  EXPECT_EQ(json::ndjson_encode(WanReply{"no_perch"}), "{\"outcome\":\"no_perch\"}\n");
  EXPECT_EQ(decode<WanReply>(R"({"outcome":"spooled"})"), WanReply{"spooled"});
  EXPECT_EQ(decode<WanReply>(R"(["spooled"])"), WanReply{"spooled"});
  // A null outcome is a type error, not the same as a missing field.
  expect_errors<WanReply>({
      {"{}", "missing field `outcome`"},
      {"[]", "invalid length 0, expected struct WanReply with 1 element"},
      {R"(["a","b"])", "trailing characters"},
      {R"({"outcome":null})", "invalid type: null, expected a string"},
  });
}

TEST(RestRecordWrite, TagFirstAndEmptyDetailKept) {
  EXPECT_EQ(json::ndjson_encode(RestRecord{RestRequest{"ep", "wake", "op"}}),
            "{\"kind\":\"request\",\"endpoint\":\"ep\",\"event\":\"wake\",\"op_id\":\"op\"}\n");
  // The empty detail has to be written, because the reader refuses a reply without that key.
  EXPECT_EQ(json::to_string(RestRecord{RestReply{"no_edge", ""}}), R"({"kind":"reply","outcome":"no_edge","detail":""})");
  EXPECT_EQ(json::to_string(RestRecord{RestReply{"edge", "dormant->active"}}),
            R"({"kind":"reply","outcome":"edge","detail":"dormant->active"})");
}

TEST(RestRecordRead, FormsAndErrors) {
  const RestRecord reply = RestReply{"edge", "x"};
  for (const char* line : {R"({"kind":"reply","outcome":"edge","detail":"x"})",
                           R"({"detail":"x","outcome":"edge","kind":"reply"})", R"(["reply","edge","x"])",
                           "{\"kind\":\"r\\u0065ply\",\"outcome\":\"edge\",\"detail\":\"x\"}",
                           "{\"\\u006bind\":\"reply\",\"outcome\":\"edge\",\"detail\":\"x\"}"})
    EXPECT_EQ(decode<RestRecord>(line), reply) << line;
  EXPECT_EQ(decode<RestRecord>(R"(["request","e","suspend","o"])"), RestRecord(RestRequest{"e", "suspend", "o"}));
  // The tag is judged before the fields: {"kind":"Reply"} fails on the unknown variant, not on its
  // missing outcome. Lengths again leave out the tag, so ["request","e","wake"] counts as 2. A
  // bare "request" text is refused, as a variant name alone makes no record.
  expect_errors<RestRecord>({
      {R"({"kind":"reply","kind":"reply","outcome":"edge","detail":"x"})", "duplicate field `kind`"},
      {R"({"Kind":"reply","outcome":"edge","detail":"x"})", "missing field `kind`"},
      {R"({"kind":"Reply"})", "unknown variant `Reply`, expected `request` or `reply`"},
      {R"({"kind":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"kind":null})", "invalid type: null, expected variant identifier"},
      {R"({"kind":"request","endpoint":"e","event":"wake","op_id":5})",
       "invalid type: integer `5`, expected a string"},
      {R"({"kind":"request","event":"wake"})", "missing field `endpoint`"},
      {R"({"kind":"reply","outcome":"edge"})", "missing field `detail`"},
      {R"(["request","e","wake"])", "invalid length 2, expected struct variant RestRecord::Request with 3 elements"},
      {R"(["reply","a","b","c"])", "invalid length 3, expected 2 elements in sequence"},
      {R"("request")", R"(invalid type: string "request", expected internally tagged enum RestRecord)"},
      {"5", "invalid type: integer `5`, expected internally tagged enum RestRecord"},
      {"true", "invalid type: boolean `true`, expected internally tagged enum RestRecord"},
      {"null", "invalid type: null, expected internally tagged enum RestRecord"},
  });
}

}  // namespace
}  // namespace kyt::wire
