// The syntax layer: parser faults in the positioned layout, and keys defined
// twice reported as duplicate keys at the second definition.
#include "kyt-runtime/toml_document.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace kyt::runtime {
namespace {

struct Dup {
  std::string text;
  std::string message;
  std::size_t line, column, width;
};

TEST(TomlDocument, KeysDefinedTwice) {
  const Dup cases[] = {
      {"a = 1\na = 2\n", "duplicate key `a` in document root", 2, 1, 1},
      {"[shell]\nspawn = \"x\"\nspawn = \"y\"\n", "duplicate key `spawn` in table `shell`", 3, 1, 5},
      {"[a]\n[a]\n", "duplicate key `a` in document root", 2, 2, 1},
      {"[a]\nb = 1\n[a]\nc = 2\n", "duplicate key `a` in document root", 3, 2, 1},
      {"[x.y]\n[x.y]\n", "duplicate key `y` in table `x`", 2, 4, 1},
      {"a.b = 1\na.b = 2\n", "duplicate key `b` in table `a`", 2, 3, 1},
      {"a = { b = 1, b = 2 }\n", "duplicate key `b` in table `a`", 1, 14, 1},
      {"a = [\n  { b = 1 },\n  { b = 1, b = 2 },\n]\n", "duplicate key `b` in table `a`", 3, 12,
       1},
      {"a = 1\n[a]\n", "duplicate key `a` in document root", 2, 2, 1},
      {"[a]\nb = 1\n[a.b]\n", "duplicate key `b` in table `a`", 3, 4, 1},
      {"[s.t]\n[s]\nt = 1\n", "duplicate key `t` in table `s`", 3, 1, 1},
      {"x.y = 1\nx.y.z = 2\n", "duplicate key `y` in table `x`", 2, 3, 1},
      {"a = {b = 1}\na.c = 2\n", "duplicate key `a` in document root", 2, 1, 1},
      {"\"a b\" = 1\n'a b' = 2\n", "duplicate key `a b` in document root", 2, 1, 5},
      {"[[h]]\nt = 1\n[[h]]\nt = 2\nt = 3\n", "duplicate key `t` in table `h`", 5, 1, 1},
      {"s = \"\"\"\n[x]\na = 1\n\"\"\"\nd = 1979-05-27 07:32:00\n[x]\na = 1\na = 2\n",
       "duplicate key `a` in table `x`", 8, 1, 1},
      {"[é]\n", "", 0, 0, 0},
  };
  for (const Dup& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = parse_toml_document(c.text);
    ASSERT_FALSE(doc);
    if (c.message.empty()) {
      EXPECT_EQ(doc.error().message.find("duplicate"), std::string::npos);
      continue;
    }
    EXPECT_EQ(doc.error().message, c.message);
    ASSERT_TRUE(doc.error().position);
    EXPECT_EQ(doc.error().position->line, c.line);
    EXPECT_EQ(doc.error().position->column, c.column);
    EXPECT_EQ(doc.error().position->width, c.width);
  }
}

TEST(TomlDocument, SyntaxFaultsKeepTheParsersWords) {
  auto overflow = parse_toml_document("[adapter]\nn = 9223372036854775808\n");
  ASSERT_FALSE(overflow);
  EXPECT_NE(overflow.error().message.find("9223372036854775808"), std::string::npos);
  EXPECT_EQ(overflow.error().position->line, 2u);
  auto bad = parse_toml_document("x = \"é\\q\"\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().position->column, 8u);
  EXPECT_EQ(bad.error().to_string(),
            "TOML parse error at line 1, column 8\n"
            "  |\n"
            "1 | x = \"é\\q\"\n"
            "  |        ^\n" +
                bad.error().message);
}

TEST(TomlDocument, MarkerFollowsTabs) {
  TomlError e{"m", {}, TomlPosition{12, 3, "\tx = 1", 2}};
  EXPECT_EQ(e.to_string(),
            "TOML parse error at line 12, column 3\n"
            "   |\n"
            "12 | \tx = 1\n"
            "   | \t ^^\n"
            "m");
}

TEST(TomlDocument, ValueTreeOfText) {
  auto v = parse_toml_value("b = 1\na = { c = [1.5, true, 1979-05-27] }\n");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, TomlValue(TomlValue::Table{
                    {"a", TomlValue::Table{{"c", TomlValue::Array{1.5, true,
                                                                  TomlDatetime{"1979-05-27"}}}}},
                    {"b", 1}}));
}

}  // namespace
}  // namespace kyt::runtime

