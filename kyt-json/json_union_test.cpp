/*
 * Checks how the three kinds of JSON union are read, refused and written: internally tagged,
 * externally tagged and untagged. Sample records and variants come first, each with a json_schema
 * overload found through its type, and the tests then run them through from_str for text and
 * from_value for an already parsed value. Error tables pair an input with the exact message
 * expected, or "ok" when the read succeeds. Messages carry a line and column only where the
 * failure is tied to the text itself, so the same input can give different strings on the two
 * paths.
 */
#include "kyt-json/json_union.h"
#include "kyt-json/json_read_test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kyt::json {
namespace {

// ---- internally tagged test unions ----

struct RestRequest {
  std::string endpoint;
  std::string event;
};
struct RestReply {
  std::string outcome;
  std::string detail;
};
// The record name is the one quoted in length errors, as in "expected struct variant
// RestRecord::Request". The order of the req entries also fixes the array form, in which endpoint
// comes right after the tag and event follows it.
auto json_schema(For<RestRequest>) {
  return record("RestRecord::Request", req("endpoint", &RestRequest::endpoint), req("event", &RestRequest::event));
}
auto json_schema(For<RestReply>) {
  return record("RestRecord::Reply", req("outcome", &RestReply::outcome), req("detail", &RestReply::detail));
}
using RestRecord = std::variant<RestRequest, RestReply>;
// Tags pair with alternatives by position, so "request" selects index 0 and "reply" index 1.
// Swapping the tags without swapping the variant would still build but decode into the wrong
// record; a different number of tags ends in schema_fault when the schema is constructed.
auto json_schema(For<RestRecord>) { return tagged<RestRecord>("RestRecord", "kind", {"request", "reply"}); }

struct NotifRow {
  std::string row;
};
auto json_schema(For<NotifRow>) { return record("NotifRecord::Row", req("row", &NotifRow::row)); }
// A named type derived from the variant takes the same path as a plain alias, because as_variant
// binds to the std::variant base. The inherited constructors are what let
// NotifRecord(NotifRow{"r"}) compile.
struct NotifRecord : std::variant<NotifRow> {
  using variant::variant;
};
auto json_schema(For<NotifRecord>) { return tagged<NotifRecord>("NotifRecord", "kind", {"row"}); }

struct SyncErr {
  std::string sync_id;
  std::string message;
};
struct SyncDone {
  std::string sync_id;
  std::uint64_t total = 0;
  std::vector<std::string> refs;
};
auto json_schema(For<SyncErr>) {
  return record("SyncRecord::Err", req("sync_id", &SyncErr::sync_id), req("message", &SyncErr::message));
}
auto json_schema(For<SyncDone>) {
  return record("SyncRecord::Done", req("sync_id", &SyncDone::sync_id), req("total", &SyncDone::total),
                req("refs", &SyncDone::refs));
}
using SyncRecord = std::variant<SyncDone, SyncErr>;
// The tags follow the variant's order, SyncDone then SyncErr, which is the reverse of the order in
// which the two structs are declared above.
auto json_schema(For<SyncRecord>) { return tagged<SyncRecord>("SyncRecord", "kind", {"done", "err"}); }

struct UpdQuery {
  std::string upd_id;
  std::uint64_t current_version = 0;
  std::string channel;
};
struct UpdDone {
  std::string upd_id;
  std::uint64_t total = 0;
};
struct UpdStatusQuery {
  std::string upd_id;
};
auto json_schema(For<UpdQuery>) {
  return record("UpdRecord::Query", req("upd_id", &UpdQuery::upd_id),
                req("current_version", &UpdQuery::current_version), req("channel", &UpdQuery::channel));
}
auto json_schema(For<UpdDone>) {
  return record("UpdRecord::Done", req("upd_id", &UpdDone::upd_id), req("total", &UpdDone::total));
}
auto json_schema(For<UpdStatusQuery>) {
  return record("UpdRecord::StatusQuery", req("upd_id", &UpdStatusQuery::upd_id));
}
using UpdRecord = std::variant<UpdQuery, UpdDone, UpdStatusQuery>;
// Three tags make the unknown-variant message read "expected one of `query`, `done`,
// `status_query`", while a two-tag union joins them with "or" and a single tag stands alone. The
// tag texts are independent of the C++ names, as "status_query" for UpdStatusQuery shows.
auto json_schema(For<UpdRecord>) {
  return tagged<UpdRecord>("UpdRecord", "kind", {"query", "done", "status_query"});
}

struct AttachRequest {
  std::uint64_t session_id = 0;
  std::uint64_t from_seq = 0;
  AttachIntent intent = AttachIntent::Control;
  std::optional<std::string> endpoint_id;
};
struct AttachExit {
  std::optional<std::int32_t> code;
};
// The two def fields may be absent from an object and may also be left off the end of an array, so
// ["request",7,0] is complete. They still count in the length error, which speaks of 4 elements
// although two suffice. With skip_none an empty endpoint_id is left out on writing.
auto json_schema(For<AttachRequest>) {
  return record("AttachRecord::Request", req("session_id", &AttachRequest::session_id),
                req("from_seq", &AttachRequest::from_seq), def("intent", &AttachRequest::intent, AttachIntent::Control),
                def("endpoint_id", &AttachRequest::endpoint_id, skip_none));
}
// An opt field may be missing from an object but not from an array: {"kind":"exit"} reads, while
// ["exit"] fails and needs ["exit",null]. Without skip_none the empty value is written as null.
auto json_schema(For<AttachExit>) { return record("AttachRecord::Exit", opt("code", &AttachExit::code)); }
using AttachRecord = std::variant<AttachRequest, AttachExit>;
auto json_schema(For<AttachRecord>) { return tagged<AttachRecord>("AttachRecord", "kind", {"request", "exit"}); }

struct Controller {};
struct Viewer {};
struct BusyControlled {
  std::string by;
};
struct TookControl {};
// With no fields there is no member pointer to deduce the record type from, so it is given
// explicitly.
auto json_schema(For<Controller>) { return record<Controller>("SubscribeOutcome::Controller"); }
auto json_schema(For<Viewer>) { return record<Viewer>("SubscribeOutcome::Viewer"); }
auto json_schema(For<BusyControlled>) {
  return record("SubscribeOutcome::BusyControlled", req("by", &BusyControlled::by));
}
auto json_schema(For<TookControl>) { return record<TookControl>("SubscribeOutcome::TookControl"); }
using SubscribeOutcome = std::variant<Controller, Viewer, BusyControlled, TookControl>;
// The tag member here is "role", which keeps it apart from the members of the record that flattens
// this union. The order of the alternatives matters beyond the tag texts, since a parsed value may
// give the tag as a position: 2 means BusyControlled.
auto json_schema(For<SubscribeOutcome>) {
  return tagged<SubscribeOutcome>("SubscribeOutcome", "role",
                                  {"controller", "viewer", "busy_controlled", "took_control"});
}
struct SubscribedReply {
  std::uint64_t session_id = 0;
  SubscribeOutcome outcome;
};
// flatten places the tag and the chosen variant's fields beside session_id in one object, not
// under a key named outcome. Such a record has no array form: [1,"viewer"] is refused as a
// sequence.
auto json_schema(For<SubscribedReply>) {
  return record("SubscribedReply", req("session_id", &SubscribedReply::session_id),
                flatten(&SubscribedReply::outcome));
}

// ---- externally tagged ----

struct Agent {
  std::string text;
  std::optional<std::uint64_t> seq;
  std::optional<std::string> ts;
};
struct Boundary {
  std::string kind;
  std::optional<std::string> ts;
};
struct Idle {};
auto json_schema(For<Agent>) {
  return record("DigestEntry::Agent", req("text", &Agent::text), opt("seq", &Agent::seq, skip_none),
                opt("ts", &Agent::ts, skip_none));
}
auto json_schema(For<Boundary>) {
  return record("DigestEntry::Boundary", req("kind", &Boundary::kind), opt("ts", &Boundary::ts, skip_none));
}
using DigestEntry = std::variant<Agent, Boundary, std::string, Idle>;
// Shapes pair with alternatives by position and must fit them. std::string is not a record, so
// declaring "Note" as a struct variant would make pick return null and the constructor stop in
// schema_fault. Idle is declared as a unit, so it needs no schema of its own.
auto json_schema(For<DigestEntry>) {
  return external<DigestEntry>("DigestEntry", {struct_variant("Agent"), struct_variant("Boundary"),
                                               newtype_variant("Note"), unit_variant("Idle")});
}
// Puts the union one level down, so the tests can see which position an error gets when the union
// is a field and not the whole document.
struct EntryHolder {
  DigestEntry e;
};
auto json_schema(For<EntryHolder>) { return record("EntryHolder", req("e", &EntryHolder::e)); }

// ---- untagged ----

struct RegistryUpdate {
  std::string subnet;
  std::string endpoint_id;
  std::string instance;
};
struct NodeLabelUpdate {
  std::string subnet;
  std::string node;
  std::string label;
  std::uint64_t epoch = 0;
};
auto json_schema(For<RegistryUpdate>) {
  return record("RegistryUpdate", req("subnet", &RegistryUpdate::subnet),
                req("endpoint_id", &RegistryUpdate::endpoint_id), req("instance", &RegistryUpdate::instance));
}
auto json_schema(For<NodeLabelUpdate>) {
  return record("NodeLabelUpdate", req("subnet", &NodeLabelUpdate::subnet), req("node", &NodeLabelUpdate::node),
                req("label", &NodeLabelUpdate::label), req("epoch", &NodeLabelUpdate::epoch));
}
using RegistryFeedRecord = std::variant<RegistryUpdate, NodeLabelUpdate>;
// The order decides when an object fits both records: RegistryUpdate is tried first and ignores
// members it does not know, so it wins whenever subnet, endpoint_id and instance are present.
auto json_schema(For<RegistryFeedRecord>) { return untagged<RegistryFeedRecord>("RegistryFeedRecord"); }

struct PidValue : std::variant<std::uint32_t, std::string> {
  using variant::variant;
};
auto json_schema(For<PidValue>) { return untagged<PidValue>("PidValue"); }

// The Value alternative stands last because it also takes input that is not a number; placed
// first, it would be chosen before std::uint32_t was tried.
struct NumberOrAny : std::variant<std::uint32_t, Value> {
  using variant::variant;
};
auto json_schema(For<NumberOrAny>) { return untagged<NumberOrAny>("NumberOrAny"); }

TEST(JsonTagged, TagStandsAnywhereAndEscapesAreResolved) {
  // The same reply in five spellings: tag first, tag last, an escape in the tag's text, an escape
  // in the tag's key along with an unknown nested member that is skipped, and the array form with
  // the tag as first element.
  for (const char* text : {R"({"kind": "reply", "outcome": "o", "detail": "d"})",
                           R"({"outcome": "o", "detail": "d", "kind": "reply"})",
                           R"({"outcome": "o", "kind": "r\u0065ply", "detail": "d"})",
                           R"({"kin\u0064": "reply", "outcome": "o", "detail": "d", "x": {"y": [1, 2]}})",
                           R"(["reply", "o", "d"])"}) {
    auto r = from_str<RestRecord>(text);
    ASSERT_TRUE(r) << text << ": " << r.error().to_string();
    ASSERT_EQ(r->index(), 1u) << text;
    EXPECT_EQ(std::get<RestReply>(*r).outcome, "o");
    EXPECT_EQ(std::get<RestReply>(*r).detail, "d");
  }
  auto err = from_str<SyncRecord>(R"({"kind": "err", "sync_id": "a", "message": "m", "x": {"y": [1, 2]}})");
  ASSERT_TRUE(err);
  EXPECT_EQ(std::get<SyncErr>(*err).sync_id, "a");
}

TEST(JsonTagged, TagErrors) {
  // Keys are compared with case, so "Kind" is just an unknown member. The absence of the tag is
  // known only once the object closes, which is why the expected column equals the length of the
  // text.
  const std::string no_tag = R"({"Kind": "reply", "outcome": "edge", "detail": "x"})";
  // Columns count from 1 and point at the last character consumed. In the first case the second
  // "kind" key spans columns 19 to 24, so the duplicate is reported at 24, before its value is
  // read. An integer tag is refused here because this is the text form; a parsed value accepts
  // one.
  const ErrorCase cases[] = {
      {R"({"kind": "reply", "kind": "reply", "outcome": "edge", "detail": "x"})",
       "duplicate field `kind` at line 1 column 24"},
      {no_tag, "missing field `kind` at line 1 column " + std::to_string(no_tag.size())},
      {R"({"kind": "Reply"})", "unknown variant `Reply`, expected `request` or `reply` at line 1 column 16"},
      {R"({"kind": 1})", "invalid type: integer `1`, expected variant identifier at line 1 column 10"},
      {R"({"kind": null})", "invalid type: null, expected variant identifier at line 1 column 13"},
      {R"({"kind": ["reply"]})", "invalid type: sequence, expected variant identifier at line 1 column 9"},
      {"[]", "missing field `kind` at line 1 column 2"},
      {R"("request")", R"(invalid type: string "request", expected internally tagged enum RestRecord at line 1 column 9)"},
      {"5", "invalid type: integer `5`, expected internally tagged enum RestRecord at line 1 column 1"},
      {"true", "invalid type: boolean `true`, expected internally tagged enum RestRecord at line 1 column 4"},
      {"null", "invalid type: null, expected internally tagged enum RestRecord at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"kind": "reply", "outcome": "o", "detail": "d"} x)", "trailing characters at line 1 column 50"},
      {R"({"kind": "reply", "outcome": "o", "detail": )", "EOF while parsing a value at line 1 column 44"},
      // Variant field errors come from the buffered members: no position.
      {R"({"kind": "reply", "outcome": "o"})", "missing field `detail`"},
      {R"({"kind": "reply", "outcome": 5, "detail": "d"})", "invalid type: integer `5`, expected a string"},
  };
  for (const ErrorCase& c : cases) EXPECT_EQ(text_error<RestRecord>(c.text), c.error) << c.text;
  EXPECT_EQ(text_error<NotifRecord>(R"({"kind":"rows"})"), "unknown variant `rows`, expected `row` at line 1 column 14");
  EXPECT_EQ(text_error<UpdRecord>(R"({"kind":"x"})"),
            "unknown variant `x`, expected one of `query`, `done`, `status_query` at line 1 column 11");
  // The limit also holds inside a member the record does not know. The prefix is 28 characters
  // long, so the 127th bracket is at column 28 + 127 = 155; counting the enclosing object, it
  // opens the 128th level, which is where reading stops.
  std::string deep = R"({"kind":"row","row":"r","x":)" + std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_EQ(text_error<NotifRecord>(deep), "recursion limit exceeded at line 1 column 155");
}

TEST(JsonTagged, VariantFieldRules) {
  // 18446744073709551615 is the largest 64-bit unsigned value; one more is parsed as a floating
  // point number and refused, as are 5.0 and 1e3 although they are whole. Lengths in the array
  // form leave out the tag, so ["done","u",3,4] has length 3.
  const ErrorCase cases[] = {
      {R"({"kind":"done","total":5,"upd_id":"u"})", "ok"},
      {R"({"total":5,"upd_id":"u","kind":"done"})", "ok"},
      {R"({"kind":"done","upd_id":"u","total":5,"offset":1,"z":[{"a":null}],"n":null})", "ok"},
      {R"({"kind":"done","upd_id":"u","upd_id":"u","total":5})", "duplicate field `upd_id`"},
      {R"({"kind":"done"})", "missing field `upd_id`"},
      {R"({"kind":"done","upd_id":"u"})", "missing field `total`"},
      {R"({"kind":"done","Upd_id":"u","total":5})", "missing field `upd_id`"},
      {R"({"kind":"done","upd_id":"","total":0})", "ok"},
      {R"({"kind":"done","upd_id":"u","total":18446744073709551615})", "ok"},
      {R"({"kind":"done","upd_id":"u","total":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {R"({"kind":"done","upd_id":"u","total":5.0})", "invalid type: floating point `5.0`, expected u64"},
      {R"({"kind":"done","upd_id":"u","total":1e3})", "invalid type: floating point `1000.0`, expected u64"},
      {R"({"kind":"done","upd_id":"u","total":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"kind":"done","upd_id":"u","total":"5"})", R"(invalid type: string "5", expected u64)"},
      {R"({"kind":"done","upd_id":null,"total":5})", "invalid type: null, expected a string"},
      {R"({"kind":"query","upd_id":"u","current_version":"1.2.3","channel":"c"})",
       R"(invalid type: string "1.2.3", expected u64)"},
      {R"(["done","u",3])", "ok"},
      {R"(["done","u"])", "invalid length 1, expected struct variant UpdRecord::Done with 2 elements"},
      {R"(["done","u",3,4])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["status_query"])", "invalid length 0, expected struct variant UpdRecord::StatusQuery with 1 element"},
      {R"(["status_query","u","v"])", "invalid length 2, expected 1 element in sequence"},
  };
  for (const ErrorCase& c : cases) {
    EXPECT_EQ(text_error<UpdRecord>(c.text), c.error) << c.text;
    // A payload value reads the same way (its repeated keys merged first).
    if (c.error.starts_with("duplicate")) continue;
    // The same expected string serves both paths because these failures arise in the buffered
    // fields, where no position is attached.
    EXPECT_EQ(value_error<UpdRecord>(c.text), c.error) << c.text;
  }
  const ErrorCase sync_cases[] = {
      {R"({"kind":"done","sync_id":"s","total":1,"refs":[]})", "ok"},
      {R"({"kind":"done","sync_id":"s","total":1,"refs":["a",1]})", "invalid type: integer `1`, expected a string"},
      {R"({"kind":"done","sync_id":"s","total":1,"refs":"a"})", R"(invalid type: string "a", expected a sequence)"},
      {R"(["err","s1","m"])", "ok"},
      {R"(["err"])", "invalid length 0, expected struct variant SyncRecord::Err with 2 elements"},
  };
  for (const ErrorCase& c : sync_cases) EXPECT_EQ(text_error<SyncRecord>(c.text), c.error) << c.text;
}

TEST(JsonTagged, BufferedEnumerationAcceptsNullOrEmptyObjectAsUnit) {
  // Gives nullopt both when the read fails and when it yields the exit variant, so one ASSERT_TRUE
  // covers the two.
  auto request = [](std::string_view text) -> std::optional<AttachRequest> {
    auto r = from_str<AttachRecord>(text);
    if (!r || r->index() != 0) return std::nullopt;
    return std::get<AttachRequest>(*r);
  };
  auto plain = request(R"({"kind":"request","session_id":7,"from_seq":0})");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->intent, AttachIntent::Control);
  EXPECT_FALSE(plain->endpoint_id);
  auto arr = request(R"(["request",7,0])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->session_id, 7u);
  EXPECT_EQ(arr->intent, AttachIntent::Control);
  // A buffered enumeration value may be the bare text or a single-key object whose content is null
  // or an empty object. Other content, such as 1, is refused with "expected unit" in the table
  // below.
  for (const char* intent : {R"("take")", R"({"take":null})", R"({"take":{}})"}) {
    auto r = request(std::string(R"({"kind":"request","session_id":7,"from_seq":0,"endpoint_id":null,"intent":)") +
                     intent + "}");
    ASSERT_TRUE(r) << intent;
    EXPECT_EQ(r->intent, AttachIntent::Take) << intent;
  }
  const ErrorCase cases[] = {
      {R"(["request",7])", "invalid length 1, expected struct variant AttachRecord::Request with 4 elements"},
      {"null", "invalid type: null, expected string or map"},
      {"1", "invalid type: integer `1`, expected string or map"},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"take":null,"viewer":null})", "invalid value: map, expected map with a single key"},
      {R"("Take")", "unknown variant `Take`, expected one of `viewer`, `control`, `take`"},
      {R"({"take":1})", "invalid type: integer `1`, expected unit"},
  };
  // An entry starting with a bracket is a whole record; any other is only the value of intent and
  // is spliced into an otherwise valid request, so the error can come from nothing else.
  for (const ErrorCase& c : cases) {
    std::string text = c.text.starts_with("[") ? c.text
                                               : R"({"kind":"request","session_id":7,"from_seq":0,"intent":)" +
                                                     c.text + "}";
    EXPECT_EQ(text_error<AttachRecord>(text), c.error) << text;
  }
  EXPECT_EQ(text_error<AttachRecord>(R"({"kind":"exit"})"), "ok");
  EXPECT_EQ(text_error<AttachRecord>(R"(["exit",null])"), "ok");
  EXPECT_EQ(text_error<AttachRecord>(R"(["exit"])"),
            "invalid length 0, expected struct variant AttachRecord::Exit with 1 element");
}

