/*
 * Checks the digest records as JSON in both directions, then their text rendering. The write tests
 * compare exact strings, which fixes key order and which absent fields are left out or written as
 * null. The read tests go through read for accepted texts and value_error for the exact message of
 * refused ones. Both object and array forms are covered, as are the places where one of them is
 * refused.
 */
#include "kyt-proto/digest.h"
#include "kyt-json/json_read_test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace kyt::proto {
namespace {

using json::ErrorCase;
using json::value_error;

// Parses the text and converts the value to T. The text must be well-formed JSON, because the
// parse result is dereferenced at once. A failed conversion is recorded with its message and
// yields a default T, so the test carries on; T therefore needs a default constructor.
template <class T>
T read(std::string_view text) {
  auto r = json::from_value<T>(*json::parse(text));
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().to_string());
  return r ? *r : T{};
}

TEST(DigestWrite, OmissionRules) {
  // An absent input is kept as null, while input_seq and partial disappear at their defaults.
  EXPECT_EQ(json::to_string(Turn{}), R"({"input":null,"entries":[]})");
  Turn partial;
  partial.input_seq = 7;
  partial.partial = true;
  EXPECT_EQ(json::to_string(partial), R"({"input":null,"entries":[],"input_seq":7,"partial":true})");

  Turn done;
  done.entries = {DigestAgent{"done", 7, std::nullopt}};
  EXPECT_EQ(json::to_string(done), R"({"input":null,"entries":[{"Agent":{"text":"done","seq":7}}]})");
  // Omission depends on presence, not on the value: a seq of 0 is held by the optional and so is
  // written.
  EXPECT_EQ(json::to_string(DigestEntry{DigestAgent{"a", 0, "t"}}), R"({"Agent":{"text":"a","seq":0,"ts":"t"}})");
  EXPECT_EQ(json::to_string(DigestEntry{DigestAgent{"a", {}, {}}}), R"({"Agent":{"text":"a"}})");
  // Boundary and context entries keep an absent ts as null, unlike agent and sprint entries.
  EXPECT_EQ(json::to_string(DigestEntry{DigestBoundary{"k", {}}}), R"({"Boundary":{"kind":"k","ts":null}})");
  EXPECT_EQ(json::to_string(DigestEntry{DigestContext{"k", "b", "t"}}),
            R"({"Context":{"kind":"k","body":"b","ts":"t"}})");
  EXPECT_EQ(json::to_string(DigestEntry{DigestToolSprint{{{"Read", "a\"b"}}, {}, {}}}),
            R"({"ToolSprint":{"tools":[{"name":"Read","arg":"a\"b"}]}})");

  // At the top level from_version is written even when 0, and over even when it has no fields set.
  EXPECT_EQ(json::to_string(DigestReq{"ep", 0, {}}), R"({"id":"ep","from_version":0,"over":{}})");
  // sprint_collapse is written although false, because it is set; the unset arg_truncation between
  // the two is left out.
  EXPECT_EQ(json::to_string(DigestReq{"ep", 3, {5, std::nullopt, false}}),
            R"({"id":"ep","from_version":3,"over":{"window_turns":5,"sprint_collapse":false}})");
  EXPECT_EQ((DigestUpdate{4, 2, {Turn{}}}.to_json()),
            R"({"version":4,"from":2,"turns":[{"input":null,"entries":[]}]})");
  // An empty array stays "[]" on one line in the pretty form.
  EXPECT_EQ((Digest{{Turn{"hi", {}, {}, false}}}.to_pretty_json()),
            "{\n  \"turns\": [\n    {\n      \"input\": \"hi\",\n      \"entries\": []\n    }\n  ]\n}");
}

TEST(DigestRead, RoundTripThroughTheValueForm) {
  Digest d;
  Turn t;
  t.input = "go";
  // The largest 64-bit value, 2^64 - 1. A double cannot hold it exactly, so a detour through
  // floating point would show up here.
  t.input_seq = 18446744073709551615u;
  t.partial = true;
  // One entry of each variant, with seq and ts present in some and absent in others, so both the
  // left-out and the null spellings must read back as absent.
  t.entries = {DigestAgent{"x", 1, "t1"}, DigestToolSprint{{{"Bash", "ls"}, {"Read", ""}}, {}, "t2"},
               DigestBoundary{"compact", {}}, DigestContext{"note", "body", {}}};
  d.turns = {t, Turn{}};
  EXPECT_EQ(read<Digest>(json::to_string(d)), d);
  EXPECT_EQ(read<Digest>(d.to_pretty_json()), d);
}

