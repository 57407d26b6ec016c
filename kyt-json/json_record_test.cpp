#include "kyt-json/json_record.h"
#include "kyt-json/json_read_test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kyt::json {
namespace {

struct Seed {
  std::uint32_t parent_pid = 0;
  std::string session_id;
  std::optional<std::string> cwd;
  std::string created;
  friend bool operator==(const Seed&, const Seed&) = default;
};
auto json_schema(For<Seed>) {
  return record("Seed", req("parent_pid", &Seed::parent_pid), req("session_id", &Seed::session_id),
                opt("cwd", &Seed::cwd, skip_none), req("created", &Seed::created));
}

enum class Role { Broker, Brain };
auto json_schema(For<Role>) { return enumeration<Role>({{Role::Broker, "broker"}, {Role::Brain, "brain"}}); }

struct Hello {
  std::uint32_t protocol_version = 0;
  Role role = Role::Broker;
};
auto json_schema(For<Hello>) {
  return record("Hello", req("protocol_version", &Hello::protocol_version), req("role", &Hello::role));
}

struct Envelope {
  std::uint32_t protocol_version = 0;
  std::string kind;
  Value payload;
};
auto json_schema(For<Envelope>) {
  return record("Envelope", req("protocol_version", &Envelope::protocol_version), req("kind", &Envelope::kind),
                def("payload", &Envelope::payload));
}

struct Turn {
  std::optional<std::string> input;
  std::vector<std::string> entries;
  std::optional<std::uint64_t> input_seq;
  bool partial = false;
};
auto json_schema(For<Turn>) {
  return record("Turn", opt("input", &Turn::input), req("entries", &Turn::entries), opt("input_seq", &Turn::input_seq),
                def("partial", &Turn::partial));
}

struct Holder {
  Seed seed;
  std::vector<Turn> turns;
};
auto json_schema(For<Holder>) { return record("Holder", req("seed", &Holder::seed), def("turns", &Holder::turns)); }

struct Settings {
  std::optional<std::uint64_t> pulse_period_ms;
  bool relay = true;
  std::string product_version;
  std::map<std::string, std::string> keys;
  std::set<std::string> revoked;
  std::optional<std::string> channel;
};
auto json_schema(For<Settings>) {
  return record("Settings", def("pulse_period_ms", &Settings::pulse_period_ms, skip_none),
                def("relay", &Settings::relay, true, skip_default), def("product_version", &Settings::product_version),
                def("keys", &Settings::keys), def("revoked", &Settings::revoked),
                def("channel", &Settings::channel, skip_none));
}

// A record grown by an extension after its array form was fixed.
struct Grown {
  std::string name;
  std::vector<std::string> extra;
};
auto json_schema(For<Grown>) { return record("Grown", req("name", &Grown::name), ext("extra", &Grown::extra)); }

struct Empty {};
auto json_schema(For<Empty>) { return record<Empty>("Empty"); }

TEST(JsonRecordFromValue, SeedReadsObjectAndArrayForms) {
  const Seed want{7, "s", std::nullopt, "0"};
  for (const char* text : {R"({"parent_pid":7,"session_id":"s","created":"0"})",
                           R"({"created":"0","cwd":null,"session_id":"s","parent_pid":7})",
                           R"({"parent_pid":7,"session_id":"s","created":"0","zzz":[{"a":{}},null]})",
                           R"([7,"s",null,"0"])"}) {
    auto seed = from_value<Seed>(*parse(text));
    ASSERT_TRUE(seed) << text << ": " << seed.error().to_string();
    EXPECT_EQ(*seed, want) << text;
  }
  auto with_cwd = from_value<Seed>(*parse(R"({"parent_pid":7,"session_id":"s","cwd":"/w","created":"0"})"));
  ASSERT_TRUE(with_cwd);
  EXPECT_EQ(with_cwd->cwd, "/w");
}

TEST(JsonRecordFromValue, SeedErrors) {
  const ErrorCase cases[] = {
      {R"({"Parent_pid":7,"session_id":"s","created":"0"})", "missing field `parent_pid`"},
      {R"({"session_id":"s"})", "missing field `parent_pid`"},
      {R"({"parent_pid":7,"session_id":"s"})", "missing field `created`"},
      {R"({"parent_pid":"7","session_id":"s","created":"0"})", R"(invalid type: string "7", expected u32)"},
      {R"({"parent_pid":7.0,"session_id":"s","created":"0"})", "invalid type: floating point `7.0`, expected u32"},
      {R"({"parent_pid":-1,"session_id":"s","created":"0"})", "invalid value: integer `-1`, expected u32"},
      {R"({"parent_pid":4294967296,"session_id":"s","created":"0"})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"parent_pid":true,"session_id":"s","created":"0"})", "invalid type: boolean `true`, expected u32"},
      {R"({"parent_pid":7,"session_id":null,"created":"0"})", "invalid type: null, expected a string"},
      {R"({"parent_pid":7,"session_id":[],"created":"0"})", "invalid type: sequence, expected a string"},
      {R"({"parent_pid":7,"session_id":{},"created":"0"})", "invalid type: map, expected a string"},
      {R"({"parent_pid":7,"session_id":"s","cwd":5,"created":"0"})", "invalid type: integer `5`, expected a string"},
      {R"({"parent_pid":7,"session_id":"a\nb\u0001","cwd":5})", "invalid type: integer `5`, expected a string"},
      // The first fault in document order wins; missing fields come last.
      {R"({"session_id":5})", "invalid type: integer `5`, expected a string"},
      // A repeated key keeps the place of its first occurrence.
      {R"({"parent_pid":1,"session_id":5,"parent_pid":"x"})", R"(invalid type: string "x", expected u32)"},
      {"[]", "invalid length 0, expected struct Seed with 4 elements"},
      {R"([7,"s","0"])", "invalid length 3, expected struct Seed with 4 elements"},
      {R"([7,"s",null,"0",1])", "invalid length 5, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct Seed"},
      {R"("seed")", R"(invalid type: string "seed", expected struct Seed)"},
      {"1.5e300", "invalid type: floating point `1.5e+300`, expected struct Seed"},
  };
  for (const ErrorCase& c : cases) EXPECT_EQ(value_error<Seed>(c.text), c.error) << c.text;
  auto dup = from_value<Seed>(*parse(R"({"parent_pid":1,"session_id":"s","created":"0","parent_pid":2})"));
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->parent_pid, 2u);
}

