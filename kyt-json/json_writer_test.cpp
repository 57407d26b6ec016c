/*
 * Checks the exact bytes the JSON writer produces and that the reader turns them back into the
 * same values. Fixed tables pin down float notation, escapes and layout, while a seeded random run
 * covers floats across the whole range of bit patterns. Tests that parse use ASSERT before
 * dereferencing the result, so a failed parse ends the test instead of reading an absent value.
 */
#include "kyt-json/json_writer.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "kyt-json/json_reader.h"

namespace kyt::json {
namespace {

TEST(JsonWriter, FloatTexts) {
  struct Case {
    double value;
    const char* text;
  };
  // The rows sit on both sides of each switch of notation: 0.00001 against 1e-6, and 1e15 against
  // 1e16. The smallest subnormal and the largest double cover the extremes.
  const Case cases[] = {
      {7.0, "7.0"},
      {1.5, "1.5"},
      {0.25, "0.25"},
      {-2.5, "-2.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.00001, "0.00001"},
      {0.000012, "0.000012"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},
      {123456.789, "123456.789"},
      {1e16, "1e+16"},
      {1.5e300, "1.5e+300"},
      {18446744073709551616.0, "1.8446744073709552e+19"},
      {0.1 + 0.2, "0.30000000000000004"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_float(c.value), c.text) << c.value;
}

TEST(JsonWriter, FloatTextsReadBackExactly) {
  // The fixed seed makes each run test the same numbers.
  std::mt19937_64 rng(42);
  for (int i = 0; i < 20000; ++i) {
    std::uint64_t bits = rng();
    double d;
    // Copying raw bits reaches tiny and huge exponents alike, which drawing from a numeric
    // interval would rarely do.
    std::memcpy(&d, &bits, sizeof d);
    // NaN and infinity have no JSON number form, so they cannot read back.
    if (!std::isfinite(d)) continue;
    const std::string text = format_float(d);
    auto v = parse(text);
    ASSERT_TRUE(v) << text;
    // as_f64 needs a float kind; the text qualifies because it always holds a point or an
    // exponent.
    ASSERT_EQ(v->as_f64(), d) << text;
  }
}

TEST(JsonWriter, StringEscapes) {
  std::string s = "q\" b\\ /\b\f\n\r\t";
  // Appended separately because a zero byte inside the literal would end the string early.
  s.push_back('\0');
  s += "\x01\x1f\x7f é ☃";
  EXPECT_EQ(to_string(Value(s)), "\"q\\\" b\\\\ /\\b\\f\\n\\r\\t\\u0000\\u0001\\u001f\x7f é ☃\"");
}

TEST(JsonWriter, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  // The literal is split after \xC3 because the hex escape would otherwise swallow the following
  // "b". The stray FF and the cut-off C3 each become one U+FFFD.
  const std::string text = to_string(Value(std::string("/home/a\xFF\xC3" "b\n")));
  EXPECT_EQ(text, "\"/home/a\xEF\xBF\xBD\xEF\xBF\xBD" "b\\n\"");
  auto back = parse(text);
  ASSERT_TRUE(back) << back.error().to_string();
}

TEST(JsonWriter, CompactAndPretty) {
  Value v = Value::object();
  v["a"] = 1;
  v["b"] = Value(Array{Value(true), Value(nullptr), Value(-3), Value(2.5), Value("x")});
  v["c"] = Value::object();
  v["d"] = Value::array();
  // v["e"] is appended as null and turns into an object when "f" is looked up in it.
  v["e"]["f"] = Value(Array{Value::object()});
  EXPECT_EQ(to_string(v), R"({"a":1,"b":[true,null,-3,2.5,"x"],"c":{},"d":[],"e":{"f":[{}]}})");
  EXPECT_EQ(to_string_pretty(v),
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [\n"
            "    true,\n"
            "    null,\n"
            "    -3,\n"
            "    2.5,\n"
            "    \"x\"\n"
            "  ],\n"
            "  \"c\": {},\n"
            "  \"d\": [],\n"
            "  \"e\": {\n"
            "    \"f\": [\n"
            "      {}\n"
            "    ]\n"
            "  }\n"
            "}");
  EXPECT_EQ(to_string_pretty(Value::object()), "{}");
  EXPECT_EQ(to_string_pretty(Value(5)), "5");
}

TEST(JsonWriter, NumbersAndNonFiniteFloats) {
  EXPECT_EQ(to_string(Value(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(to_string(Value(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(to_string(Value(std::nan(""))), "null");
  EXPECT_EQ(to_string(Value(-std::numeric_limits<double>::infinity())), "null");
}

TEST(JsonWriter, ParseThenWriteKeepsMemberOrder) {
  // The keys are deliberately unsorted, and the numbers already have the writer's own form, since
  // the test compares text with text.
  const std::string text = R"({"z":1,"a":{"y":[1,2,{"b":null,"a":"é"}],"x":-0.5},"m":1e+16})";
  auto v = parse(text);
  ASSERT_TRUE(v);
  EXPECT_EQ(to_string(*v), text);
}

TEST(JsonWriter, TerminalFormEscapesC1AndBidiControlsAndReadsBack) {
  struct Case {
    std::string value, shown;
  };
  const Case cases[] = {
      {"a\xc2\x80" "b\xc2\x9b" "c\xc2\x9f", R"("a\u0080b\u009bc\u009f")"},
      {"\xe2\x80\xaa" "x\xe2\x80\xae" "y\xe2\x81\xa6" "z\xe2\x81\xa9", R"("\u202ax\u202ey\u2066z\u2069")"},
      {"A\xe2\x80\x8e" "B\xd8\x9c" "C\xe2\x80\x8f" "D", R"("A\u200eB\u061cC\u200fD")"},
      // Neighbours of the ranges, and other non-ASCII text, stay as they are.
      {"\xc2\xa0\xc3\xa9\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xe2\x80\x94",
       "\"\xc2\xa0\xc3\xa9\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xe2\x80\x94\""},
  };
  for (const Case& c : cases) {
    // to_string leaves these controls raw, so the escapes seen here come from the second pass
    // alone.
    const std::string shown = escape_terminal_controls(to_string(Value(c.value)));
    EXPECT_EQ(shown, c.shown) << c.value;
    auto back = parse(shown);
    ASSERT_TRUE(back) << shown;
    EXPECT_EQ(back->as_string(), c.value);
  }
}

}  // namespace
}  // namespace kyt::json
