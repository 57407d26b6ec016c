/*
 * Checks how endpoint rows, node labels and whole snapshots are written as JSON and read back, and
 * how a folder of snapshots is loaded. Reads go either straight from text, where an error ends in
 * a line and column, or through json::parse and json::from_value, where it has no position.
 * full_instance() supplies the filled row shared by the write test and the round trip. The last
 * test holds the direct snapshot writer against the value tree on generated data. No test leaves
 * state behind for another, so their order does not matter.
 */
#include "kyt-proto/subnet_registry.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "kyt-json/json_read_test_support.h"
#include "test-support/temp_dir.h"

namespace kyt::proto {
namespace {

using json::text_error;
using json::value_error;

// Parentheses matter here: braces would pick the list constructor and give the two characters "@a"
// instead of 64 letters.
const std::string kNodeA(64, 'a');
const std::string kNodeB(64, 'b');

// Fills the 15 fields that the array form can carry and leaves hosted_session unset. The
// positional round trip relies on that gap, because a 16th element is refused as trailing
// characters. The flags are set against their defaults (bound false, harness_only and controlled
// true), so a field lost on the way makes the comparison fail.
Instance full_instance() {
  Instance i;
  i.node = kNodeA;
  i.status = InstanceStatus::Dormant;
  // The largest 64-bit value: a reader that went through a double would round it to
  // 18446744073709551616.
  i.epoch = 18446744073709551615u;
  // Seven characters that become ten in JSON, since the tab and both quotes each need a backslash
  // form.
  i.resources = "gpu\t\"x\"";
  i.last_active_ms = 1700000000000;
  i.shell_adapters = {"bash", "zsh"};
  i.node_label = "box é";
  i.machine_id = "m-1";
  i.endpoint_type = "shell:bash";
  i.bound = false;
  i.controller_node = kNodeB;
  i.harness_only = true;
  i.adapter = "claude";
  i.recent_projects = {"/w/p"};
  i.controlled = true;
  return i;
}

// bound is written whether true or false, while harness_only and controlled stay out when false,
// as do empty lists and unset optionals. A default row therefore has four keys, not three.
TEST(InstanceWrite, BareRowHasFourKeysInOrder) {
  Instance i;
  i.node = "n";
  i.epoch = 3;
  i.bound = false;
  EXPECT_EQ(json::to_string(i), R"({"node":"n","status":"Active","epoch":3,"bound":false})");
  i.bound = true;
  EXPECT_EQ(json::to_string(i), R"({"node":"n","status":"Active","epoch":3,"bound":true})");
}

TEST(InstanceWrite, FullRowKeepsTableOrderAndEscapes) {
  EXPECT_EQ(json::to_string(full_instance()),
            "{\"node\":\"" + kNodeA +
                "\",\"status\":\"Dormant\",\"epoch\":18446744073709551615,\"resources\":\"gpu\\t\\\"x\\\"\","
                "\"last_active_ms\":1700000000000,\"shell_adapters\":[\"bash\",\"zsh\"],\"node_label\":\"box é\","
                "\"machine_id\":\"m-1\",\"endpoint_type\":\"shell:bash\",\"bound\":false,\"controller_node\":\"" +
                kNodeB +
                "\",\"harness_only\":true,\"adapter\":\"claude\",\"recent_projects\":[\"/w/p\"],\"controlled\":true}");
}

// Sends one filled row through compact, pretty and positional text. Comparing whole rows means
// that a new field is covered as soon as full_instance() sets it and the row's equality includes
// it.
TEST(InstanceRead, BothFormsAndBothEntriesRoundTrip) {
  const Instance want = full_instance();
  const std::string compact = json::to_string(want);
  const std::string pretty = json::to_string_pretty(want);
  for (const std::string& text : {compact, pretty}) {
    auto from_text = json::from_str<Instance>(text);
    ASSERT_TRUE(from_text) << from_text.error().to_string();
    EXPECT_EQ(*from_text, want);
    // The second way in: the text becomes a value tree first and the row is decoded from that, so
    // both readers have to agree on the same input.
    auto from_value = json::from_value<Instance>(*json::parse(text));
    ASSERT_TRUE(from_value);
    EXPECT_EQ(*from_value, want);
  }
  // The array form carries the fields by position.
  json::Array positional;
  // Held in a named variable so that the tree outlives the loop, whatever as_object() returns a
  // view of. Its members come in written order, which is what makes their bare values a valid
  // array form.
  const json::Value object = json::to_value(want);
  for (const json::Member& m : object.as_object()) positional.push_back(m.value);
  auto from_array = json::from_str<Instance>(json::to_string(json::Value(positional)));
  ASSERT_TRUE(from_array) << from_array.error().to_string();
  EXPECT_EQ(*from_array, want);
}

// Four spellings of the same minimal row: an object, an array cut after the third field, explicit
// nulls for optional fields, and an unknown nested key beside a status given as a one-key map. All
// must decode alike.
TEST(InstanceRead, AbsentKeysTakeDefaultsAndBoundIsTrue) {
  for (const char* text : {R"({"node":"n","status":"Active","epoch":1})", R"(["n","Active",1])",
                           R"({"node":"n","status":"Active","epoch":1,"resources":null,"last_active_ms":null})",
                           R"({"zz":[1,{"a":[]}],"node":"n","status":{"Active":null},"epoch":1})"}) {
    auto i = json::from_str<Instance>(text);
    ASSERT_TRUE(i) << text << ": " << i.error().to_string();
    EXPECT_EQ(i->node, "n");
    // The one flag whose absence means true; a reader that fell back to a plain false would turn
    // rows lacking the key into unbound ones.
    EXPECT_TRUE(i->bound) << text;
    EXPECT_FALSE(i->harness_only);
    EXPECT_FALSE(i->controlled);
    EXPECT_FALSE(i->resources);
    EXPECT_FALSE(i->last_active_ms);
    EXPECT_TRUE(i->shell_adapters.empty());
    EXPECT_TRUE(i->recent_projects.empty());
    EXPECT_FALSE(i->hosted_session);
    // Written back: absent values stay out, bound is written true.
    EXPECT_EQ(json::to_string(*i), R"({"node":"n","status":"Active","epoch":1,"bound":true})");
  }
  // Active is also the status of a fresh Instance, so a reader that ignored the map form would
  // still pass above. Dormant shows that the variant is really taken from the key.
  auto dormant = json::from_str<Instance>(R"({"node":"n","status":{"Dormant":null},"epoch":1})");
  ASSERT_TRUE(dormant);
  EXPECT_EQ(dormant->status, InstanceStatus::Dormant);
}

// hosted_session has three states, and false is written out, unlike a false harness_only or
// controlled. Dropping it would turn a known "no" into "not known" on the next read.
TEST(InstanceHostedSession, WrittenOnlyWhenKnownAndReadBackAsWritten) {
  struct Case {
    std::optional<bool> hosted;
    std::string text;
  };
  // Left without its closing brace so that each case can append its own ending.
  const std::string bare = R"({"node":"n","status":"Active","epoch":1,"bound":true)";
  for (const Case& c : {Case{std::nullopt, bare + "}"}, Case{true, bare + R"(,"hosted_session":true})"},
                        Case{false, bare + R"(,"hosted_session":false})"}}) {
    Instance i;
    i.node = "n";
    i.epoch = 1;
    i.hosted_session = c.hosted;
    EXPECT_EQ(json::to_string(i), c.text);
    auto back = json::from_str<Instance>(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(back->hosted_session, c.hosted) << c.text;
  }
}

// An absent hosted_session counts as unknown and gives false, and so does a Suspended or Offline
// row even when it says false. With hosted_session false, Active and Dormant are the two statuses
// that give true.
TEST(InstanceHostedSession, OnlyAnUpRowWhoseNodeSaidNoneHasNothingToAttachTo) {
  struct Case {
    InstanceStatus status;
    std::optional<bool> hosted;
    bool nothing;
  };
  for (const Case& c : {Case{InstanceStatus::Active, false, true}, Case{InstanceStatus::Dormant, false, true},
                        Case{InstanceStatus::Active, true, false}, Case{InstanceStatus::Active, std::nullopt, false},
                        Case{InstanceStatus::Suspended, false, false}, Case{InstanceStatus::Offline, false, false}}) {
    Instance i;
    i.status = c.status;
    i.hosted_session = c.hosted;
    EXPECT_EQ(row_has_no_hosted_session(i), c.nothing)
        << json::to_string(c.status) << " " << (c.hosted ? (*c.hosted ? "true" : "false") : "absent");
  }
}

// Pins message and column together. A missing field is noticed at the closing brace, as in the
// 19-character {"status":"Active"} with column 19; a bad value is reported at its last character.
// A repeated key is refused at its own closing quote, before its value is read, and an earlier
// null counts as a first use. In the 16-element array, column 75 is the extra 0 after the 15
// positional fields.
TEST(InstanceRead, TextErrors) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"({"status":"Active"})", "missing field `node` at line 1 column 19"},
      {R"({"node":"n"})", "missing field `status` at line 1 column 12"},
      {R"({"node":"n","status":"Active"})", "missing field `epoch` at line 1 column 30"},
      {R"({"node":"n","status":"dormant","epoch":1})",
       "unknown variant `dormant`, expected one of `Active`, `Dormant`, `Suspended`, `Offline` at line 1 column 30"},
      {R"({"node":"n","status":{"Dormant":1},"epoch":1})",
       "invalid type: integer `1`, expected unit at line 1 column 33"},
      {R"({"node":"n","status":3,"epoch":1})", "expected value at line 1 column 22"},
      {R"({"node":"n","status":"Active","epoch":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 40"},
      {R"({"node":"n","status":"Active","epoch":1.5})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 41"},
      {R"({"node":"n","status":"Active","epoch":"1"})",
       R"(invalid type: string "1", expected u64 at line 1 column 41)"},
      {R"({"node":"n","status":"Active","epoch":1,"last_active_ms":-5})",
       "invalid value: integer `-5`, expected u64 at line 1 column 59"},
      {R"({"node":"n","status":"Active","epoch":1,"epoch":1})", "duplicate field `epoch` at line 1 column 47"},
      {R"({"node":"n","status":"Active","epoch":1,"resources":null,"resources":"x"})",
       "duplicate field `resources` at line 1 column 68"},
      {R"({"node":"n","status":"Active","epoch":1,"shell_adapters":null})",
       "invalid type: null, expected a sequence at line 1 column 61"},
      {R"({"node":"n","status":"Active","epoch":1,"bound":null})",
       "invalid type: null, expected a boolean at line 1 column 52"},
      {R"(["n","Active"])", "invalid length 2, expected struct Instance with 15 elements at line 1 column 14"},
      {"[]", "invalid length 0, expected struct Instance with 15 elements at line 1 column 2"},
      {R"(["n","Active",1,null,null,[],null,null,null,true,null,false,null,[],false,0])",
       "trailing characters at line 1 column 75"},
      {R"("n")", R"(invalid type: string "n", expected struct Instance at line 1 column 3)"},
  };
  for (const Case& c : cases) EXPECT_EQ(text_error<Instance>(c.text), c.error) << c.text;
  // Missing node and epoch: the node is reported.
  EXPECT_EQ(value_error<Instance>(R"({"status":"Active"})"), "missing field `node`");
  // Same message as from text but with no position, since the value tree is decoded without one.
  EXPECT_EQ(value_error<Instance>(R"({"node":"n","status":"Active","epoch":1.5})"),
            "invalid type: floating point `1.5`, expected u64");
  EXPECT_EQ(value_error<Instance>(R"(["n","Active"])"), "invalid length 2, expected struct Instance with 15 elements");
  // Asks merely for a failure, so the wording for too many elements in a value tree stays free to
  // change.
  EXPECT_NE(value_error<Instance>(R"(["n","Active",1,null,null,[],null,null,null,true,null,false,null,[],false,0])"),
            "ok");
  // The upper bound of epoch is itself valid; "ok" is what the helper returns when the text
  // decodes.
  EXPECT_EQ(text_error<Instance>(R"({"node":"n","status":"Active","epoch":18446744073709551615})"), "ok");
}

