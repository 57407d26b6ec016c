// The top-level table, the value rules shared by every section, the choice
// rule, the route differences and the error report.
#include "kyt-runtime/manifest_read.h"

#include <gtest/gtest.h>

#include "kyt-runtime/manifest_test_support.h"

namespace kyt::runtime {
namespace {

using testing::expect_fault;
using testing::expect_faults;
using testing::Fault;
using testing::kAdapter;
using testing::read_same;
using testing::read_value_route;

// Checks the rules that hold across sections: defaults, key matching, integer ranges, choices,
// date-times and error text. Most cases go through shared helpers; where the document route and
// the value route give different results, a test calls the two separately and states both
// outcomes. The adapter text is appended or prepended to make a manifest complete, and tests on a
// missing adapter leave it out.
TEST(ManifestRead, OnlyAdapterGivesEveryDefault) {
  const Manifest m = read_same(kAdapter);
  EXPECT_EQ(m.adapter.name, "a");
  EXPECT_EQ(m.adapter.kind, AdapterKind::harness);
  EXPECT_TRUE(m.hooks.empty());
  EXPECT_TRUE(m.env.empty());
  EXPECT_TRUE(m.profiles.empty());
  EXPECT_TRUE(m.strings.empty());
  EXPECT_TRUE(m.hints.empty());
  // The session is a plain member, so its absence shows as a default record, while the sections
  // checked below are optionals that stay empty.
  EXPECT_EQ(m.session, Session{});
  EXPECT_FALSE(m.history || m.digest || m.inject || m.message_idle_translation_binary ||
               m.identity || m.update || m.shell);
}

TEST(ManifestRead, KeysMatchWholeAndCaseSensitively) {
  // The underscore spelling of the translation-binary key names no field.
  const Manifest m = read_same(kAdapter +
                               "[message_idle_translation_binary]\ncommand = 5\n"
                               "[Shell]\nspawn = 1\n[junk]\nx = { y = [1, \"z\"] }\n");
  EXPECT_FALSE(m.message_idle_translation_binary);
  EXPECT_FALSE(m.shell);
  // The hyphenated key does match, and the bare header is enough to make the section present.
  EXPECT_TRUE(read_same(kAdapter + "[message-idle-translation-binary]\n")
                  .message_idle_translation_binary.has_value());
}

TEST(ManifestRead, PresentEmptySectionsDifferFromAbsentOnes) {
  // An empty inject table is present because the member is an optional. The session has no such
  // state, so an empty table and no table give equal records.
  EXPECT_EQ(read_same("inject = {}\n" + kAdapter).inject, Inject{});
  EXPECT_EQ(read_same("session = {}\n" + kAdapter).session, read_same(kAdapter).session);
}

TEST(ManifestRead, ProfilesAndStringsHoldAnyValueInKeyOrder) {
  // The profile z comes first in the text, yet b is first in the map. The dotted key in a profile
  // header creates an entry of `profiles`, whose content is kept without checking it against any
  // record.
  const Manifest m = read_same(kAdapter +
                               "[profiles.z]\nadapter = { version = \"2\" }\n"
                               "[profiles.b]\nn = 1\n"
                               "[strings]\ns = \"t\"\ni = 3\nf = 1.5\nb = true\na = [1, \"x\"]\n"
                               "t = { u = { v = [] } }\n");
  ASSERT_EQ(m.profiles.size(), 2u);
  EXPECT_EQ(m.profiles.begin()->first, "b");
  EXPECT_EQ(m.profiles.at("z"),
            TomlValue(TomlValue::Table{{"adapter", TomlValue::Table{{"version", "2"}}}}));
  EXPECT_EQ(m.strings.at("s"), TomlValue("t"));
  // Integers and floats stay distinct kinds of value: 3 is held as an integer and 1.5 as a float.
  EXPECT_EQ(m.strings.at("i"), TomlValue(3));
  EXPECT_EQ(m.strings.at("f"), TomlValue(1.5));
  EXPECT_EQ(m.strings.at("b"), TomlValue(true));
  EXPECT_EQ(m.strings.at("a"), TomlValue(TomlValue::Array{1, "x"}));
  std::vector<std::string> keys;
  for (const auto& [k, v] : m.strings) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "f", "i", "s", "t"}));
}