TEST(DigestRead, TurnForms) {
  // entries is the sole required key of a turn.
  Turn bare = read<Turn>(R"({"entries":[]})");
  EXPECT_FALSE(bare.input);
  EXPECT_FALSE(bare.input_seq);
  EXPECT_FALSE(bare.partial);
  EXPECT_EQ(read<Turn>(R"({"entries":[],"input_seq":null,"input":null})"), bare);
  // In the array form the position decides the field. The trailing partial may be left off because
  // it has a default, but input_seq needs its place, if need be as null.
  EXPECT_EQ(read<Turn>("[null,[],null]"), bare);
  EXPECT_EQ(read<Turn>(R"(["hi",[],null])").input, "hi");
  EXPECT_TRUE(read<Turn>(R"(["hi",[],3,true])").partial);
  // A null is fine for the optional fields but not for partial, a plain bool, nor for entries. Two
  // elements are too few for a turn, since input_seq must have a place, and a fifth is too many.
  const ErrorCase cases[] = {
      {R"({"input":"x"})", "missing field `entries`"},
      {R"({"entries":[],"partial":null})", "invalid type: null, expected a boolean"},
      {R"({"entries":null})", "invalid type: null, expected a sequence"},
      {R"({"entries":[],"input":5})", "invalid type: integer `5`, expected a string"},
      {R"(["hi",[]])", "invalid length 2, expected struct Turn with 4 elements"},
      {R"([null,[]])", "invalid length 2, expected struct Turn with 4 elements"},
      {R"(["hi",[],null,false,1])", "invalid length 5, expected fewer elements in array"},
      {R"("turn")", R"(invalid type: string "turn", expected struct Turn)"},
  };
  for (const ErrorCase& c : cases) EXPECT_EQ(value_error<Turn>(c.text), c.error) << c.text;
}

TEST(DigestRead, EntryForms) {
  EXPECT_EQ(read<DigestEntry>(R"({"Agent":{"text":"a"}})"), DigestEntry(DigestAgent{"a", {}, {}}));
  // Null seq and ts read as absent, and the unknown key is skipped whatever its value.
  EXPECT_EQ(read<DigestEntry>(R"({"Agent":{"text":"a","seq":null,"ts":null,"x":[1]}})"),
            DigestEntry(DigestAgent{"a", {}, {}}));
  EXPECT_EQ(read<DigestEntry>(R"({"Context":{"kind":"k","body":"b","extra":1}})"),
            DigestEntry(DigestContext{"k", "b", {}}));
  EXPECT_EQ(read<DigestEntry>(R"({"Agent":{"text":"a","seq":18446744073709551615}})"),
            DigestEntry(DigestAgent{"a", 18446744073709551615u, {}}));
  // An entry needs exactly one key, so none and two give the same message. A bare string is looked
  // up as a variant name first: "Agent" is known but lacks its fields, while "agent" is unknown
  // because names are case-sensitive. Variant contents must be an object, even though other
  // records also accept arrays. For seq, -1 is an integer out of range (invalid value), whereas
  // 1.5 is the wrong kind of number (invalid type).
  const ErrorCase cases[] = {
      {R"({"Agent":{"text":"a"},"Boundary":{"kind":"b"}})", "invalid value: map, expected map with a single key"},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"("Agent")", "invalid type: unit variant, expected struct variant"},
      {R"("Boundary")", "invalid type: unit variant, expected struct variant"},
      {R"("agent")", "unknown variant `agent`, expected one of `Agent`, `ToolSprint`, `Boundary`, `Context`"},
      {R"({"agent":{"text":"a"}})",
       "unknown variant `agent`, expected one of `Agent`, `ToolSprint`, `Boundary`, `Context`"},
      {R"({"Agent":["a"]})", "invalid type: sequence, expected struct variant"},
      {R"({"Boundary":[]})", "invalid type: sequence, expected struct variant"},
      {R"({"Boundary":null})", "invalid type: null, expected struct variant"},
      {"5", "invalid type: integer `5`, expected string or map"},
      {R"({"Agent":{}})", "missing field `text`"},
      {R"({"Context":{"kind":"k"}})", "missing field `body`"},
      {R"({"ToolSprint":{"tools":[{"name":"n"}]}})", "missing field `arg`"},
      {R"({"ToolSprint":{"tools":null}})", "invalid type: null, expected a sequence"},
      {R"({"Agent":{"text":"a","seq":-1}})", "invalid value: integer `-1`, expected u64"},
      {R"({"Agent":{"text":"a","seq":1.5}})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"Boundary":{"kind":"k","ts":3}})", "invalid type: integer `3`, expected a string"},
  };
  for (const ErrorCase& c : cases) EXPECT_EQ(value_error<DigestEntry>(c.text), c.error) << c.text;
}