TEST(JsonTagged, FlattenedOutcomeWithIndexTags) {
  // from_value reads a parsed value, where a position is accepted as the tag: role 2 selects the
  // third alternative.
  auto busy = from_value<SubscribedReply>(*parse(R"({"session_id":1,"role":2,"by":"ab"})"));
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->session_id, 1u);
  ASSERT_EQ(busy->outcome.index(), 2u);
  EXPECT_EQ(std::get<BusyControlled>(busy->outcome).by, "ab");
  // "by" belongs to another variant, so for Viewer it is an unknown member and is ignored.
  auto viewer = from_value<SubscribedReply>(*parse(R"({"role":"viewer","by":"ab","session_id":3})"));
  ASSERT_TRUE(viewer);
  EXPECT_EQ(viewer->outcome.index(), 1u);
  // With four alternatives the valid positions are 0 to 3, so 4 is an invalid value. A negative
  // number is not a position at all and gives a type error instead.
  const ErrorCase cases[] = {
      {R"({"session_id":1,"role":4})", "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {R"({"session_id":1,"role":-1})", "invalid type: integer `-1`, expected variant identifier"},
      {R"({"session_id":1,"role":"Viewer"})",
       "unknown variant `Viewer`, expected one of `controller`, `viewer`, `busy_controlled`, `took_control`"},
      {R"({"session_id":1})", "missing field `role`"},
      {R"({"role":"viewer"})", "missing field `session_id`"},
      {R"({"session_id":-1,"role":"viewer"})", "invalid value: integer `-1`, expected u64"},
      {R"({"session_id":1,"role":"busy_controlled"})", "missing field `by`"},
      {R"([1,"viewer"])", "invalid type: sequence, expected struct SubscribedReply"},
  };
  for (const ErrorCase& c : cases) EXPECT_EQ(value_error<SubscribedReply>(c.text), c.error) << c.text;
  // The record's own repeated key is caught as soon as it is read, at column 44.
  EXPECT_EQ(text_error<SubscribedReply>(R"({"session_id":1,"role":"viewer","session_id":2})"),
            "duplicate field `session_id` at line 1 column 44");
  // The repeated tag belongs to the flattened union, whose members are examined after the object
  // has been read, so the error is placed at the closing brace, column 48, and not at the second
  // "role".
  EXPECT_EQ(text_error<SubscribedReply>(R"({"role":"viewer","role":"viewer","session_id":1})"),
            "duplicate field `role` at line 1 column 48");

  EXPECT_EQ(to_string(SubscribedReply{5, BusyControlled{"x"}}),
            R"({"session_id":5,"role":"busy_controlled","by":"x"})");
  EXPECT_EQ(to_string(SubscribedReply{5, Viewer{}}), R"({"session_id":5,"role":"viewer"})");
}

