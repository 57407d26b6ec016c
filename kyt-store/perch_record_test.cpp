/*
 * Pins the exact JSON text of a perch record and the rules for reading it back. The writing tests
 * compare whole strings, so a change of key order, escaping or skipped keys shows at once. The
 * reading tests cover defaults, the array form and a list of texts that must be refused. No files
 * are involved: strings go straight through serialize and deserialize.
 */
#include "kyt-store/perch_record.h"

#include <gtest/gtest.h>

namespace kyt::store {
namespace {

InfoJson fresh() { return InfoJson::new_record("scout", "1700000000", 4242, "sess-1", "ready_agent"); }

// "controlled" is written even when false, because its schema entry has no skip rule; the other
// keys outside the required five vanish while unset.
TEST(InfoJsonForm, FreshRecordHasSixKeysInOrder) {
  EXPECT_EQ(fresh().serialize(),
            R"({"id":"scout","started":"1700000000","pid":4242,"session_id":"sess-1",)"
            R"("state":"ready_agent","controlled":false})");
}

TEST(InfoJsonForm, FullRecordByteForByte) {
  InfoJson r = fresh();
  r.parent_pid = 7;
  r.cwd = "/w/\"q\"\\x";
  r.status = "online";
  // 2^64-1 shows that the full 64 bits survive; a number passed through a double would be exact
  // only up to 2^53.
  r.last_active_ms = 18446744073709551615ull;
  r.driven_by = "node";
  r.controlled = true;
  r.viewer_count = 3;
  r.rest_state = "dormant";
  r.dormant_since_ms = 5;
  r.auto_suspend_after_ms = 6;
  r.resources = "tab\there\x01 é/";
  r.home_subnet = "lab";
  r.adapter = "claude:fast";
  r.psyche_host_error = PsycheHostError{"boom", "2024-02-29T00:00:00Z", 2};
  r.host_error = "h";
  r.controllable = false;
  r.input_backpressure = true;
  r.translation_fault = "t";
  // Filled with ZED first on purpose: the map sorts its keys, so the text does not depend on the
  // order of insertion.
  r.read_env = {{"ZED", "z"}, {"ALPHA", "a"}, {"Beta", "b"}};
  r.agent_id = "ag";
  r.agent_type = "ty";
  const std::string want =
      R"({"id":"scout","started":"1700000000","pid":4242,"session_id":"sess-1","state":"ready_agent",)"
      R"("parent_pid":7,"cwd":"/w/\"q\"\\x","status":"online","last_active_ms":18446744073709551615,)"
      R"("driven_by":"node","controlled":true,"viewer_count":3,"rest_state":"dormant",)"
      R"("dormant_since_ms":5,"auto_suspend_after_ms":6,"resources":"tab\there\u0001 é/",)"
      R"("home_subnet":"lab","adapter":"claude:fast",)"
      R"("psyche_host_error":{"reason":"boom","ts":"2024-02-29T00:00:00Z","attempts":2},)"
      R"("host_error":"h","controllable":false,"input_backpressure":true,"translation_fault":"t",)"
      R"("read_env":{"ALPHA":"a","Beta":"b","ZED":"z"},"agent_id":"ag","agent_type":"ty"})";
  EXPECT_EQ(r.serialize(), want);
  // The byte comparison covers only writing; this shows that the values also land back in their
  // own fields.
  auto back = InfoJson::deserialize(want);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, r);
}