TEST(ManifestRead, DeepGenericValuesReadOnBothRoutes) {
  std::string key = "profiles";
  // The header becomes `[profiles.p.p…]` with 250 segments named p, so the values nest 250 tables
  // deep.
  for (int i = 0; i < 250; ++i) key += ".p";
  const Manifest m = read_same("[" + key + "]\nx = 1\n" + kAdapter);
  const TomlValue* v = &m.profiles.at("p");
  // Looking up the first p already enters one level, so counting starts at 1 and the loop adds the
  // remaining 249. It stops at the innermost table, which holds just `x`.
  int depth = 1;
  while (v->is_table() && v->as_table().contains("p")) {
    v = &v->as_table().at("p");
    ++depth;
  }
  EXPECT_EQ(depth, 250);
}

TEST(ManifestRead, TopLevelFaults) {
  expect_faults({
      {"x = 1\n", "missing field `adapter`", 1, 1, ""},
      {"[Adapter]\nname = \"a\"\n", "missing field `adapter`", 1, 1, ""},
      // A fault inside a present entry comes before the missing adapter.
      {"[shell]\nspawn = 5\n", "invalid type: integer `5`, expected a string", 2, 9, "shell.spawn"},
      {"shell = \"x\"\n" + kAdapter, "invalid type: string \"x\", expected struct Shell", 1, 9,
       "shell"},
      {"hints = { text = \"t\" }\n" + kAdapter, "invalid type: map, expected a sequence", 1, 9,
       "hints"},
      {"[hints]\ntext = \"t\"\n" + kAdapter, "invalid type: map, expected a sequence", 1, 1,
       "hints"},
      {"[[hooks]]\nfires = \"x\"\n" + kAdapter, "invalid type: sequence, expected a map", 1, 1,
       "hooks"},
      {"profiles = 3\n" + kAdapter, "invalid type: integer `3`, expected a map", 1, 12,
       "profiles"},
  });
}

TEST(ManifestRead, UnsignedIntegerWidths) {
  // A number of the right kind but outside the range is an "invalid value", as with -1 or
  // 4294967296, which is one more than a u32 can hold. Another kind is an "invalid type": 5.0 is
  // not converted to 5, and neither is the string "7". The message names the width of the field:
  // u64, u32 or usize.
  expect_faults({
      {"[shell]\nspawn = \"s\"\nclose_timeout_ms = -1\n" + kAdapter,
       "invalid value: integer `-1`, expected u64", 3, 20, "shell.close_timeout_ms"},
      {"[shell]\nspawn = \"s\"\nmax_instances_per_owner = 4294967296\n" + kAdapter,
       "invalid value: integer `4294967296`, expected u32", 3, 27,
       "shell.max_instances_per_owner"},
      {"[shell]\nspawn = \"s\"\nclose_timeout_ms = 5.0\n" + kAdapter,
       "invalid type: floating point `5.0`, expected u64", 3, 20, "shell.close_timeout_ms"},
      {"[shell]\nspawn = \"s\"\nmax_instances_per_owner = \"7\"\n" + kAdapter,
       "invalid type: string \"7\", expected u32", 3, 27, "shell.max_instances_per_owner"},
      {"[digest]\nextractor = \"e\"\nwindow_turns = true\n" + kAdapter,
       "invalid type: boolean `true`, expected usize", 3, 16, "digest.window_turns"},
  });
  // These are the largest accepted values. 4294967295 is 2^32 - 1, the top of u32;
  // 9223372036854775807 is 2^63 - 1, the top of the signed 64-bit range that TOML uses for
  // integers, so the u64 field is filled to half of its own range.
  const Manifest m =
      read_same("[shell]\nspawn = \"s\"\nmax_instances_per_owner = 4294967295\n"
                "close_timeout_ms = 9223372036854775807\n" +
                kAdapter);
  EXPECT_EQ(m.shell->max_instances_per_owner, 4294967295u);
  EXPECT_EQ(m.shell->close_timeout_ms, 9223372036854775807u);
}

