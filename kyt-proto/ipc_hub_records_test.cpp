/*
 * Pins the JSON wire form of the seed map, drive hub, tunnel hub and digest hub records. The
 * accepted cases parse a text and compare the result with a plain value, or write a value and
 * compare the text, so key order and left-out fields are part of what is checked. The refused
 * cases pair an input with the message it must give. Together they fix the rules the records
 * share: an absent key is accepted only where the field can do without it, and an array fills the
 * fields by position.
 */
#include "kyt-proto/ipc_hub_records.h"

#include <gtest/gtest.h>

#include "kyt-proto/ipc_digest_hub.h"
#include "kyt-proto/ipc_seed_map.h"
#include "kyt-proto/ipc_test_support.h"

namespace kyt::proto {
namespace {

using namespace ipc_test;

TEST(SeedMapRecords, ReadAndWrittenForms) {
  const Seed seed{7, "s1", std::nullopt, "0"};
  EXPECT_EQ(read_ok<Seed>(R"({"parent_pid":7,"session_id":"s1","created":"0"})"), seed);
  // A null cwd reads the same as an absent one, and the unknown key zz is skipped together with
  // its nested object.
  EXPECT_EQ(read_ok<Seed>(R"({"parent_pid":7,"session_id":"s1","created":"0","cwd":null,"zz":{"a":1}})"), seed);
  // The array form carries no names, so null must hold the place of cwd; dropping it gives the
  // length 3 refusal tested below.
  EXPECT_EQ(read_ok<Seed>(R"([7,"s1",null,"0"])"), seed);
  EXPECT_EQ(written(seed), R"({"parent_pid":7,"session_id":"s1","created":"0"})");
  EXPECT_EQ(written(Seed{7, "s1", "/w", "5"}), R"({"parent_pid":7,"session_id":"s1","cwd":"/w","created":"5"})");

  EXPECT_EQ(read_ok<SeedResult>("{}"), SeedResult{});
  EXPECT_EQ(read_ok<SeedResult>(R"({"seed":null})"), SeedResult{});
  // An empty array is enough because the only field has a default; Seed, which has required
  // fields, refuses the same text.
  EXPECT_EQ(read_ok<SeedResult>("[]"), SeedResult{});
  EXPECT_EQ(read_ok<SeedResult>("[null]"), SeedResult{});
  // The outer array is the result and the inner one its seed, so the array form nests.
  EXPECT_EQ(read_ok<SeedResult>(R"([[7,"s1",null,"0"]])"), SeedResult{seed});
  EXPECT_EQ(read_ok<SeedResult>(R"({"seed":{"parent_pid":7,"session_id":"s1","created":"0"}})"), SeedResult{seed});
  EXPECT_EQ(written(SeedResult{}), "{}");
  EXPECT_EQ(written(SeedResult{seed}), R"({"seed":{"parent_pid":7,"session_id":"s1","created":"0"}})");
  EXPECT_EQ(read_ok<TakeReq>("[9]"), TakeReq{9});
  EXPECT_EQ(written(TakeReq{9}), R"({"parent_pid":9})");
}

TEST(SeedMapRecords, Refusals) {
  // Keys match by exact case, so Parent_pid leaves parent_pid missing. A number must be written as
  // an integer in range: 7.0 is refused though its value is whole, and 4294967296 is one above the
  // u32 maximum. Too short an array is reported with the record's full field count, 4 here; too
  // long a one only with the length received, 5 for one extra element.
  expect_errors<Seed>({
      {R"({"Parent_pid":7,"session_id":"s","created":"0"})", "missing field `parent_pid`"},
      {R"({"parent_pid":"7","session_id":"s","created":"0"})", "invalid type: string \"7\", expected u32"},
      {R"({"parent_pid":7.0,"session_id":"s","created":"0"})", "invalid type: floating point `7.0`, expected u32"},
      {R"({"parent_pid":-1,"session_id":"s","created":"0"})", "invalid value: integer `-1`, expected u32"},
      {R"({"parent_pid":4294967296,"session_id":"s","created":"0"})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"parent_pid":true,"session_id":"s","created":"0"})", "invalid type: boolean `true`, expected u32"},
      {R"({"parent_pid":7,"session_id":null,"created":"0"})", "invalid type: null, expected a string"},
      {R"({"parent_pid":7,"session_id":[],"created":"0"})", "invalid type: sequence, expected a string"},
      {"[]", "invalid length 0, expected struct Seed with 4 elements"},
      {R"([7,"s","0"])", "invalid length 3, expected struct Seed with 4 elements"},
      {R"([7,"s",null,"0",1])", "invalid length 5, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct Seed"},
  });
  // An error inside the nested seed keeps its own message, naming created rather than seed.
  expect_errors<SeedResult>({
      {R"({"seed":{"parent_pid":7,"session_id":"s"}})", "missing field `created`"},
      {"[null,null]", "invalid length 2, expected fewer elements in array"},
  });
  expect_errors<TakeReq>({
      {"[]", "invalid length 0, expected struct TakeReq with 1 element"},
      {"{}", "missing field `parent_pid`"},
      {R"({"parent_pid":12.5})", "invalid type: floating point `12.5`, expected u32"},
  });
}

TEST(DriveHubRecords, ReadForms) {
  // Required means the key must be present, not that the text is non-empty. The parentheses around
  // the expected value are needed because the preprocessor does not group braces, so its commas
  // would split the macro's arguments.
  EXPECT_EQ(read_ok<DriveWriteReq>(R"({"owner":"o","shell_id":"s","token":"t","frame":""})"),
            (DriveWriteReq{"o", "s", "t", ""}));
  EXPECT_EQ(written(DriveWriteReq{"o", "s", "t", "f"}), R"({"owner":"o","shell_id":"s","token":"t","frame":"f"})");
  EXPECT_EQ(read_ok<DriveClearReq>(R"(["o","s"])"), (DriveClearReq{"o", "s"}));
  EXPECT_EQ(read_ok<DriveTakeReq>(R"(["o","s","t"])"), (DriveTakeReq{"o", "s", "t"}));
  for (std::string_view empty : {"{}", "[]", R"({"frame":null})"}) EXPECT_EQ(read_ok<DriveResult>(empty), DriveResult{});
  // Comparing the optional with a plain value also checks presence, since an empty optional equals
  // no value.
  EXPECT_EQ(read_ok<DriveResult>(R"({"frame":"x"})").frame, "x");
  expect_errors<DriveWriteReq>({{R"({"owner":"o","shell_id":"s","token":"t"})", "missing field `frame`"},
                                {R"(["o","s","t"])", "invalid length 3, expected struct DriveWriteReq with 4 elements"}});
  // A clear request has no token, so the three elements that suit DriveTakeReq are one too many
  // here.
  expect_errors<DriveClearReq>({{R"(["o","s","t"])", "invalid length 3, expected fewer elements in array"}});
  expect_errors<DriveTakeReq>({{R"({"owner":"o","shell_id":"s"})", "missing field `token`"},
                               {R"({"owner":"o","shell_id":"s","token":7})",
                                "invalid type: integer `7`, expected a string"}});
  // Null stands for none only as the value of frame; in place of the whole record it is refused.
  expect_errors<DriveResult>({{R"({"frame":3})", "invalid type: integer `3`, expected a string"},
                              {"null", "invalid type: null, expected struct DriveResult"}});
}

TEST(TunnelHubRecords, ReadForms) {
  EXPECT_EQ(read_ok<TunnelSendReq>(R"([7,"aGk=",true])"), (TunnelSendReq{7, "aGk=", true}));
  // The largest u64 must come through exactly; a detour through a double would round it to
  // 18446744073709551616.
  EXPECT_EQ(read_ok<TunnelSendReq>(R"({"stream_id":18446744073709551615,"data_b64":"","finish":false})").stream_id,
            18446744073709551615ull);
  for (std::string_view empty : {"{}", "[]", R"({"streams":null,"error":null})"})
    EXPECT_EQ(read_ok<TunnelEnsured>(empty), TunnelEnsured{});
  EXPECT_EQ(read_ok<TunnelEnsured>(R"({"streams":[1,2]})").streams, (TunnelStreams{1, 2}));
  EXPECT_EQ(read_ok<TunnelEnsured>(R"({"error":"net disabled"})"), (TunnelEnsured{std::nullopt, "net disabled"}));
  // The side that is none is left out when written, though a null for it is accepted when read.
  EXPECT_EQ(written(TunnelEnsured{TunnelStreams{3, 4}, std::nullopt}), R"({"streams":[3,4]})");
  EXPECT_EQ(written(TunnelEnsured{std::nullopt, "net disabled"}), R"({"error":"net disabled"})");
  EXPECT_EQ(written(TunnelResult{}), "{}");
  EXPECT_EQ(written(TunnelResult{9}), R"({"stream_id":9})");
  EXPECT_EQ(written(DriveResult{}), "{}");
  EXPECT_EQ(written(DriveResult{"f"}), R"({"frame":"f"})");
  EXPECT_EQ(read_ok<TunnelResult>(R"({"stream_id":null})"), TunnelResult{});
  EXPECT_EQ(read_ok<TunnelResult>("{}"), TunnelResult{});
  EXPECT_EQ(read_ok<TunnelResult>("[5]").stream_id, 5u);
  EXPECT_EQ(read_ok<TunnelResolveReq>(R"({"owner":"o","shell_id":"s","end":"Shell","token":"t"})").end,
            TunnelEnd::Shell);
  // A variant may come as its bare name or as an object with the name as key and null as value;
  // both give the same end.
  EXPECT_EQ(read_ok<TunnelResolveReq>(R"(["o","s",{"Shell":null},"t"])").end, TunnelEnd::Shell);
  EXPECT_EQ(written(TunnelResolveReq{"o", "s", TunnelEnd::Owner, "t"}),
            R"({"owner":"o","shell_id":"s","end":"Owner","token":"t"})");
  // A missing finished reads as false in both forms, so an empty data_b64 alone does not mean the
  // stream has ended.
  EXPECT_EQ(read_ok<TunnelRecvResult>(R"({"data_b64":""})"), (TunnelRecvResult{"", false}));
  EXPECT_EQ(read_ok<TunnelRecvResult>(R"([""])"), (TunnelRecvResult{"", false}));
}

TEST(TunnelHubRecords, Refusals) {
  // The last two inputs also lack finish, yet the message is about stream_id: a bad value is
  // reported ahead of a missing key.
  expect_errors<TunnelSendReq>({{"[7]", "invalid length 1, expected struct TunnelSendReq with 3 elements"},
                                {R"({"stream_id":7,"data_b64":""})", "missing field `finish`"},
                                {R"({"stream_id":-1,"data_b64":""})", "invalid value: integer `-1`, expected u64"},
                                {R"({"stream_id":7.0,"data_b64":""})",
                                 "invalid type: floating point `7.0`, expected u64"}});
  // These reach the hand-written pair codec through the optional: one element is too short, three
  // are too long, and a string in second place fails as an element although the length is right.
  expect_errors<TunnelEnsured>({{R"({"streams":[1]})", "invalid length 1, expected a tuple of size 2"},
                                {R"({"streams":[1,2,3]})", "invalid length 3, expected fewer elements in array"},
                                {R"({"streams":[1,"2"]})", "invalid type: string \"2\", expected u64"},
                                {R"({"streams":5})", "invalid type: integer `5`, expected a tuple of size 2"}});
  // Variant names are case-sensitive, and the object form takes nothing but null as its value, so
  // a 5 there is refused.
  expect_errors<TunnelResolveReq>({
      {R"({"owner":"o","shell_id":"s","end":"owner","token":"t"})",
       "unknown variant `owner`, expected `Owner` or `Shell`"},
      {R"({"owner":"o","shell_id":"s","end":{"Shell":5},"token":"t"})", "invalid type: integer `5`, expected unit"},
      {R"(["o","s","Owner"])", "invalid length 3, expected struct TunnelResolveReq with 4 elements"},
  });
  expect_errors<TunnelRecvReq>({{"null", "invalid type: null, expected struct TunnelRecvReq"},
                                {"[]", "invalid length 0, expected struct TunnelRecvReq with 1 element"}});
  // The key data_b64 is required even when the stream has finished, so an end without bytes must
  // still carry an empty string.
  expect_errors<TunnelRecvResult>({{R"({"finished":true})", "missing field `data_b64`"}});
  expect_errors<TunnelEnsureReq>({{R"(["o","s"])", "invalid length 2, expected struct TunnelEnsureReq with 3 elements"}});
  expect_errors<TunnelClearReq>({{R"(["o"])", "invalid length 1, expected struct TunnelClearReq with 2 elements"}});
}

TEST(DigestHubRecords, RequestAndResult) {
  EXPECT_EQ(read_ok<DigestReq>(R"({"id":"a"})"), (DigestReq{"a", 0, DigestOverride{}}));
  EXPECT_EQ(read_ok<DigestReq>(R"(["a"])"), (DigestReq{"a", 0, DigestOverride{}}));
  EXPECT_EQ(read_ok<DigestReq>(R"({"id":"a","over":{}})"), (DigestReq{"a", 0, DigestOverride{}}));
  // The array inside the object fills just the first override; the two left off the end stay none,
  // which differs from being set to zero or false.
  EXPECT_EQ(read_ok<DigestReq>(R"({"id":"a","over":[5]})").over, (DigestOverride{5, std::nullopt, std::nullopt}));
  EXPECT_EQ(read_ok<DigestOverride>(R"({"window_turns":null,"sprint_collapse":true})"),
            (DigestOverride{std::nullopt, std::nullopt, true}));
  // The default version and the empty override are both written out, unlike an optional field that
  // is none.
  EXPECT_EQ(written(DigestReq{"a", 0, DigestOverride{}}), R"({"id":"a","from_version":0,"over":{}})");
  // A default covers an absent key, not a null one: from_version and over may be left out, but
  // null is refused for either.
  expect_errors<DigestReq>({
      {"[]", "invalid length 0, expected struct DigestReq with 3 elements"},
      {R"({"id":"a","from_version":null})", "invalid type: null, expected u64"},
      {R"({"id":"a","over":null})", "invalid type: null, expected struct DigestOverride"},
      {R"({"id":"a","over":[5,80,true,1]})", "invalid length 4, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct DigestReq"},
  });
  expect_errors<DigestOverride>({{R"({"sprint_collapse":"yes"})", "invalid type: string \"yes\", expected a boolean"}});

  EXPECT_EQ(read_ok<DigestResult>("{}"), DigestResult{});
  EXPECT_EQ(read_ok<DigestResult>(R"({"digest":null,"version":4})"), (DigestResult{std::nullopt, 4}));
  EXPECT_EQ(read_ok<DigestResult>("[null]"), DigestResult{});
  // Only digest disappears when none; version is written even at its default of 0.
  EXPECT_EQ(written(DigestResult{}), R"({"version":0})");
  const DigestResult full = read_ok<DigestResult>(
      R"({"digest":{"turns":[{"input":"hi","entries":[{"Agent":{"text":"ok"}},)"
      R"({"ToolSprint":{"tools":[["grep","x"]],"seq":3}},{"Boundary":{"kind":"clear"}}]}]},"version":2})");
  // These two must stop the test on failure, because the lines below dereference the digest and
  // index its first turn.
  ASSERT_TRUE(full.digest);
  ASSERT_EQ(full.digest->turns.size(), 1u);
  EXPECT_EQ(full.digest->turns[0].entries.size(), 3u);
  // The round trip covers the nested entries without spelling out their written text.
  EXPECT_EQ(read_ok<DigestResult>(written(full)), full);
  // An entry is an object with exactly one key, the variant's name, holding that variant's fields
  // as an object. A bare name, an array body, a second key and a lower-case name are each refused
  // with a message of their own. The turn given as [null,[]] is too short, although the object
  // form above gets by with two keys.
  expect_errors<DigestResult>({
      {R"({"version":null})", "invalid type: null, expected u64"},
      {R"({"digest":{}})", "missing field `turns`"},
      {R"({"digest":{"turns":null}})", "invalid type: null, expected a sequence"},
      {R"({"digest":{"turns":[[null,[]]]}})", "invalid length 2, expected struct Turn with 4 elements"},
      {R"({"digest":{"turns":[{"entries":[{"agent":{}}]}]}})",
       "unknown variant `agent`, expected one of `Agent`, `ToolSprint`, `Boundary`, `Context`"},
      {R"({"digest":{"turns":[{"entries":[{"Boundary":[]}]}]}})", "invalid type: sequence, expected struct variant"},
      {R"({"digest":{"turns":[{"entries":["Boundary"]}]}})", "invalid type: unit variant, expected struct variant"},
      {R"({"digest":{"turns":[{"entries":[{"Agent":{"text":"a"},"Context":{}}]}]}})",
       "invalid value: map, expected map with a single key"},
      {R"({"digest":{"turns":[{"entries":[{"Context":{"kind":"k"}}]}]}})", "missing field `body`"},
      {R"({"digest":{"turns":[{"entries":[{"ToolSprint":{"tools":[{"name":"n"}]}}]}]}})", "missing field `arg`"},
  });
}

}  // namespace
}  // namespace kyt::proto