TEST(JsonTagged, Writes) {
  EXPECT_EQ(to_string(RestRecord(RestReply{"o", "d"})), R"({"kind":"reply","outcome":"o","detail":"d"})");
  EXPECT_EQ(to_string(AttachRecord(AttachRequest{7, 0, AttachIntent::Take, std::nullopt})),
            R"({"kind":"request","session_id":7,"from_seq":0,"intent":"take"})");
  EXPECT_EQ(to_string(AttachRecord(AttachExit{})), R"({"kind":"exit","code":null})");
  EXPECT_EQ(to_string(NotifRecord(NotifRow{"r"})), R"({"kind":"row","row":"r"})");
  // tag_of looks up the text by the variant's index, here 1, without encoding the record.
  EXPECT_EQ(Codec<UpdRecord>::schema().tag_of(UpdRecord(UpdDone{})), "done");
}

TEST(JsonExternal, ValueForm) {
  auto agent = from_value<DigestEntry>(*parse(R"({"Agent":{"text":"hi"}})"));
  ASSERT_TRUE(agent);
  EXPECT_EQ(std::get<Agent>(*agent).text, "hi");
  EXPECT_FALSE(std::get<Agent>(*agent).seq);
  EXPECT_EQ(from_value<DigestEntry>(Value("Idle"))->index(), 3u);
  EXPECT_EQ(from_value<DigestEntry>(*parse(R"({"Idle":null})"))->index(), 3u);
  EXPECT_EQ(std::get<std::string>(*from_value<DigestEntry>(*parse(R"({"Note":"n"})"))), "n");
  // Struct content must be an object: unlike an internally tagged variant, {"Boundary":[]} is
  // refused for being a sequence, before its length matters. A bare text stands for a unit
  // variant, so "Boundary" and "Note" are known names with the wrong shape, not unknown variants.
  const ErrorCase cases[] = {
      {R"({"agent":{}})", "unknown variant `agent`, expected one of `Agent`, `Boundary`, `Note`, `Idle`"},
      {R"("agent")", "unknown variant `agent`, expected one of `Agent`, `Boundary`, `Note`, `Idle`"},
      {R"({"Boundary":[]})", "invalid type: sequence, expected struct variant"},
      {R"({"Boundary":null})", "invalid type: null, expected struct variant"},
      {R"("Boundary")", "invalid type: unit variant, expected struct variant"},
      {R"("Note")", "invalid type: unit variant, expected newtype variant"},
      {R"({"Agent":{"text":"a"},"Boundary":{"kind":"k"}})", "invalid value: map, expected map with a single key"},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"Boundary":{"ts":"t"}})", "missing field `kind`"},
      {R"({"Note":1})", "invalid type: integer `1`, expected a string"},
      {R"({"Idle":1})", "invalid type: integer `1`, expected unit"},
      {"5", "invalid type: integer `5`, expected string or map"},
  };
  for (const ErrorCase& c : cases) EXPECT_EQ(value_error<DigestEntry>(c.text), c.error) << c.text;
}