namespace kyt::runtime {
namespace {

std::string repeat(std::string_view part, std::size_t n, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += sep;
    out += part;
  }
  return out;
}

// The parser frees its tree recursively: a pathological depth would exhaust
// the stack, so it is refused before parsing.
TEST(TomlDocument, RefusesPathologicalNesting) {
  const std::string too_deep[] = {
      "[profiles." + repeat("a", 50000, ".") + "]\n",
      "x = 1\nprofiles." + repeat("\"a\"", 50000, ".") + " = 1\n",
      "[p." + repeat("a", 200, ".") + "]\n" + repeat("b", 100, ".") + " = 1\n",
      "a = " + repeat("{ " + repeat("k", 50, ".") + " = ", 10, "") + "1" + repeat(" }", 10, "") +
          "\n",
  };
  for (const std::string& text : too_deep) {
    auto doc = parse_toml_document(text);
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().message, "tables and arrays nested deeper than 256 levels");
  }
  auto at = parse_toml_document("ok = 1\n  [" + repeat("\"é\"", 257, ".") + "]\n");
  ASSERT_FALSE(at);
  EXPECT_EQ(at.error().position->line, 2u);
  EXPECT_EQ(at.error().position->column, 4u + 4 * 256);

  // Dots in strings, comments, floats and multi-line strings are not keys.
  const std::string fine =
      "# " + repeat(".", 1000, "") + "\n" + "s = \"" + repeat(".", 1000, "") + "\"\n" +
      "m = '''\n[" + repeat("a", 1000, ".") + "]\n'''\nf = [1.5, 2.5, { x.y = 0.1 }]\n" +
      "[" + repeat("a", 250, ".") + "]\n" + repeat("b", 6, ".") + " = 1\n";
  EXPECT_TRUE(parse_toml_document(fine)) << parse_toml_document(fine).error().to_string();
}

// Arrays and inline tables count toward the limit like tables: each level
// (a key component, an array, an inline table) is one, so every text at
// exactly 256 levels is read and one level more is refused.
TEST(TomlDocument, ArraysAndInlineTablesNestTo256Levels) {
  struct Case {
    const char* what;
    std::string at_limit;  // 256 levels
    std::string past;      // 257 levels
  };
  // `a = ` is one level; each `[` one more; `{k = ` two (the table, its key).
  auto arrays = [](std::size_t n) { return "a = " + repeat("[", n, "") + repeat("]", n, "") + "\n"; };
  auto tables = [](std::size_t n, std::string_view inner) {
    return "a = " + repeat("{k = ", n, "") + std::string(inner) + repeat("}", n, "") + "\n";
  };
  auto in_array = [](std::size_t n, std::string_view inner) {
    return "a = [" + repeat("{k = ", n, "") + std::string(inner) + repeat("}", n, "") + "]\n";
  };
  const Case cases[] = {
      {"arrays", arrays(255), arrays(256)},
      // 127 tables nest the key `k = {}` at 255 and its empty table at 256;
      // 128 put the last key at 257.
      {"inline tables", tables(127, "{}"), tables(128, "1")},
      // An array as the innermost value of 127 tables sits at 256.
      {"an array in inline tables", tables(127, "[]"), tables(127, "[[]]")},
      // Arrays of inline tables: `[` 2, then `{` 3, `k` 4, `{` 5 ... the
      // 127th table at 255, its key at 256.
      {"inline tables in an array", in_array(127, "1"), in_array(127, "{}")},
  };
  for (const Case& c : cases) {
    auto fine = parse_toml_document(c.at_limit);
    EXPECT_TRUE(fine) << c.what << ": " << (fine ? "" : fine.error().to_string());
    auto refused = parse_toml_document(c.past);
    ASSERT_FALSE(refused) << c.what;
    EXPECT_EQ(refused.error().message, "tables and arrays nested deeper than 256 levels") << c.what;
  }
}