TEST(ManifestRead, ChoiceRule) {
  const std::string s = "[shell]\nspawn = \"s\"\n";
  // A choice may be a plain string or a table with one entry whose key is the variant. The payload
  // must be an empty table or an empty array.
  EXPECT_EQ(read_same(s + "over_cap = { approve = {} }\n" + kAdapter).shell->over_cap,
            OverCap::approve);
  EXPECT_EQ(read_same(s + "over_cap = { approve = [] }\n" + kAdapter).shell->over_cap,
            OverCap::approve);
  // The header creates `broadcast` as a table holding the single empty entry `same-node`, which is
  // the same table form. The hyphenated spelling in the text stands for the enumerator
  // `same_node`.
  EXPECT_EQ(read_same(s + "[shell.broadcast.same-node]\n" + kAdapter).shell->broadcast,
            Broadcast::same_node);
  // A fault in the payload points at the payload, so `{ approve = 1 }` gives column 24, while an
  // unknown variant or a wrong entry count points at the whole value in column 12. Where a case
  // has a sixth string, it is the message of the value route, which differs from that of the
  // document route. An array is refused even when it holds a valid name.
  expect_faults({
      {s + "over_cap = \"Approve\"\n" + kAdapter,
       "unknown variant `Approve`, expected `reject` or `approve`", 3, 12, "shell.over_cap"},
      {s + "over_cap = {}\n" + kAdapter, "wanted exactly 1 element, found 0 elements", 3, 12,
       "shell.over_cap"},
      {s + "[shell.over_cap]\n" + kAdapter,
       "expected table with exactly 1 entry, found empty table", 3, 1, "shell.over_cap",
       "wanted exactly 1 element, found 0 elements"},
      {s + "over_cap = { reject = {}, approve = {} }\n" + kAdapter,
       "wanted exactly 1 element, more than 1 element", 3, 12, "shell.over_cap"},
      {s + "over_cap = { approve = { x = 1 } }\n" + kAdapter, "expected empty table", 3, 24,
       "shell.over_cap"},
      {s + "over_cap = { approve = [1] }\n" + kAdapter, "expected empty array", 3, 24,
       "shell.over_cap"},
      {s + "over_cap = { approve = 1 }\n" + kAdapter, "expected table, found integer", 3, 24,
       "shell.over_cap"},
      {s + "over_cap = { nope = {} }\n" + kAdapter,
       "unknown variant `nope`, expected `reject` or `approve`", 3, 12, "shell.over_cap"},
      {s + "over_cap = 1\n" + kAdapter, "wanted string or table", 3, 12, "shell.over_cap",
       "invalid type: unit variant, expected string only"},
      {s + "over_cap = [\"reject\"]\n" + kAdapter, "wanted string or table", 3, 12,
       "shell.over_cap", "invalid type: unit variant, expected string only"},
  });
}

TEST(ManifestRead, FirstFaultFollowsTheRouteOrder) {
  // File order puts window_turns first; key order puts source first.
  const std::string text = "[digest]\nwindow_turns = -1\nsource = 5\n" + kAdapter;
  // The document route visits the keys as written, so it stops at `window_turns` and does not get
  // to the bad `source`.
  auto doc = read_manifest_document(text);
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().message, "invalid value: integer `-1`, expected usize");
  EXPECT_EQ(testing::joined_path(doc.error()), "digest.window_turns");
  // The value route visits the keys sorted by name, and "source" sorts before "window_turns", so
  // the same text yields the other fault.
  auto val = read_value_route(text);
  ASSERT_FALSE(val);
  EXPECT_EQ(val.error().message, "invalid type: integer `5`, expected a string");
  EXPECT_EQ(testing::joined_path(val.error()), "digest.source");
}

TEST(ManifestRead, SurplusArrayElementsDifferBetweenRoutes) {
  // The history record takes four elements, with "n" as the last. The document route drops the
  // fifth, while the value route counts all five and refuses the array.
  const std::string text = "history = [\"native\", \"f\", \"l\", \"n\", \"extra\"]\n" + kAdapter;
  auto doc = read_manifest_document(text);
  ASSERT_TRUE(doc) << doc.error().to_string();
  EXPECT_EQ(doc->history->strategy, HistoryStrategy::native);
  EXPECT_EQ(doc->history->normalize_command, "n");
  auto val = read_value_route(text);
  ASSERT_FALSE(val);
  EXPECT_EQ(val.error().message, "invalid length 5, expected fewer elements in array");
}