TEST(InfoJsonForm, ReadingRules) {
  // The five required keys alone: defaults everywhere else; the rewrite adds
  // controlled right after state.
  auto minimal = InfoJson::deserialize(R"({"state":"worker","id":"a","pid":1,"started":"0","session_id":""})");
  ASSERT_TRUE(minimal);
  EXPECT_FALSE(minimal->controlled);
  EXPECT_TRUE(minimal->read_env.empty());
  // The input had state first and pid before started, yet the output follows the schema's order.
  EXPECT_EQ(minimal->serialize(),
            R"({"id":"a","started":"0","pid":1,"session_id":"","state":"worker","controlled":false})");

  // A text pid is kept as text and written back as the same string.
  auto text_pid = InfoJson::deserialize(R"({"id":"a","started":"0","pid":"123","session_id":"s","state":"x"})");
  ASSERT_TRUE(text_pid);
  EXPECT_EQ(text_pid->pid.number(), std::nullopt);
  EXPECT_NE(text_pid->serialize().find(R"("pid":"123")"), std::string::npos);

  // Null for an optional key is absent; an unknown key of any depth is dropped.
  auto nulls = InfoJson::deserialize(
      R"({"id":"a","started":"0","pid":1,"session_id":"s","state":"x","viewer_count":null,)"
      R"("extra":{"deep":[1,{"x":null}]},"read_env":{"K":"1","K":"2"}})"
      "\n");
  // The line break after the closing brace is accepted; only further content, such as a second
  // object, counts as trailing text.
  ASSERT_TRUE(nulls) << nulls.error();
  EXPECT_EQ(nulls->viewer_count, std::nullopt);
  EXPECT_EQ(nulls->read_env.at("K"), "2");  // a repeated key inside read_env: later wins
  EXPECT_EQ(nulls->serialize().find("extra"), std::string::npos);

  // The array form: 9 elements (id .. last_active_ms) suffice.
  auto arr = InfoJson::deserialize(R"(["a","0",5,"s","x",null,null,"online",null])");
  ASSERT_TRUE(arr) << arr.error();
  // In the array form the position picks the key: status is the eighth element, after the nulls
  // for parent_pid and cwd.
  EXPECT_EQ(arr->status, "online");
  EXPECT_EQ(arr->pid.number(), 5u);
}

TEST(InfoJsonForm, UnreadableRecords) {
  // Left without its closing brace and without a pid, so that each tail below supplies both and is
  // the only possible cause of a refusal.
  const std::string head = R"({"id":"a","started":"0","session_id":"s","state":"x")";
  const char* bad[] = {
      R"({"id":"a","started":"0","pid":1,"session_id":"s"})",                  // state missing
      R"({"id":"a","id":"a","started":"0","pid":1,"session_id":"s","state":"x"})",  // repeated key
      R"(["a","0",5,"s","x",null,null,"online"])",                             // 8 elements
      "\xEF\xBB\xBF{}",                                                        // byte-order mark
      R"("just a string")",
      "",
  };
  for (const char* text : bad) EXPECT_FALSE(InfoJson::deserialize(text)) << text;
  // All 27 elements read; a 28th does not.
  std::string all27 = R"(["a","0",5,"s","x",null,null,null,null,null,false)";
  // The text above holds 11 elements, up to controlled. The loop adds elements 12 to 23,
  // viewer_count to translation_fault, and the next line adds read_env, agent_id, agent_type and
  // taken_by, which makes 27. controlled and read_env get false and {} because neither accepts
  // null.
  for (int i = 12; i <= 23; ++i) all27 += ",null";
  all27 += R"(,{},null,null,null)";
  EXPECT_TRUE(InfoJson::deserialize(all27 + "]")) << all27;
  EXPECT_FALSE(InfoJson::deserialize(all27 + ",null]"));
  // Integers must be written as plain digits, so 1e3 and 10.0 are refused although their values
  // are whole. An unknown key is skipped only if its value is well formed, and a nested
  // psyche_host_error needs its own required keys, here attempts.
  const char* bad_members[] = {
      R"(,"pid":-1})",
      R"(,"pid":4294967296})",
      R"(,"pid":12.5})",
      R"(,"pid":true})",
      R"(,"pid":null})",
      R"(,"pid":1,"controlled":null})",
      R"(,"pid":1,"read_env":null})",
      R"(,"pid":1,"last_active_ms":1e3})",
      R"(,"pid":1,"last_active_ms":10.0})",
      R"(,"pid":1,"viewer_count":4294967296})",
      R"(,"pid":1,"extra":[1,})",
      R"(,"pid":1} {})",
      R"(,"pid":1,"psyche_host_error":{"reason":"r","ts":"t"}})",
  };
  for (const char* tail : bad_members)
    EXPECT_FALSE(InfoJson::deserialize(head + tail)) << tail;
  // Counterparts to the refusals above: the same head reads once the number is in plain digits,
  // and the largest 32-bit pid is still in range.
  EXPECT_TRUE(InfoJson::deserialize(head + R"(,"pid":1,"last_active_ms":1000})"));
  EXPECT_TRUE(InfoJson::deserialize(head + R"(,"pid":4294967295})"));
}

}  // namespace
}  // namespace kyt::store
