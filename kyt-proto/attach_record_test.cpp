/*
 * Pins down the JSON line format of attach records from both sides: the exact text the writer
 * produces, the spellings the reader accepts, and the message given for lines it refuses. Decoding
 * goes through two helpers: decode expects success and returns the record, line_error turns the
 * outcome into a string to compare. The last tests feed bytes in pieces to AttachLineReader, which
 * keeps an unfinished line between calls and returns only the lines that decode. Output and
 * messages are compared whole, so rewording either one breaks a test here.
 */
#include "kyt-proto/attach_record.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "kyt-codec/base64.h"

namespace kyt::proto {
namespace {

// The decode error's message without its position, or "ok".
std::string line_error(std::string_view line) {
  auto r = AttachRecord::deserialize(line);
  // An accepted line gives "ok", so a case that was expected to fail shows up as a plain mismatch
  // with its message.
  return r ? "ok" : r.error().message;
}

AttachRecord decode(std::string_view line) {
  auto r = AttachRecord::deserialize(line);
  // EXPECT_TRUE records the failure but lets the test run on, so a failed result must not be
  // dereferenced below; the caller gets a default record instead.
  EXPECT_TRUE(r) << line << ": " << (r ? "" : r.error().to_string());
  return r ? *r : AttachRecord{};
}

struct Case {
  std::string line;
  std::string error;
};

// The writer puts the kind first and the fields in a fixed order. An absent endpoint_id or
// delivered is left out, while an absent exit code is written as null. The intent is written even
// when it is the one the reader would assume.
TEST(AttachRecordWrite, LinesInFieldOrder) {
  // ndjson_encode ends the record with a newline, which AttachLineReader needs to see a complete
  // line; to_string adds none.
  EXPECT_EQ(json::ndjson_encode(AttachRecord{AttachRequest{7, 0, AttachIntent::Control, {}}}),
            "{\"kind\":\"request\",\"session_id\":7,\"from_seq\":0,\"intent\":\"control\"}\n");
  EXPECT_EQ(json::to_string(AttachRecord{AttachRequest{1, 2, AttachIntent::Viewer, "ep"}}),
            R"({"kind":"request","session_id":1,"from_seq":2,"intent":"viewer","endpoint_id":"ep"})");
  EXPECT_EQ(json::to_string(AttachRecord{AttachExit{}}), R"({"kind":"exit","code":null})");
  EXPECT_EQ(json::to_string(AttachRecord{AttachExit{-1}}), R"({"kind":"exit","code":-1})");
  EXPECT_EQ(json::to_string(AttachRecord{AttachExit{0, 12}}), R"({"kind":"exit","code":0,"delivered":12})");
  EXPECT_EQ(json::to_string(AttachRecord{AttachResize{65535, 80}}), R"({"kind":"resize","rows":65535,"cols":80})");
  // The record holds text that is already base64, so the caller encodes. The two bytes of "ab"
  // make 16 bits, which fill three characters and one "=" of padding: YWI=.
  EXPECT_EQ(json::to_string(AttachRecord{AttachOutput{3, base64_encode(std::string_view("ab"))}}),
            R"({"kind":"output","seq":3,"data_b64":"YWI="})");
  EXPECT_EQ(json::to_string(AttachRecord{AttachInput{"", 9}}), R"({"kind":"input","data_b64":"","op_id":9})");
  EXPECT_EQ(json::to_string(AttachRecord{AttachDisplaced{"node:x"}}), R"({"kind":"displaced","by":"node:x"})");
  EXPECT_EQ(json::to_string(AttachRecord{AttachSize{24, 80}}), R"({"kind":"size","rows":24,"cols":80})");
  EXPECT_EQ(json::to_string(AttachRecord{AttachRefused{"cap", std::nullopt}}), R"({"kind":"refused","reason":"cap"})");
  // A delivered count of 0 is still written. Only nullopt drops the field, so a reader can tell
  // "none" from "not stated".
  EXPECT_EQ(json::to_string(AttachRecord{AttachRefused{"busy", 0}}),
            R"({"kind":"refused","reason":"busy","delivered":0})");
  EXPECT_EQ(json::to_string(AttachRecord{AttachSession{"9f-1"}}), R"({"kind":"session","run":"9f-1"})");
}

// Uses the ends of the number ranges: the largest u64 would lose digits if it passed through a
// double, and the smallest i32 checks the sign. "not base64!" survives as it is because this layer
// does not check the payload's encoding.
TEST(AttachRecordRead, EveryKindRoundTrips) {
  const AttachRecord records[] = {
      AttachRequest{std::numeric_limits<std::uint64_t>::max(), 0, AttachIntent::Take, "ep"},
      AttachOutput{0, "not base64!"},
      AttachInput{"YQ==", 5},
      AttachResize{0, 65535},
      AttachSize{24, 80},
      AttachExit{std::numeric_limits<std::int32_t>::min()},
      AttachExit{},
      AttachDisplaced{"x"},
      AttachRefused{"cap", std::nullopt},
      AttachRefused{"busy", 12},
      AttachSession{"00000000000000ff-3"},
  };
  for (const AttachRecord& r : records) EXPECT_EQ(decode(json::to_string(r)), r) << json::to_string(r);
}

// In an object the keys may come in any order and unknown ones are skipped, even when repeated. In
// an array the kind comes first and the fields follow by position. White space after the value,
// including the \r of a CRLF ending, is allowed.
TEST(AttachRecordRead, ObjectAndArrayFormsAgree) {
  const AttachRecord size = AttachSize{24, 80};
  for (const char* line : {R"({"kind":"size","rows":24,"cols":80})", R"({"cols":80,"rows":24,"kind":"size"})",
                           R"(["size",24,80])", "{\"kind\":\"size\",\"rows\":24,\"cols\":80} \t\r",
                           R"({"rows":24,"extra":{"a":[1]},"extra":2,"kind":"size","cols":80})"})
    EXPECT_EQ(decode(line), size) << line;

  // A missing intent reads as control, and a null endpoint_id equals an absent one. The array form
  // may stop after from_seq for the same reason: the remaining fields have defaults.
  const AttachRecord request = AttachRequest{7, 0, AttachIntent::Control, {}};
  for (const char* line :
       {R"({"kind":"request","session_id":7,"from_seq":0})", R"(["request",7,0])",
        R"({"kind":"request","session_id":7,"from_seq":0,"endpoint_id":null})", R"(["request",7,0,"control",null])",
        R"({"from_seq":0,"zz":[],"session_id":7,"kind":"request"})"})
    EXPECT_EQ(decode(line), request) << line;

  // Inside a record an intent may be a plain string or an object with one key whose value is null
  // or {}. The standalone reader tested further down refuses the {} form.
  for (const char* intent : {R"("take")", R"({"take":null})", R"({"take":{}})"}) {
    const std::string line = std::string(R"({"kind":"request","session_id":1,"from_seq":2,"intent":)") + intent + "}";
    EXPECT_EQ(decode(line), AttachRecord(AttachRequest{1, 2, AttachIntent::Take, {}})) << line;
  }
  EXPECT_EQ(decode(R"(["request",1,2,"viewer","ep"])"), AttachRecord(AttachRequest{1, 2, AttachIntent::Viewer, "ep"}));
  // An exit object may omit its code, but the array form has to spell out the null: ["exit"] alone
  // is among the errors below.
  EXPECT_EQ(decode(R"({"kind":"exit"})"), AttachRecord(AttachExit{}));
  EXPECT_EQ(decode(R"({"kind":"exit","code":null})"), AttachRecord(AttachExit{}));
  EXPECT_EQ(decode(R"(["exit",null])"), AttachRecord(AttachExit{}));
  EXPECT_EQ(decode(R"({"kind":"exit","code":-1})"), AttachRecord(AttachExit{-1}));
  EXPECT_EQ(decode(R"(["output",7,"x"])"), AttachRecord(AttachOutput{7, "x"}));
}

TEST(AttachRecordRead, Errors) {
  // An unfinished request that ends in a comma; each case appends its last fields and the closing
  // brace.
  const std::string req = R"({"kind":"request","session_id":1,"from_seq":2,)";
  // Array lengths in the messages leave out the kind, so ["request",7] has length 1. A number out
  // of range is an invalid value (70000 for a u16), while a float is an invalid type even when
  // whole (24.0). With several fields missing, the first in field order is named. A repeated known
  // field is an error, unlike a repeated unknown one. In the last case 127 brackets inside the
  // outer object make 128 levels, which is refused although the field itself is unknown.
  const Case cases[] = {
      // intent
      {req + R"("intent":null})", "invalid type: null, expected string or map"},
      {req + R"("intent":1})", "invalid type: integer `1`, expected string or map"},
      {req + R"("intent":{}})", "invalid value: map, expected map with a single key"},
      {req + R"("intent":{"take":null,"viewer":null}})", "invalid value: map, expected map with a single key"},
      {req + R"("intent":{"take":1}})", "invalid type: integer `1`, expected unit"},
      {req + R"("intent":"Take"})", "unknown variant `Take`, expected one of `viewer`, `control`, `take`"},
      // fields
      {req + R"("endpoint_id":null,"endpoint_id":"x"})", "duplicate field `endpoint_id`"},
      {R"({"kind":"request","session_id":"1","from_seq":2})", R"(invalid type: string "1", expected u64)"},
      {R"({"kind":"request","session_id":1,"from_seq":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"kind":"request","from_seq":0})", "missing field `session_id`"},
      {R"(["request",7])", "invalid length 1, expected struct variant AttachRecord::Request with 6 elements"},
      {R"(["request",1,2,"take",null,5,6,7])", "invalid length 7, expected 6 elements in sequence"},
      {R"({"kind":"output","seq":1})", "missing field `data_b64`"},
      {R"({"kind":"output","data_b64":""})", "missing field `seq`"},
      {R"({"kind":"output","seq":-1,"data_b64":""})", "invalid value: integer `-1`, expected u64"},
      {R"({"kind":"output","seq":3.0,"data_b64":""})", "invalid type: floating point `3.0`, expected u64"},
      {R"(["output",7])", "invalid length 1, expected struct variant AttachRecord::Output with 2 elements"},
      {R"(["output",7,"x",1])", "invalid length 3, expected 2 elements in sequence"},
      {R"({"kind":"input","data_b64":""})", "missing field `op_id`"},
      {R"({"kind":"input"})", "missing field `data_b64`"},
      {R"({"kind":"input","data_b64":"","op_id":"1"})", R"(invalid type: string "1", expected u64)"},
      {R"({"kind":"resize","rows":70000,"cols":1})", "invalid value: integer `70000`, expected u16"},
      {R"({"kind":"resize","rows":1,"cols":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"kind":"resize","rows":24.0,"cols":1})", "invalid type: floating point `24.0`, expected u16"},
      {R"({"kind":"resize","rows":1,"rows":1,"cols":1})", "duplicate field `rows`"},
      {R"(["exit"])", "invalid length 0, expected struct variant AttachRecord::Exit with 3 elements"},
      {R"({"kind":"exit","code":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"kind":"exit","code":1.0})", "invalid type: floating point `1.0`, expected i32"},
      {R"({"kind":"displaced"})", "missing field `by`"},
      // the tag
      {R"({"kind":"Output","seq":1,"data_b64":""})",
       "unknown variant `Output`, expected one of `request`, `output`, `input`, `resize`, `size`, `exit`, `displaced`, "
       "`refused`, `progress`, `session`"},
      {R"({"kind":"size","kind":"size","rows":1,"cols":1})", "duplicate field `kind`"},
      {R"({"rows":1,"cols":1})", "missing field `kind`"},
      {"[]", "missing field `kind`"},
      {R"({"kind":1})", "invalid type: integer `1`, expected variant identifier"},
      // the line
      {"", "EOF while parsing a value"},
      {"  \r", "EOF while parsing a value"},
      {R"("size")", R"(invalid type: string "size", expected internally tagged enum AttachRecord)"},
      {"null", "invalid type: null, expected internally tagged enum AttachRecord"},
      {R"({"kind":"size","rows":1,"cols":1}x)", "trailing characters"},
      {R"({"kind":"size","rows":1,"cols":1} {})", "trailing characters"},
      {R"({"kind":"size","rows":1,"cols":1,"x":)" + std::string(127, '[') + std::string(127, ']') + "}",
       "recursion limit exceeded"},
  };
  // The line is printed with a mismatch because the cases share one loop and would otherwise be
  // hard to tell apart.
  for (const Case& c : cases) EXPECT_EQ(line_error(c.line), c.error) << c.line;
}

// Reads an intent from a parsed value on its own, outside a record. Here the single key must hold
// null, so {"take":{}} fails, and the name is matched with its case.
TEST(AttachIntentValue, StandaloneReaderWantsNullInsideTheObject) {
  EXPECT_EQ(json::to_value(AttachIntent::Take), json::Value("take"));
  EXPECT_EQ(json::from_value<AttachIntent>(json::Value("take")), AttachIntent::Take);
  EXPECT_EQ(json::from_value<AttachIntent>(*json::parse(R"({"take":null})")), AttachIntent::Take);
  for (const char* text :
       {R"({"take":1})", "{}", R"({"take":null,"viewer":null})", R"("Take")", "2", "null", R"({"take":{}})"})
    EXPECT_FALSE(json::from_value<AttachIntent>(*json::parse(text))) << text;
}

TEST(AttachLineReader, CompleteLinesOnlyBadLinesDropped) {
  AttachLineReader reader;
  // Four pieces in one call: a good line ending in CRLF, an exit array too short to decode, an
  // empty line, and the start of an output record. Only the first yields a record; the last stays
  // pending.
  auto first = reader.feed("{\"kind\":\"size\",\"rows\":24,\"cols\":80}\r\n[\"exit\"]\n\n{\"kind\":\"out");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], AttachRecord(AttachSize{24, 80}));
  EXPECT_GT(reader.pending(), 0u);
  // "put" completes the kind "output" begun in the previous call. The bare string is valid JSON
  // but no record, so it is dropped without disturbing the line after it.
  auto second = reader.feed("put\",\"seq\":1,\"data_b64\":\"YQ==\"}\n\"junk\"\n[\"displaced\",\"b\"]\n");
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0], AttachRecord(AttachOutput{1, "YQ=="}));
  EXPECT_EQ(second[1], AttachRecord(AttachDisplaced{"b"}));
  EXPECT_EQ(reader.pending(), 0u);
}

TEST(AttachLineReader, AnEndlessLineIsCappedAndDropped) {
  AttachLineReader reader;
  const std::string chunk(1024 * 1024, 'x');
  // sent counts the bytes fed before each call, so by the end more than the cap plus one full
  // chunk has arrived without a newline. The pending size must stay within the cap after every
  // call, not just at the end.
  for (std::size_t sent = 0; sent <= kMaxAttachLine + chunk.size(); sent += chunk.size()) {
    EXPECT_TRUE(reader.feed(chunk).empty());
    ASSERT_LE(reader.pending(), kMaxAttachLine);
  }
  // The overlong line ends; the next line reads as usual.
  auto after = reader.feed("tail\n[\"size\",1,2]\n");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0], AttachRecord(AttachSize{1, 2}));
}

}  // namespace
}  // namespace kyt::proto
