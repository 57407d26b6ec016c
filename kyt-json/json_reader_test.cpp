/*
 * Checks the strict reader by exact results: the kind and value of numbers, decoded strings,
 * merged keys, error wording with positions, the nesting limit, and byte spans. Most tests go
 * through parse and look at the returned value, or turn a failure into text with parse_error and
 * compare the whole string. The last test calls detail::parse_tree instead, because parse gives
 * back no tree when the text is bad. The tests share no state, so they may run in any order.
 */
#include "kyt-json/json_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "kyt-json/json_writer.h"

namespace kyt::json {
namespace {

// A text that parses against expectation comes back as "parsed: ..." with its value, so the failed
// comparison shows what was accepted and error() is not called on a success.
std::string parse_error(std::string_view text) {
  auto v = parse(text);
  if (v) return "parsed: " + to_string(*v);
  return v.error().to_string();
}

TEST(JsonReader, NumberKinds) {
  struct Case {
    const char* text;
    Value::Kind kind;
  };
  // The integer cases sit on both sides of each limit: 18446744073709551615 is 2^64-1 and stays
  // Unsigned, one more becomes Float; -9223372036854775808 is -2^63 and stays Signed, one less
  // becomes Float.
  const Case cases[] = {
      {"0", Value::Kind::Unsigned},
      {"18446744073709551615", Value::Kind::Unsigned},
      {"18446744073709551616", Value::Kind::Float},  // beyond 64 bits
      {"-1", Value::Kind::Signed},
      {"-9223372036854775808", Value::Kind::Signed},
      {"-9223372036854775809", Value::Kind::Float},
      {"-0", Value::Kind::Float},
      {"7.0", Value::Kind::Float},
      {"1e3", Value::Kind::Float},
      {"1E-2", Value::Kind::Float},
  };
  for (const Case& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error().to_string();
    EXPECT_EQ(v->kind(), c.kind) << c.text;
  }
  EXPECT_EQ(parse("18446744073709551615")->as_u64(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(parse("-9223372036854775808")->as_i64(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(parse("18446744073709551616")->as_f64(), 18446744073709551616.0);
  // -0 equals 0 in a comparison, so the sign bit has to be tested by itself.
  EXPECT_TRUE(std::signbit(parse("-0")->as_f64()));
  // Too small is not an error, unlike too large: 1e-400 underflows to zero, while 5e-324, the
  // smallest positive double, must survive.
  EXPECT_EQ(parse("1e-400")->as_f64(), 0.0);
  EXPECT_EQ(parse("5e-324")->as_f64(), 5e-324);
  EXPECT_EQ(parse("0.1")->as_f64(), 0.1);
}

TEST(JsonReader, StringsAndEscapes) {
  auto v = parse(R"("a\"\\\/\b\f\n\r\t\u0041\u00e9\ud83d\ude00 é")");
  ASSERT_TRUE(v) << v.error().to_string();
  EXPECT_EQ(v->as_string(), "a\"\\/\b\f\n\r\tA\xC3\xA9\xF0\x9F\x98\x80 \xC3\xA9");
  // The expected string is built by length, since a literal would stop at its zero byte.
  EXPECT_EQ(parse(R"("\u0000")")->as_string(), std::string(1, '\0'));
}

TEST(JsonReader, RepeatedKeyKeepsFirstPlaceAndLaterValue) {
  // The nested object repeats a key too, so merging has to reach below the top level, and the
  // later value may be of another kind.
  auto v = parse(R"({"b":1,"a":2,"b":3,"c":{"x":1,"x":[2]}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(to_string(*v), R"({"b":3,"a":2,"c":{"x":[2]}})");

  // Large objects take the sorted path.
  std::string text = "{";
  // Forty keys k0 to k39 and a second k3 make 41 members, which must merge to 40 with "late" at
  // index 3.
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"k3\":\"late\"}";
  auto big = parse(text);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), 40u);
  EXPECT_EQ(big->as_object()[3].key, "k3");
  EXPECT_EQ(big->as_object()[3].value.as_string(), "late");
}

TEST(JsonReader, SyntaxErrorsWithPositions) {
  struct Case {
    std::string text;
    const char* error;
  };
  // Columns count consumed bytes, so an error at the end of input names the last byte read: "-"
  // fails at column 1 but "-x" at column 2. A line feed that has been consumed starts a new line
  // at column 0, as in the control character case.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   \n  ", "EOF while parsing a value at line 2 column 2"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[1,2,]", "trailing comma at line 1 column 6"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "invalid number at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\xC3\x28\"", "invalid unicode code point at line 1 column 4"},
      {"[1,\n 2,\n x]", "expected value at line 3 column 2"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

TEST(JsonReader, NestingLimitIs127Levels) {
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse(ok));
  std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(parse_error(deep), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  // Each level `{"a":` takes 5 bytes, so 127 levels fill 635 and the 128th brace is byte 636, the
  // column expected below.
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  objects += "1" + std::string(128, '}');
  EXPECT_EQ(parse_error(objects), "recursion limit exceeded at line 1 column 636");
}

TEST(JsonReader, WhiteSpaceIsOnlyTheFourJsonBytes) {
  EXPECT_TRUE(parse(" \t\r\n{\"a\" : [ 1 , 2 ] }\r\n"));
  // Form feed and vertical tab count as space for the C isspace, but must be refused here.
  EXPECT_EQ(parse_error("\f1"), "expected value at line 1 column 1");
  EXPECT_EQ(parse_error("1\v"), "trailing characters at line 1 column 2");
}

TEST(JsonReader, SourceSpans) {
  // Offsets count from 0 and the end is one past the last byte: the outer brace opens at 1 and
  // closes at 16, giving end 17. key_end follows the same rule, one past the key's closing quote
  // at 4.
  auto v = parse(R"( {"a": [1, "xy"]} )");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->begin(), 1u);
  EXPECT_EQ(v->end(), 17u);
  const Value& arr = v->as_object()[0].value;
  EXPECT_EQ(arr.begin(), 7u);
  EXPECT_EQ(arr.end(), 16u);
  EXPECT_EQ(arr.as_array()[1].begin(), 11u);
  EXPECT_EQ(arr.as_array()[1].end(), 15u);
  EXPECT_EQ(v->as_object()[0].key_end, 5u);
}

TEST(JsonReader, PartialTreeKeepsWhatWasReadBeforeTheError) {
  // The text stops after the comma, so array "b" holds the 2 and then a hole for the element that
  // never came.
  auto tree = detail::parse_tree(R"({"a":1,"b":[2,)", false);
  ASSERT_TRUE(tree.error);
  EXPECT_EQ(tree.error->to_string(), "EOF while parsing a value at line 1 column 14");
  ASSERT_TRUE(tree.root.is_object());
  EXPECT_TRUE(tree.root.incomplete());
  const Object& o = tree.root.as_object();
  ASSERT_EQ(o.size(), 2u);
  EXPECT_TRUE(o[1].value.incomplete());
  ASSERT_EQ(o[1].value.as_array().size(), 2u);
  EXPECT_TRUE(o[1].value.as_array()[1].is_invalid());
}

}  // namespace
}  // namespace kyt::json