// The parser takes it as given that a table header's key starts with a
// bare-key character or a quote (a debug build aborts, a release build reads
// on past the broken precondition): such a header is refused before it.
TEST(TomlDocument, RefusesAHeaderKeyThatStartsWithNeitherABareKeyCharacterNorAQuote) {
  struct Case {
    std::string text;
    std::string shown;
    std::size_t line, column;
  };
  const Case cases[] = {
      {"[\u00e9]\n", "'\u00e9'", 1, 2},
      {"a = 1\n[[ \u00e9x]]\n", "'\u00e9'", 2, 4},
      {"\xEF\xBB\xBF[\u00e9]\n", "'\u00e9'", 1, 2},
      {"[\n", "U+000A", 1, 2},
      {"[\r\n", "U+000D", 1, 2},
      {"[\u3000a]\n", "U+3000", 1, 2},
      {"[[[a]]]\n", "'['", 1, 3},
      {"[\xFF" "a]\n", "the byte 0xFF", 1, 2},
  };
  for (const Case& c : cases) {
    auto doc = parse_toml_document(c.text);
    ASSERT_FALSE(doc) << c.text;
    EXPECT_EQ(doc.error().message, "expected a bare key or a quoted key in the table header, saw " + c.shown);
    ASSERT_TRUE(doc.error().position) << c.text;
    EXPECT_EQ(doc.error().position->line, c.line) << c.text;
    EXPECT_EQ(doc.error().position->column, c.column) << c.text;
  }
  // Bare, quoted and spaced keys still open their tables; a blank header is
  // the parser's own error.
  for (const char* fine : {"[a]\n", "[ \"\u00e9\" ]\n", "[[ 'x' ]]\n", "[\t-_9]\n"})
    EXPECT_TRUE(parse_toml_document(fine)) << fine;
  auto blank = parse_toml_document("[ ]\n");
  ASSERT_FALSE(blank);
  EXPECT_TRUE(blank.error().message.ends_with("tables with blank bare keys are explicitly prohibited"))
      << blank.error().message;
}

// A huge offending line is shown cut to a window around the fault, so the
// report stays small and the marker still points at the fault.
TEST(TomlDocument, LongLinesAreCutAroundTheFault) {
  const std::string text = "[profiles." + repeat("a", 50000, ".") + "]\n";
  auto doc = parse_toml_document(text);
  ASSERT_FALSE(doc);
  const std::string report = doc.error().to_string();
  EXPECT_LT(report.size(), 600u) << report.size();
  const TomlPosition& p = *doc.error().position;
  EXPECT_EQ(report.rfind(fmt::format("TOML parse error at line 1, column {}\n", p.column), 0), 0u);
  // The echoed line and the marker line, after the "1 | " and "  | " gutters.
  const std::size_t shown_at = report.find("\n1 | ") + 5;
  const std::string shown = report.substr(shown_at, report.find('\n', shown_at) - shown_at);
  const std::size_t marker_at = report.find("\n  | ", shown_at) + 5;
  const std::string marker = report.substr(marker_at, report.find('\n', marker_at) - marker_at);
  EXPECT_TRUE(shown.starts_with("...") && shown.ends_with("...")) << shown;
  EXPECT_EQ(shown.size(), 126u);
  const std::size_t caret = marker.find('^');
  ASSERT_NE(caret, std::string::npos) << marker;
  // The caret sits under the same character of the line as the column says.
  EXPECT_EQ(shown.substr(caret, 10), text.substr(p.column - 1, 10));

  // A line of ordinary length is shown whole, as before.
  auto short_doc = parse_toml_document("x = [1, 2\n");
  ASSERT_FALSE(short_doc);
  EXPECT_NE(short_doc.error().to_string().find("1 | x = [1, 2\n"), std::string::npos);
}

}  // namespace
}  // namespace kyt::runtime