TEST(JsonRecordFromValue, PlainEnumeration) {
  EXPECT_EQ(from_value<Role>(Value("brain")), Role::Brain);
  EXPECT_EQ(from_value<Role>(*parse(R"({"brain":null})")), Role::Brain);
  const ErrorCase cases[] = {
      {R"({"brain":true})", "invalid type: boolean `true`, expected unit"},
      {R"({"brain":{}})", "invalid type: map, expected unit"},
      {R"("Brain")", "unknown variant `Brain`, expected `broker` or `brain`"},
      {R"({"Brain":null})", "unknown variant `Brain`, expected `broker` or `brain`"},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"broker":null,"brain":null})", "invalid value: map, expected map with a single key"},
      {R"({"x":1,"y":2})", "invalid value: map, expected map with a single key"},
      {"3", "invalid type: integer `3`, expected string or map"},
      {"null", "invalid type: null, expected string or map"},
      {"[]", "invalid type: sequence, expected string or map"},
  };
  for (const ErrorCase& c : cases) EXPECT_EQ(value_error<Role>(c.text), c.error) << c.text;
  EXPECT_EQ(value_error<AttachIntent>(R"("x")"), "unknown variant `x`, expected one of `viewer`, `control`, `take`");
  EXPECT_EQ(enum_text(AttachIntent::Take), "take");
}