// A status is either a string or a map with exactly one key whose value is null. Names are
// case-sensitive, so "dormant" is unknown, and a map with two variants is refused even though both
// names are valid.
TEST(InstanceStatusRead, ValueForms) {
  EXPECT_EQ(json::from_value<InstanceStatus>(json::Value("Offline")), InstanceStatus::Offline);
  EXPECT_EQ(json::from_value<InstanceStatus>(*json::parse(R"({"Dormant":null})")), InstanceStatus::Dormant);
  EXPECT_EQ(value_error<InstanceStatus>(R"("dormant")"),
            "unknown variant `dormant`, expected one of `Active`, `Dormant`, `Suspended`, `Offline`");
  EXPECT_EQ(value_error<InstanceStatus>(R"({"Dormant":1})"), "invalid type: integer `1`, expected unit");
  // Both variants are known and both hold null, so the key count alone causes this failure.
  EXPECT_EQ(value_error<InstanceStatus>(R"({"Dormant":null,"Active":null})"),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(value_error<InstanceStatus>("true"), "invalid type: boolean `true`, expected string or map");
  EXPECT_EQ(value_error<InstanceStatus>("[]"), "invalid type: sequence, expected string or map");
}

TEST(NodeLabelRead, FormsAndErrors) {
  // Comparing the returned std::expected with a plain NodeLabel is true only when it holds a
  // value, so a failed decode fails the check without being dereferenced.
  EXPECT_EQ(json::from_str<NodeLabel>(R"({"epoch":2,"x":[],"label":"L"})"), (NodeLabel{"L", 2}));
  EXPECT_EQ(json::from_str<NodeLabel>(R"(["L",2])"), (NodeLabel{"L", 2}));
  EXPECT_EQ(text_error<NodeLabel>(R"({"epoch":2})"), "missing field `label` at line 1 column 11");
  EXPECT_EQ(text_error<NodeLabel>(R"({"label":"L"})"), "missing field `epoch` at line 1 column 13");
  // Neither field has a default, so the array cannot be cut short; with one element the error
  // falls on the closing bracket, column 5.
  EXPECT_EQ(text_error<NodeLabel>(R"(["L"])"),
            "invalid length 1, expected struct NodeLabel with 2 elements at line 1 column 5");
  EXPECT_EQ(text_error<NodeLabel>(R"(["L",2,3])"), "trailing characters at line 1 column 8");
  EXPECT_EQ(text_error<NodeLabel>(R"({"label":"L","label":"M","epoch":1})"),
            "duplicate field `label` at line 1 column 20");
  EXPECT_EQ(text_error<NodeLabel>("7"), "invalid type: integer `7`, expected struct NodeLabel at line 1 column 1");
}

TEST(SubnetRegistryRead, EmptyFormsAndPrettyWrite) {
  // Both members default to empty. A by_id nested under an unknown key is skipped with it, and the
  // one-element array fills by_id and leaves node_labels at its default.
  for (const char* text : {"{}", "[]", R"({"other":{"by_id":1}})", " [ {} ] "}) {
    auto r = parse_subnet_registry(text);
    ASSERT_TRUE(r) << text << ": " << r.error().to_string();
    EXPECT_TRUE(r->by_id.empty());
    EXPECT_TRUE(r->node_labels.empty());
  }
  EXPECT_EQ(subnet_registry_text(SubnetRegistry{}), "{\n  \"by_id\": {},\n  \"node_labels\": {}\n}");

  auto alpha = parse_subnet_registry(R"({"by_id":{"alpha":[]}})");
  ASSERT_TRUE(alpha);
  // Stops the test if the id is missing, because at() below would throw. An endpoint with no rows
  // is kept as a key with an empty list, not dropped.
  ASSERT_EQ(alpha->by_id.count("alpha"), 1u);
  EXPECT_TRUE(alpha->by_id.at("alpha").empty());
  EXPECT_EQ(subnet_registry_text(*alpha), "{\n  \"by_id\": {\n    \"alpha\": []\n  },\n  \"node_labels\": {}\n}");
}

// Endpoint ids come out sorted, "a" before "b" although "b" is inserted first. The rows inside a
// list keep their given order: under "b", epoch 1 stays ahead of epoch 9.
TEST(SubnetRegistryRead, SnapshotRoundTripKeepsRowOrderAndSortsKeys) {
  SubnetRegistry reg;
  Instance a;
  a.node = kNodeB;
  a.epoch = 1;
  Instance b;
  b.node = kNodeA;
  b.status = InstanceStatus::Suspended;
  b.epoch = 9;
  reg.by_id["b"] = {a, b};
  reg.by_id["a"] = {b};
  reg.node_labels[kNodeA] = {"box", 4};
  const std::string text = subnet_registry_text(reg);
  // clang-format off
  EXPECT_EQ(text,
            "{\n"
            "  \"by_id\": {\n"
            "    \"a\": [\n"
            "      {\n"
            "        \"node\": \"" + kNodeA + "\",\n"
            "        \"status\": \"Suspended\",\n"
            "        \"epoch\": 9,\n"
            "        \"bound\": true\n"
            "      }\n"
            "    ],\n"
            "    \"b\": [\n"
            "      {\n"
            "        \"node\": \"" + kNodeB + "\",\n"
            "        \"status\": \"Active\",\n"
            "        \"epoch\": 1,\n"
            "        \"bound\": true\n"
            "      },\n"
            "      {\n"
            "        \"node\": \"" + kNodeA + "\",\n"
            "        \"status\": \"Suspended\",\n"
            "        \"epoch\": 9,\n"
            "        \"bound\": true\n"
            "      }\n"
            "    ]\n"
            "  },\n"
            "  \"node_labels\": {\n"
            "    \"" + kNodeA + "\": {\n"
            "      \"label\": \"box\",\n"
            "      \"epoch\": 4\n"
            "    }\n"
            "  }\n"
            "}");
  // clang-format on
  auto back = parse_subnet_registry(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, reg);
  EXPECT_EQ(back->by_id.at("b")[0].node, kNodeB);
}

// One undecodable row gives an error for the whole text, not a registry with the good rows. Here
// column 86 is the closing brace of the second row, the first being complete.
TEST(SubnetRegistryRead, OneBadRowFailsTheWholeSnapshot) {
  EXPECT_EQ(text_error<SubnetRegistry>(R"({"by_id":{"a":[{"node":"n","status":"Active","epoch":1},)"
                                       R"({"node":"m","status":"Active"}]}})"),
            "missing field `epoch` at line 1 column 86");
  // An absent by_id means empty, but an explicit null is refused.
  EXPECT_EQ(text_error<SubnetRegistry>(R"({"by_id":null})"), "invalid type: null, expected a map at line 1 column 13");
  EXPECT_EQ(text_error<SubnetRegistry>(R"({"node_labels":{"n":{"label":"x"}}})"),
            "missing field `epoch` at line 1 column 33");
  EXPECT_EQ(text_error<SubnetRegistry>(R"({"by_id":{},"by_id":{}})"), "duplicate field `by_id` at line 1 column 19");
  // The array form has two positions, by_id and node_labels, so the third element at column 8 is
  // already too many.
  EXPECT_EQ(text_error<SubnetRegistry>("[{},{},{}]"), "trailing characters at line 1 column 8");
  EXPECT_EQ(text_error<SubnetRegistry>("{} x"), "trailing characters at line 1 column 4");
  // A repeated endpoint id keeps its later list.
  auto twice = parse_subnet_registry(R"({"by_id":{"a":[{"node":"n","status":"Active","epoch":1}],"a":[]}})");
  ASSERT_TRUE(twice);
  EXPECT_TRUE(twice->by_id.at("a").empty());
  // 127 levels of nesting are read; 128 are not.
  const auto nested = [](int depth) {
    // The outer object is one level and the brackets add depth - 1, so nested(127) is one object
    // around 126 arrays. The key is unknown, which shows that skipped values count towards the
    // limit as well.
    return R"({"x":)" + std::string(static_cast<std::size_t>(depth - 1), '[') +
           std::string(static_cast<std::size_t>(depth - 1), ']') + "}";
  };
  EXPECT_EQ(text_error<SubnetRegistry>(nested(127)), "ok");
  EXPECT_NE(text_error<SubnetRegistry>(nested(128)).find("recursion limit exceeded"), std::string::npos);
}

// Values must be whole numbers from 0 to 18446744073709551615. 1.0 is refused although it has no
// fraction, and a number in quotes is not converted. Unlike the records, this map has no array
// form, so "[]" fails.
TEST(LastHeard, ReadsNonNegativeIntegersOnly) {
  auto heard = parse_last_heard("{\n  \"b\": 2,\n  \"a\": 18446744073709551615\n}");
  ASSERT_TRUE(heard);
  EXPECT_EQ(*heard, (LastHeard{{"a", 18446744073709551615u}, {"b", 2}}));
  EXPECT_FALSE(parse_last_heard(R"({"a":-1})"));
  EXPECT_FALSE(parse_last_heard(R"({"a":1.0})"));
  EXPECT_FALSE(parse_last_heard(R"({"a":"1"})"));
  EXPECT_FALSE(parse_last_heard("[]"));
  EXPECT_EQ(json::to_string_pretty(LastHeard{{"n", 5}}), "{\n  \"n\": 5\n}");
}

// One unusable file does not stop the load; it is left out and the others are still returned,
// keyed by file name without ".json".
TEST(LoadSubnetRegistries, ReadsJsonFilesByNameAndSkipsTheRest) {
  kyt::testing::TempDir dir;
  dir.write("zeta.json", R"({"by_id":{"x":[{"node":"n","status":"Offline","epoch":1}]}})");
  dir.write("alpha.json", "{}");
  // Valid JSON, but the row lacks status and epoch, so decoding fails and the file is skipped.
  dir.write("broken.json", R"({"by_id":{"x":[{"node":"n"}]}})");
  dir.write("notes.txt", "{}");
  dir.write("heard.meta", R"({"n":1})");
  // The extension is matched with its case, so this one does not count as ".json".
  dir.write("upper.JSON", "{}");
  // A directory with a matching name, which must not be opened as a snapshot.
  std::filesystem::create_directory(dir / "folder.json");
  // The lone byte E9 is not valid UTF-8, so the content is refused.
  dir.write("latin1.json", "{\"by_id\":{\"caf\xE9\":[]}}");
  // The content is fine here; the file name itself is not UTF-8, and that is enough to leave it
  // out.
  dir.write("bad\xFFname.json", "{}");
  const auto regs = load_subnet_registries(dir.path());
  std::vector<std::string> names;
  for (const auto& [name, reg] : regs) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "zeta"}));
  EXPECT_EQ(regs.at("zeta").by_id.at("x").at(0).status, InstanceStatus::Offline);
  // A folder that does not exist gives an empty result, not an exception.
  EXPECT_TRUE(load_subnet_registries(dir / "missing").empty());
}

