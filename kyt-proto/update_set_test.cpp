// The command line's own decoders: update-set.json and the envelope of an
// IPC frame body.
#include "kyt-proto/update_set.h"

#include <gtest/gtest.h>

#include <string>

#include "kyt-json/json_read_test_support.h"
#include "kyt-proto/envelope.h"

namespace kyt::proto {
namespace {

using json::deserialize_error;
using json::ErrorCase;

// The three bodies spell the same set differently: an object with a JSON escape, an object in
// reverse key order with raw UTF-8 bytes, an unknown field and outer whitespace, and a positional
// array. All must decode to equal texts. The signature is not valid hex, so the decoder has to
// pass it on without checking its digits.
TEST(SignedUpdateSetDecode, AcceptsBothFormsKeepingTextsAsReceived) {
  const SignedUpdateSet want{R"({"version":"1.2.3"})", "ab\u00e9"};
  for (const char* body : {R"({"metadata_json":"{\"version\":\"1.2.3\"}","signature_hex":"ab\u00e9"})",
                           "\n {\"signature_hex\":\"ab\xC3\xA9\",\"extra\":[1,{}],"
                           "\"metadata_json\":\"{\\\"version\\\":\\\"1.2.3\\\"}\"}\r\n",
                           R"(["{\"version\":\"1.2.3\"}","ab\u00e9"])"}) {
    auto set = SignedUpdateSet::deserialize(body);
    // The message is built only on failure, so error() is not called on a good result; the assert
    // also guards the dereference below.
    ASSERT_TRUE(set) << body << ": " << set.error().to_string();
    EXPECT_EQ(*set, want);
  }
}

// Columns count from 1 within a line and name the character where decoding stopped. In the second
// case 37 characters precede the 5, hence column 38. A repeated key is reported at its closing
// quote, a missing field at the closing brace, and empty input at column 0.
TEST(SignedUpdateSetDecode, Errors) {
  const ErrorCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"metadata_json":"m","signature_hex":5})",
       "invalid type: integer `5`, expected a string at line 1 column 38"},
      {R"({"metadata_json":"m","metadata_json":"m","signature_hex":"s"})",
       "duplicate field `metadata_json` at line 1 column 36"},
      {R"({"signature_hex":"s"})", "missing field `metadata_json` at line 1 column 21"},
      {R"(["m"])", "invalid length 1, expected struct SignedUpdateSet with 2 elements at line 1 column 5"},
      {R"(["m","s","x"])", "trailing characters at line 1 column 10"},
      {R"(["m","s",])", "trailing comma at line 1 column 10"},
      {R"({"metadata_json":"m","signature_hex":"s"}{})", "trailing characters at line 1 column 42"},
      {R"("m")", R"(invalid type: string "m", expected struct SignedUpdateSet at line 1 column 3)"},
      {"{\n  \"metadata_json\": 1\n}", "invalid type: integer `1`, expected a string at line 2 column 20"},
  };
  for (const ErrorCase& c : cases) EXPECT_EQ(deserialize_error<SignedUpdateSet>(c.text), c.error) << c.text;
}

// The order of the envelope's keys is free, but the payload's own order must survive: b stays
// before a when written out again. An omitted payload and an explicit null decode alike, so the
// array form may stop after two elements.
TEST(EnvelopeDecode, FormsAndPayloads) {
  auto ordered = Envelope::deserialize(R"({"protocol_version":1,"kind":"k","payload":{"b":1,"a":[2]}})");
  auto reversed = Envelope::deserialize(R"({"payload":{"b":1,"a":[2]},"kind":"k","protocol_version":1})");
  ASSERT_TRUE(ordered);
  ASSERT_TRUE(reversed);
  EXPECT_EQ(ordered->payload, reversed->payload);
  EXPECT_EQ(json::to_string(reversed->payload), R"({"b":1,"a":[2]})");
  for (const char* body : {R"({"protocol_version":1,"kind":"k"})",
                           R"({"protocol_version":1,"kind":"k","payload":null})", R"([1,"k"])", "[1,\"k\",null]\n"}) {
    auto e = Envelope::deserialize(body);
    ASSERT_TRUE(e) << body << ": " << e.error().to_string();
    EXPECT_EQ(e->kind, "k");
    EXPECT_TRUE(e->payload.is_null()) << body;
  }
  for (const char* payload : {"[1,2]", "\"s\"", "-3", "true", "1.5"}) {
    // The prefix is made a std::string because a literal and a const char* cannot be joined with
    // +.
    auto e = Envelope::deserialize(std::string(R"({"protocol_version":0,"kind":"k","payload":)") + payload + "}");
    ASSERT_TRUE(e) << payload;
    EXPECT_EQ(json::to_string(e->payload), payload);
  }
  // The largest u32; one more is turned away in the error cases below.
  auto max = Envelope::deserialize(R"({"protocol_version":4294967295,"kind":"k"})");
  ASSERT_TRUE(max);
  EXPECT_EQ(max->protocol_version, 4294967295u);
}

// Version and kind are required. In the nesting case the envelope's object is one level and the
// 127 brackets bring it to 128; 43 characters stand before them, so the bracket that breaks the
// limit is at column 43 + 127 = 170.
TEST(EnvelopeDecode, Errors) {
  const ErrorCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"payload":1})", "missing field `protocol_version` at line 1 column 13"},
      {R"({"protocol_version":1})", "missing field `kind` at line 1 column 22"},
      {R"({"protocol_version":4294967296,"kind":"k"})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 30"},
      {R"({"protocol_version":-1,"kind":"k"})", "invalid value: integer `-1`, expected u32 at line 1 column 22"},
      {R"({"protocol_version":1.0,"kind":"k"})",
       "invalid type: floating point `1.0`, expected u32 at line 1 column 23"},
      {R"({"protocol_version":1,"kind":7})", "invalid type: integer `7`, expected a string at line 1 column 30"},
      {"[1]", "invalid length 1, expected struct Envelope with 3 elements at line 1 column 3"},
      {R"([1,"k",null,4])", "trailing characters at line 1 column 13"},
      {R"({"protocol_version":1,"kind":"k"} {"protocol_version":1,"kind":"k"})",
       "trailing characters at line 1 column 35"},
      {"7", "invalid type: integer `7`, expected struct Envelope at line 1 column 1"},
      {std::string(R"({"protocol_version":1,"kind":"k","payload":)") + std::string(127, '[') + std::string(127, ']') +
           "}",
       "recursion limit exceeded at line 1 column 170"},
  };
  for (const ErrorCase& c : cases) EXPECT_EQ(deserialize_error<Envelope>(c.text), c.error) << c.text;
}

}  // namespace
}  // namespace kyt::proto