TEST(JsonRecordFromValue, IntegerWidths) {
  EXPECT_EQ(from_value<std::uint8_t>(Value(255)), 255);
  EXPECT_EQ(from_value<std::int8_t>(Value(-128)), -128);
  EXPECT_EQ(from_value<std::int32_t>(Value(-2147483648LL)), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(from_value<std::int64_t>(Value(std::numeric_limits<std::int64_t>::max())),
            std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(from_value<std::uint64_t>(Value(std::numeric_limits<std::uint64_t>::max())),
            std::numeric_limits<std::uint64_t>::max());
  auto err = [](auto r) { return r ? std::string("ok") : r.error().to_string(); };
  EXPECT_EQ(err(from_value<std::uint8_t>(Value(256))), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(err(from_value<std::uint16_t>(Value(65536))), "invalid value: integer `65536`, expected u16");
  EXPECT_EQ(err(from_value<std::uint64_t>(Value(-1))), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(err(from_value<std::int8_t>(Value(128))), "invalid value: integer `128`, expected i8");
  EXPECT_EQ(err(from_value<std::int16_t>(Value(-32769))), "invalid value: integer `-32769`, expected i16");
  EXPECT_EQ(err(from_value<std::int32_t>(Value(2147483648LL))), "invalid value: integer `2147483648`, expected i32");
  EXPECT_EQ(err(from_value<std::int64_t>(Value(std::numeric_limits<std::uint64_t>::max()))),
            "invalid value: integer `18446744073709551615`, expected i64");
  EXPECT_EQ(err(from_value<std::uint64_t>(*parse("1e3"))), "invalid type: floating point `1000.0`, expected u64");
  EXPECT_EQ(err(from_value<std::uint64_t>(*parse("18446744073709551616"))),
            "invalid type: floating point `1.8446744073709552e+19`, expected u64");
  EXPECT_EQ(err(from_value<std::uint64_t>(*parse("1e-6"))), "invalid type: floating point `1e-6`, expected u64");
  EXPECT_EQ(err(from_value<std::uint64_t>(*parse("0.00001"))),
            "invalid type: floating point `0.00001`, expected u64");
  EXPECT_EQ(err(from_value<std::uint64_t>(*parse("1e16"))), "invalid type: floating point `1e+16`, expected u64");
  EXPECT_EQ(err(from_value<std::int32_t>(*parse("-0"))), "invalid type: floating point `-0.0`, expected i32");
  EXPECT_EQ(err(from_value<std::uint64_t>(Value("5"))), R"(invalid type: string "5", expected u64)");
  EXPECT_EQ(err(from_value<bool>(Value(1))), "invalid type: integer `1`, expected a boolean");
}

TEST(JsonRecordFromValue, OptionalAndDefaultedPresences) {
  auto turn = from_value<Turn>(*parse(R"({"entries":[]})"));
  ASSERT_TRUE(turn);
  EXPECT_FALSE(turn->input);
  EXPECT_FALSE(turn->input_seq);
  EXPECT_FALSE(turn->partial);
  auto arr = from_value<Turn>(*parse(R"([null,["a"],null])"));
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->entries, std::vector<std::string>{"a"});
  EXPECT_EQ(value_error<Turn>(R"([null,[]])"), "invalid length 2, expected struct Turn with 4 elements");
  EXPECT_EQ(value_error<Turn>(R"({"entries":null})"), "invalid type: null, expected a sequence");
  EXPECT_EQ(value_error<Turn>(R"({"entries":[1]})"), "invalid type: integer `1`, expected a string");

  auto empty = from_value<Settings>(*parse("{}"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->relay);
  EXPECT_FALSE(empty->pulse_period_ms);
  EXPECT_TRUE(from_value<Settings>(*parse("[]")));
  EXPECT_TRUE(from_value<Settings>(*parse(R"({"pulse_period_ms":null})")));
  EXPECT_EQ(value_error<Settings>(R"({"product_version":null})"), "invalid type: null, expected a string");
  EXPECT_EQ(value_error<Settings>(R"({"relay":null})"), "invalid type: null, expected a boolean");
  auto s = from_value<Settings>(*parse(R"({"keys":{"b":"1","a":"2","b":"3"},"revoked":["y","x","y"]})"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->keys, (std::map<std::string, std::string>{{"a", "2"}, {"b", "3"}}));
  EXPECT_EQ(s->revoked, (std::set<std::string>{"x", "y"}));
  EXPECT_EQ(value_error<Settings>(R"({"keys":[]})"), "invalid type: sequence, expected a map");

  EXPECT_TRUE(from_value<Empty>(*parse(R"({"anything":[1]})")));
  EXPECT_EQ(value_error<Empty>("[1]"), "invalid length 1, expected fewer elements in array");
}

// An extension is read from objects only and written only when it holds
// something: the array form and its length texts stay as they were.
TEST(JsonRecordFromValue, AnExtensionLeavesTheArrayFormAlone) {
  auto grown = from_value<Grown>(*parse(R"({"name":"n","extra":["x"]})"));
  ASSERT_TRUE(grown);
  EXPECT_EQ(grown->extra, std::vector<std::string>{"x"});
  auto plain = from_value<Grown>(*parse(R"(["n"])"));
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->extra.empty());
  EXPECT_EQ(value_error<Grown>("[]"), "invalid length 0, expected struct Grown with 1 element");
  EXPECT_EQ(value_error<Grown>(R"(["n",["x"]])"), "invalid length 2, expected fewer elements in array");
  EXPECT_EQ(value_error<Grown>(R"({"name":"n","extra":"x"})"), R"(invalid type: string "x", expected a sequence)");
  EXPECT_EQ(to_string(Grown{"n", {}}), R"({"name":"n"})");
  EXPECT_EQ(to_string(Grown{"n", {"x"}}), R"({"name":"n","extra":["x"]})");
}

TEST(JsonRecordFromStr, ErrorsCarryTheirPosition) {
  const ErrorCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{}", "missing field `parent_pid` at line 1 column 2"},
      {R"({"parent_pid":7 })", "missing field `session_id` at line 1 column 17"},
      {R"({"parent_pid":"7","session_id":"s","created":"0"})",
       R"(invalid type: string "7", expected u32 at line 1 column 17)"},
      {R"({"parent_pid":[1]})", "invalid type: sequence, expected u32 at line 1 column 14"},
      {R"({"session_id":null)", "invalid type: null, expected a string at line 1 column 18"},
      {"{\n  \"parent_pid\": -1\n}", "invalid value: integer `-1`, expected u32 at line 2 column 18"},
      {R"({"parent_pid":7,"parent_pid":7,"session_id":"s","created":"0"})",
       "duplicate field `parent_pid` at line 1 column 28"},
      {R"({"parent_pid":7,"session_id":"s","cwd":null,"cwd":"x","created":"0"})",
       "duplicate field `cwd` at line 1 column 49"},
      {R"([7,"s",null,"0",5])", "trailing characters at line 1 column 17"},
      {R"([7,"s",null,"0",])", "trailing comma at line 1 column 17"},
      {"[]", "invalid length 0, expected struct Seed with 4 elements at line 1 column 2"},
      {R"([7,"s","0"])", "invalid length 3, expected struct Seed with 4 elements at line 1 column 11"},
      {R"({"parent_pid":7,"session_id":"s","created":"0"} x)", "trailing characters at line 1 column 49"},
      {R"({"parent_pid":7,"session_id":"s","created":"0"}{})", "trailing characters at line 1 column 48"},
      {R"({"parent_pid":7,"session_id":"s","created":"0","extra":[1,2)", "EOF while parsing a list at line 1 column 59"},
      // A decode fault before a syntax fault is reported first.
      {R"({"parent_pid":"x",)", R"(invalid type: string "x", expected u32 at line 1 column 17)"},
      {R"({"parent_pid":7,"parent_pid")", "duplicate field `parent_pid` at line 1 column 28"},
      {R"({"zz":[1,}], "parent_pid":"x"})", "expected value at line 1 column 10"},
      {R"("x")", R"(invalid type: string "x", expected struct Seed at line 1 column 3)"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      // The record's own array counts as the first level.
      {"{\"x\":" + std::string(127, '[') + std::string(127, ']') + "}",
       "recursion limit exceeded at line 1 column 132"},
      {"{\"x\":" + std::string(126, '[') + std::string(126, ']') + "}", "missing field `parent_pid` at line 1 column 258"},
      // Reading stops at the first wrong kind, before any deeper level.
      {std::string(128, '[') + std::string(128, ']'), "invalid type: sequence, expected u32 at line 1 column 1"},
  };
  for (const ErrorCase& c : cases) EXPECT_EQ(text_error<Seed>(c.text), c.error) << c.text;

  EXPECT_EQ(text_error<Holder>(R"({"seed":{"parent_pid":7}})"), "missing field `session_id` at line 1 column 24");
  EXPECT_EQ(text_error<Holder>(R"({"turns":[{"entries":[]},{"entries":[3]}]})"),
            "invalid type: integer `3`, expected a string at line 1 column 38");
  EXPECT_EQ(text_error<Holder>(R"({"turns":[{"entries":[]},{}]})"), "missing field `entries` at line 1 column 27");
}

TEST(JsonRecordFromStr, AcceptsWhatTheValueFormAccepts) {
  auto seed = from_str<Seed>(" \r\n\t{\"parent_pid\":7,\"session_id\":\"s\",\"x\":{\"y\":[1,{}]},\"created\":\"0\"}\r\n");
  ASSERT_TRUE(seed) << seed.error().to_string();
  EXPECT_EQ(*seed, (Seed{7, "s", std::nullopt, "0"}));
  // An unknown key may repeat; deep values inside it still count for nesting.
  EXPECT_TRUE(from_str<Seed>(R"({"u":1,"u":2,"parent_pid":7,"session_id":"s","created":"0"})"));
  EXPECT_TRUE(from_str<Seed>(R"([7,"s",null,"0"])"));
}

TEST(JsonRecordFromStr, PlainEnumerationForms) {
  EXPECT_EQ(from_str<Role>(R"("brain")"), Role::Brain);
  EXPECT_EQ(from_str<Role>(R"( { "broker" : null } )"), Role::Broker);
  const ErrorCase cases[] = {
      {R"("Brain")", "unknown variant `Brain`, expected `broker` or `brain` at line 1 column 7"},
      {R"({"Brain":null})", "unknown variant `Brain`, expected `broker` or `brain` at line 1 column 8"},
      {"3", "expected value at line 1 column 1"},
      {"null", "expected value at line 1 column 1"},
      {R"({"brain":true})", "invalid type: boolean `true`, expected unit at line 1 column 13"},
      {R"({"brain":{}})", "invalid type: map, expected unit at line 1 column 9"},
      {R"({"brain":null,"broker":null})", "expected value at line 1 column 14"},
      {"{}", "expected value at line 1 column 2"},
  };
  for (const ErrorCase& c : cases) EXPECT_EQ(text_error<Role>(c.text), c.error) << c.text;
}

TEST(JsonRecordFromStr, EnvelopeRules) {
  auto ping = from_str<Envelope>(R"({"protocol_version":1,"kind":"ping"})");
  ASSERT_TRUE(ping);
  EXPECT_TRUE(ping->payload.is_null());
  auto reordered = from_str<Envelope>(R"({"payload":{"b":1,"a":[2],"b":3},"kind":"k","protocol_version":0})");
  ASSERT_TRUE(reordered);
  EXPECT_EQ(to_string(reordered->payload), R"({"b":3,"a":[2]})");
  Value body = *parse(R"({"protocol_version":1,"kind":"k","payload":{"big":[1,2,3]}})");
  auto moved = from_value<Envelope>(std::move(body));
  ASSERT_TRUE(moved);
  EXPECT_EQ(to_string(moved->payload), R"({"big":[1,2,3]})");
  auto pair = from_str<Envelope>(R"([4294967295,"ping"])");
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->protocol_version, 4294967295u);
  EXPECT_TRUE(pair->payload.is_null());
  EXPECT_TRUE(from_str<Envelope>("{\"protocol_version\":1,\"kind\":\"ping\",\"x\":[1],\"x\":2}\n"));

  const ErrorCase cases[] = {
      {"{}", "missing field `protocol_version` at line 1 column 2"},
      {R"({"protocol_version":1})", "missing field `kind` at line 1 column 22"},
      {R"({"protocol_version":4294967296,"kind":"k"})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 30"},
      {R"({"protocol_version":-1,"kind":"k"})", "invalid value: integer `-1`, expected u32 at line 1 column 22"},
      {R"({"protocol_version":1.0,"kind":"k"})",
       "invalid type: floating point `1.0`, expected u32 at line 1 column 23"},
      {R"({"protocol_version":1,"kind":"k","kind":"k"})", "duplicate field `kind` at line 1 column 39"},
      {"[1]", "invalid length 1, expected struct Envelope with 3 elements at line 1 column 3"},
      {R"([1,"ping",null,0])", "trailing characters at line 1 column 16"},
      {R"({"protocol_version":1,"kind":"k"}x)", "trailing characters at line 1 column 34"},
      {"5", "invalid type: integer `5`, expected struct Envelope at line 1 column 1"},
  };
  for (const ErrorCase& c : cases) EXPECT_EQ(text_error<Envelope>(c.text), c.error) << c.text;
}

TEST(JsonRecordWrite, FieldOrderAndSkips) {
  EXPECT_EQ(to_string(Seed{7, "s", std::nullopt, "0"}), R"({"parent_pid":7,"session_id":"s","created":"0"})");
  EXPECT_EQ(to_string(Seed{7, "s", "/w", "0"}), R"({"parent_pid":7,"session_id":"s","cwd":"/w","created":"0"})");
  EXPECT_EQ(to_string(Hello{1, Role::Brain}), R"({"protocol_version":1,"role":"brain"})");
  Envelope env{1, "hello", to_value(Hello{1, Role::Brain})};
  EXPECT_EQ(to_string(env), R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"brain"}})");
  EXPECT_EQ(to_string(Envelope{1, "ping", Value()}), R"({"protocol_version":1,"kind":"ping","payload":null})");

  Settings s;
  s.keys = {{"b", "2"}, {"a", "1"}};
  s.revoked = {"z", "y"};
  EXPECT_EQ(to_string(s), R"({"product_version":"","keys":{"a":"1","b":"2"},"revoked":["y","z"]})");
  s.relay = false;
  s.pulse_period_ms = 5;
  EXPECT_EQ(to_string_pretty(s),
            "{\n  \"pulse_period_ms\": 5,\n  \"relay\": false,\n  \"product_version\": \"\",\n  \"keys\": {\n"
            "    \"a\": \"1\",\n    \"b\": \"2\"\n  },\n  \"revoked\": [\n    \"y\",\n    \"z\"\n  ]\n}");

  Turn t;
  t.entries = {"e"};
  EXPECT_EQ(to_string(t), R"({"input":null,"entries":["e"],"input_seq":null,"partial":false})");
  EXPECT_EQ(to_string(Empty{}), "{}");
}

// A field holding a value tree is written at its own depth in the pretty
// form, as the tree of the whole record would be.
TEST(JsonRecordWrite, DirectTextMatchesTheValueTreeAroundNestedValues) {
  auto payload = parse(R"({"a":[1,{"b":[],"c":{}},-3,2.5,null,true],"d":{"e":"\u0001"}})");
  ASSERT_TRUE(payload);
  const std::vector<Envelope> envs = {{1, "deep", *payload}, {2, "empty", Value::object()}, {3, "none", Value()}};
  EXPECT_EQ(to_string_pretty(envs), to_string_pretty(to_value(envs)));
  EXPECT_EQ(to_string(envs), to_string(to_value(envs)));
  EXPECT_EQ(to_string_pretty(Envelope{1, "k", Value()}), "{\n  \"protocol_version\": 1,\n  \"kind\": \"k\",\n  \"payload\": null\n}");
}

TEST(JsonRecordWrite, RoundTrips) {
  const Seed seed{4294967295u, "sé\n\"", "C:/x", "1700000000"};
  auto back = from_str<Seed>(to_string(seed));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, seed);
  auto again = from_value<Seed>(to_value(seed));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, seed);
}

}  // namespace
}  // namespace kyt::json