TEST(ManifestRead, ValueRouteAcceptsTheArrayForm) {
  auto tree = parse_toml_value(kAdapter);
  ASSERT_TRUE(tree);
  // The adapter is taken out of a parsed tree so that it can be placed by position instead of by
  // key.
  const TomlValue adapter = tree->as_table().at("adapter");
  // One element is enough: it fills index 0, the required adapter, and the other sections keep
  // their defaults.
  auto m = read_manifest_value(TomlValue(TomlValue::Array{adapter}));
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(m->adapter.name, "a");
  auto empty = read_manifest_value(TomlValue(TomlValue::Array{}));
  ASSERT_FALSE(empty);
  // The reported length is the index of the first missing required element, here 0.
  EXPECT_EQ(empty.error().message, "invalid length 0, expected struct Manifest with 14 elements");
  auto scalar = read_manifest_value(TomlValue("x"));
  ASSERT_FALSE(scalar);
  EXPECT_EQ(scalar.error().message, "invalid type: string \"x\", expected struct Manifest");
}

// Date-times: the document route hands them over as a one-entry table, the
// value route as their text.
TEST(ManifestRead, DatetimeWhereTextIsExpected) {
  const std::string text =
      "[shell]\nspawn = 1979-05-27T07:32:00Z\n[adapter]\nname = \"a\"\nversion = 1979-05-27\n"
      "min_kyt_core_version = \"0.1\"\nkind = \"shell\"\n";
  auto doc = read_manifest_document(text);
  ASSERT_FALSE(doc);
  // Here the date-time arrives as a one-entry table, so the text field sees a map. `spawn` comes
  // first in the text, so the date in `version` is not reached.
  EXPECT_EQ(doc.error().message, "invalid type: map, expected a string");
  EXPECT_EQ(doc.error().position->line, 2u);
  auto val = read_value_route(text);
  ASSERT_TRUE(val) << val.error().to_string();
  // On this route the date-time is already text, and both fields keep the spelling from the
  // source.
  EXPECT_EQ(val->shell->spawn, "1979-05-27T07:32:00Z");
  EXPECT_EQ(val->adapter.version, "1979-05-27");
}

TEST(ManifestRead, DatetimeElsewhere) {
  const std::string s = "[shell]\nspawn = \"s\"\n";
  // Each field refuses the date-time on both routes, but the first two cases name a map on the
  // document route and a string on the value route, hence the second message.
  expect_faults({
      {s + "persistent = 07:32:00\n" + kAdapter, "invalid type: map, expected a boolean", 3, 14,
       "shell.persistent", "invalid type: string \"07:32:00\", expected a boolean"},
      {s + "close_timeout_ms = 1979-05-27\n" + kAdapter, "invalid type: map, expected u64", 3, 20,
       "shell.close_timeout_ms", "invalid type: string \"1979-05-27\", expected u64"},
      {s + "over_cap = 1979-05-27\n" + kAdapter, "wanted string or table", 3, 12, "shell.over_cap",
       "invalid type: unit variant, expected string only"},
  });
  // A section record: the document route reads the one entry as an unknown key.
  auto doc = read_manifest_document("shell = 1979-05-27\n" + kAdapter);
  ASSERT_FALSE(doc);
  // That entry's key names no field of Shell and is ignored, which leaves the required `spawn`
  // missing.
  EXPECT_EQ(doc.error().message, "missing field `spawn`");
  auto val = read_value_route("shell = 1979-05-27\n" + kAdapter);
  ASSERT_FALSE(val);
  EXPECT_EQ(val.error().message, "invalid type: string \"1979-05-27\", expected struct Shell");
  auto inject = read_manifest_document("inject = 1979-05-27\n" + kAdapter);
  ASSERT_TRUE(inject);
  // Inject requires no field, so the same unknown entry is ignored and a default record results.
  EXPECT_EQ(inject->inject, Inject{});
  // A table of named entries.
  doc = read_manifest_document("hooks = 1979-05-27\n" + kAdapter);
  ASSERT_FALSE(doc);
  // In a map of named records the entry's key is taken as a hook name, and its text is then read
  // as the Hook, which fails.
  EXPECT_EQ(doc.error().message, "invalid type: string \"1979-05-27\", expected struct Hook");
  val = read_value_route("hooks = 1979-05-27\n" + kAdapter);
  ASSERT_FALSE(val);
  EXPECT_EQ(val.error().message, "invalid type: string \"1979-05-27\", expected a map");
  auto profiles = read_manifest_document("profiles = 1979-05-27\n" + kAdapter);
  ASSERT_TRUE(profiles);
  // A generic map accepts the entry as it is, so the internal key becomes an ordinary profile
  // name.
  EXPECT_EQ(profiles->profiles.at("$__toml_private_datetime"), TomlValue("1979-05-27"));
  // Inside profiles and strings.
  const std::string held = "[strings]\nwhen = 1979-05-27T07:32:00.5+01:30\n" + kAdapter;
  // One level further down the document route recognizes the date-time and keeps its type, while
  // the value route holds plain text.
  EXPECT_EQ(read_manifest_document(held)->strings.at("when"),
            TomlValue(TomlDatetime{"1979-05-27T07:32:00.5+01:30"}));
  EXPECT_EQ(read_value_route(held)->strings.at("when"), TomlValue("1979-05-27T07:32:00.5+01:30"));
}