TEST(DigestRead, DigestToolUseAndUpdate) {
  EXPECT_EQ(read<Digest>(R"({"turns":[]})"), Digest{});
  // The outer array is the digest in array form, the inner one its empty list of turns.
  EXPECT_EQ(read<Digest>("[[]]"), Digest{});
  EXPECT_EQ(read<ToolUse>(R"(["n","a"])"), (ToolUse{"n", "a"}));
  EXPECT_EQ(read<ToolUse>(R"({"arg":"a","name":"n"})"), (ToolUse{"n", "a"}));
  const DigestUpdate want{5, 1, {Turn{}}};
  EXPECT_EQ(read<DigestUpdate>(R"({"turns":[{"entries":[]}],"from":1,"version":5})"), want);
  // Array forms nest: version 5, from 1, then a list with one turn of three elements.
  EXPECT_EQ(read<DigestUpdate>(R"([5,1,[[null,[],null]]])"), want);
  // Array length is checked both ways: none is too few for the single field, two are too many.
  const ErrorCase digest_cases[] = {
      {"{}", "missing field `turns`"},
      {R"({"turns":null})", "invalid type: null, expected a sequence"},
      {"[]", "invalid length 0, expected struct Digest with 1 element"},
      {"[[],[]]", "invalid length 2, expected fewer elements in array"},
      {"true", "invalid type: boolean `true`, expected struct Digest"},
      // A bad entry deep inside fails the whole digest.
      {R"({"turns":[{"entries":[{"Agent":{"text":"a"}},{"Agent":{}}]}]})", "missing field `text`"},
  };
  for (const ErrorCase& c : digest_cases) EXPECT_EQ(value_error<Digest>(c.text), c.error) << c.text;
  // Neither field of a tool use has a default, so a short array and a null arg are both refused.
  EXPECT_EQ(value_error<ToolUse>(R"(["n"])"), "invalid length 1, expected struct ToolUse with 2 elements");
  EXPECT_EQ(value_error<ToolUse>(R"({"name":"n","arg":null})"), "invalid type: null, expected a string");
  EXPECT_EQ(value_error<DigestUpdate>(R"({"version":-1,"from":0,"turns":[]})"),
            "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(value_error<DigestUpdate>(R"({"version":1,"turns":[]})"), "missing field `from`");
  // All three fields of an update are required, so its array form cannot be cut short.
  EXPECT_EQ(value_error<DigestUpdate>("[1,0]"), "invalid length 2, expected struct DigestUpdate with 3 elements");
}

TEST(DigestRead, RequestAsTheHubReadsIt) {
  // Missing from_version and over fall back to 0 and to an override with nothing set.
  EXPECT_EQ(read<DigestReq>(R"({"id":"ep"})"), (DigestReq{"ep", 0, {}}));
  // Unknown keys are skipped at both levels, and the order of keys does not matter.
  EXPECT_EQ(read<DigestReq>(R"({"over":{"sprint_collapse":true,"x":1},"id":"ep","zz":null})"),
            (DigestReq{"ep", 0, {std::nullopt, std::nullopt, true}}));
  // The outer record is in array form with over as an object inside it; the null arg_truncation
  // reads as not set.
  EXPECT_EQ(read<DigestReq>(R"(["ep",3,{"window_turns":5,"arg_truncation":null}])"), (DigestReq{"ep", 3, {5, {}, {}}}));
  // One element is enough here, as the two fields after id have defaults.
  EXPECT_EQ(read<DigestReq>(R"(["ep"])"), (DigestReq{"ep", 0, {}}));
  EXPECT_EQ(value_error<DigestReq>(R"({"from_version":1})"), "missing field `id`");
  // The window and truncation counts are reported as usize, not u64. Strings are not converted, so
  // "5" fails too.
  EXPECT_EQ(value_error<DigestReq>(R"({"id":"ep","over":{"window_turns":-1}})"),
            "invalid value: integer `-1`, expected usize");
  EXPECT_EQ(value_error<DigestReq>(R"({"id":"ep","over":{"arg_truncation":2.5}})"),
            "invalid type: floating point `2.5`, expected usize");
  EXPECT_EQ(value_error<DigestReq>(R"({"id":"ep","over":{"window_turns":"5"}})"),
            "invalid type: string \"5\", expected usize");
}

TEST(DigestRenderText, LinesPerTurnAndEntry) {
  Digest d;
  Turn first;
  // Mixes blanks, a tab, a line break and U+2003, with white space at both ends, to show that each
  // run becomes one blank and the ends are trimmed.
  first.input = "  fix\tthe\n build\u2003now ";
  // The second agent text is white space alone and must leave no line. The default sprint has no
  // tools yet keeps its line, which ends in a blank after the colon. The empty arg of "Bash" drops
  // the parentheses.
  first.entries = {DigestAgent{"looking\n\nat  it", {}, {}},
                   DigestAgent{" \t ", {}, {}},
                   DigestToolSprint{{{"Read", "a.txt"}, {"Bash", ""}}, {}, {}},
                   DigestToolSprint{},
                   DigestBoundary{"clear", {}},
                   DigestContext{"note", " b  c ", {}}};
  Turn second;
  // Without an input this turn has no "»" line, so its text follows the first turn's last line
  // directly.
  second.entries = {DigestAgent{"done", {}, {}}};
  d.turns = {first, second};
  EXPECT_EQ(d.render_text(),
            "\u00bb fix the build now\n"
            "  looking at it\n"
            "  used: Read(a.txt), Bash\n"
            "  used: \n"
            "\u2500\u2500 /clear \u2500\u2500\n"
            "  + [note] b c\n"
            "  done\n");
  EXPECT_EQ(Digest{}.render_text(), "");
}

}  // namespace
}  // namespace kyt::proto