TEST(JsonExternal, TextFormAndWrites) {
  EXPECT_EQ(text_error<DigestEntry>(R"({"Agent":{"text":"hi"}})"), "ok");
  // In text the closing brace must follow the first entry, so the comma at column 23 is the error.
  // The parsed form sees both keys at once and reports "expected map with a single key" instead.
  EXPECT_EQ(text_error<DigestEntry>(R"({"Agent":{"text":"hi"},"x":1})"), "expected value at line 1 column 23");
  EXPECT_EQ(text_error<DigestEntry>(R"({"agent":{}})"),
            "unknown variant `agent`, expected one of `Agent`, `Boundary`, `Note`, `Idle` at line 1 column 8");
  EXPECT_EQ(text_error<DigestEntry>(R"("Note")"), "invalid type: unit variant, expected newtype variant");
  // The shape error has no position when the union is the whole document, as in the check above.
  // As a field it takes the holder's position, here the closing brace at column 12.
  EXPECT_EQ(text_error<EntryHolder>(R"({"e":"Note"})"),
            "invalid type: unit variant, expected newtype variant at line 1 column 12");
  EXPECT_EQ(text_error<EntryHolder>(R"({"e":{"Boundary":{}}})"), "missing field `kind` at line 1 column 19");

  EXPECT_EQ(to_string(DigestEntry(Agent{"hi", 3, std::nullopt})), R"({"Agent":{"text":"hi","seq":3}})");
  EXPECT_EQ(to_string(DigestEntry(std::string("n"))), R"({"Note":"n"})");
  EXPECT_EQ(to_string(DigestEntry(Idle{})), R"("Idle")");
}