// The snapshot writer goes straight from the rows to text; the text must be
// byte for byte what the value tree of the same snapshot prints.
TEST(SubnetRegistryWrite, DirectTextMatchesTheValueTreeOnALargeRandomSnapshot) {
  // The fixed seed makes a failure repeatable. The standard fixes the output of mt19937_64 but not
  // that of its distributions, so pick() uses a plain remainder.
  std::mt19937_64 rng(20261215);
  auto pick = [&](std::uint64_t n) { return rng() % n; };
  // Texts that stress escaping: quotes, backslashes, control bytes, 0x7f,
  // UTF-8 and byte sequences that are not UTF-8.
  const std::vector<std::string> odd = {"", "q\"uote", "back\\slash", "tab\tnl\ncr\r", std::string("nul\0x", 5),
                                        "\x01\x1f\x7f", "caf\xc3\xa9 \xe2\x9c\x93", "bad\xff\xfe", "cut\xe2\x9c",
                                        "/slash/", "\xf0\x9f\x90\x8d"};
  auto text = [&] {
    // About one text in three comes from the list; the rest are 0 to 11 random bytes, many of them
    // not UTF-8.
    if (pick(3) == 0) return odd[pick(odd.size())];
    std::string t;
    for (std::uint64_t i = pick(12); i > 0; --i) t.push_back(static_cast<char>(pick(256)));
    return t;
  };
  auto maybe = [&]() -> std::optional<std::string> {
    if (pick(2) == 0) return std::nullopt;
    return text();
  };
  auto texts = [&] {
    std::vector<std::string> v;
    for (std::uint64_t i = pick(3); i > 0; --i) v.push_back(text());
    return v;
  };
  SubnetRegistry reg;
  for (int e = 0; e < 2'000; ++e) {
    std::vector<Instance>& rows = reg.by_id["ep-" + std::to_string(rng())];
    for (std::uint64_t r = 1 + pick(8); r > 0; --r) {
      Instance i;
      i.node = text();
      i.status = static_cast<InstanceStatus>(pick(4));
      i.epoch = pick(2) ? rng() : pick(10);
      i.resources = maybe();
      // Half the rows have no time, a quarter the largest 64-bit value and a quarter a random one.
      if (pick(2)) i.last_active_ms = pick(2) ? ~std::uint64_t{0} : rng();
      i.shell_adapters = texts();
      i.node_label = maybe();
      i.machine_id = maybe();
      i.endpoint_type = maybe();
      i.bound = pick(2) == 0;
      i.controller_node = maybe();
      i.harness_only = pick(2) == 0;
      i.adapter = maybe();
      i.recent_projects = texts();
      i.controlled = pick(2) == 0;
      rows.push_back(std::move(i));
    }
  }
  // The loop above gives each endpoint at least one row, so the empty list has to be added by
  // hand.
  reg.by_id["empty"] = {};
  // Short random keys can repeat, so there may be fewer than 300 labels.
  for (int n = 0; n < 300; ++n) reg.node_labels[text()] = {text(), rng()};
  reg.offline_since[{"ep", "node"}] = 5;  // never written

  const json::Value tree = json::to_value(reg);
  const std::string pretty = subnet_registry_text(reg);
  // Compares the two routes in both layouts. A change to escaping, field order or skipped fields
  // has to be made in the direct writer and the tree alike, or this fails.
  ASSERT_EQ(pretty, json::to_string_pretty(tree));
  ASSERT_EQ(json::to_string(reg), json::to_string(tree));
  auto back = parse_subnet_registry(pretty);
  ASSERT_TRUE(back) << back.error().to_string();
  // Label keys that are not UTF-8 may fold together when read back; the
  // endpoint ids are plain.
  EXPECT_EQ(back->by_id.size(), reg.by_id.size());
}

}  // namespace
}  // namespace kyt::proto