TEST(ManifestRead, SyntaxFaultsComeBeforeAnyReading) {
  auto dup = read_manifest_document(kAdapter + "name = \"b\"\n");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "duplicate key `name` in table `adapter`");
  EXPECT_EQ(dup.error().position->line, 5u);
  EXPECT_EQ(dup.error().position->column, 1u);
}

TEST(ManifestRead, PositionedErrorText) {
  // The non-ASCII characters in the lines before must not shift the reported position. `ephemeral
  // = ` has 12 characters, so the value starts at column 13, and the five carets cover "yes" with
  // its quotes.
  auto doc = read_manifest_document("# é\n[shell]\nspawn = \"é\"\nephemeral = \"yes\"\n" + kAdapter);
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().to_string(),
            "TOML parse error at line 4, column 13\n"
            "  |\n"
            "4 | ephemeral = \"yes\"\n"
            "  |             ^^^^^\n"
            "invalid type: string \"yes\", expected a boolean");
  auto val = read_value_route("[shell]\nspawn = \"s\"\nclose_timeout_ms = -1\n" + kAdapter);
  ASSERT_FALSE(val);
  // The value route has no text to quote, so the report names the key path instead.
  EXPECT_EQ(val.error().to_string(),
            "invalid value: integer `-1`, expected u64\nin `shell.close_timeout_ms`");
  auto root = read_value_route("x = 1\n");
  ASSERT_FALSE(root);
  // A fault at the root has an empty path, and the "in" line is left out.
  EXPECT_EQ(root.error().to_string(), "missing field `adapter`");
}

TEST(ManifestRead, ColumnsCountCharacters) {
  auto doc = read_manifest_document("[shell]\nspawn = \"é€\" ; x = 1\n");
  ASSERT_FALSE(doc);
  // Stops the test before the dereference below if the error has no position.
  ASSERT_TRUE(doc.error().position);
  // Columns count characters and not bytes. The semicolon follows 13 characters; counted in UTF-8
  // bytes, with two for é and three for €, it would be at column 17.
  EXPECT_EQ(doc.error().position->column, 14u);
  auto typed = read_manifest_document("[shell]\nspawn = \"é€\"\npre_close = [\"€\", 1]\n");
  ASSERT_FALSE(typed);
  // `pre_close` takes a string, so the fault is the array as a whole, at its opening bracket in
  // column 13, and not the integer inside it.
  EXPECT_EQ(typed.error().message, "invalid type: sequence, expected a string");
  EXPECT_EQ(typed.error().position->column, 13u);
}

}  // namespace
}  // namespace kyt::runtime