TEST(JsonUntagged, TriesAlternativesInOrder) {
  auto ru = from_str<RegistryFeedRecord>(R"({"subnet":"s","endpoint_id":"e","instance":"i","node":"n"})");
  ASSERT_TRUE(ru);
  EXPECT_EQ(ru->index(), 0u);
  // Without endpoint_id the first alternative fails, and its error is dropped before the second is
  // tried.
  auto nl = from_str<RegistryFeedRecord>(R"({"subnet":"s","node":"n","label":"l","epoch":3})");
  ASSERT_TRUE(nl);
  EXPECT_EQ(std::get<NodeLabelUpdate>(*nl).epoch, 3u);
  // Arrays are told apart by length and element types: three strings fill RegistryUpdate, while
  // four elements are too many for it and fit NodeLabelUpdate.
  EXPECT_EQ(from_str<RegistryFeedRecord>(R"(["s","e","i"])")->index(), 0u);
  EXPECT_EQ(from_str<RegistryFeedRecord>(R"(["s","n","l",3])")->index(), 1u);
  // The first three fail only on epoch, yet the message names just the union, since no single
  // alternative's error is kept.
  for (const char* bad : {R"({"subnet":"s","node":"n","label":"l","epoch":-1})",
                          R"({"subnet":"s","node":"n","label":"l","epoch":3.0})",
                          R"({"subnet":"s","node":"n","label":"l","epoch":"3"})", "[]", "null"})
    EXPECT_EQ(text_error<RegistryFeedRecord>(bad), "data did not match any variant of untagged enum RegistryFeedRecord")
        << bad;
  // The value has to be read completely before any alternative is tried, so broken syntax keeps
  // its own message and position.
  EXPECT_EQ(text_error<RegistryFeedRecord>(R"({"subnet":)"), "EOF while parsing a value at line 1 column 10");

  EXPECT_EQ(std::get<std::uint32_t>(*from_value<PidValue>(Value(5))), 5u);
  EXPECT_EQ(std::get<std::string>(*from_value<PidValue>(Value("x"))), "x");
  // 4294967296 is one more than std::uint32_t can hold, and a number is not accepted as a string,
  // so both alternatives fail.
  EXPECT_EQ(value_error<PidValue>("4294967296"), "data did not match any variant of untagged enum PidValue");
  EXPECT_EQ(to_string(PidValue(std::uint32_t{7})), "7");
  EXPECT_EQ(to_string(PidValue(std::string("p"))), R"("p")");

  // A JSON value taken by a try holds each key once.
  auto any = from_str<NumberOrAny>(R"({"a":1,"b":[],"a":{"c":1,"c":2}})");
  // The object cannot be a number, so it lands in Value. For a repeated key the last value wins,
  // at both levels: "a" ends as the inner object and "c" as 2, with "a" still written ahead of
  // "b".
  ASSERT_TRUE(any);
  EXPECT_EQ(to_string(std::get<Value>(*any)), R"({"a":{"c":2},"b":[]})");
}

}  // namespace
}  // namespace kyt::json
