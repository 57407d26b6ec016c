/*
 * Pins the wire format of the broker's session records: which fields may be absent, what they then
 * hold, which are left out or written as null, and the exact text of each refusal tested. Records
 * are read from object and array forms through the shared helpers and compared as values, or
 * written and compared as text, so key order counts. Requests come first, including how a bad
 * payload is reported with its envelope's kind, then replies and events. The subscribe outcome,
 * whose fields sit beside the session id, has its own tests, and the last test covers the output
 * envelope.
 */
#include "kyt-proto/ipc_session_records.h"

#include <gtest/gtest.h>

#include "kyt-proto/ipc_frame.h"
#include "kyt-proto/ipc_test_support.h"

namespace kyt::proto {
namespace {

using namespace ipc_test;

TEST(SessionRequests, SpawnDefaultsInBothForms) {
  // Initialized by position, so inserting or reordering fields in SpawnReq shifts the meaning of
  // these values.
  const SpawnReq plain{"prog", {}, 24, 80, "", std::nullopt, {}, std::nullopt, "", std::nullopt};
  EXPECT_EQ(read_ok<SpawnReq>(R"({"program":"prog","rows":24,"cols":80})"), plain);
  // The array may stop after `cols`, the last required field. `args` has a default but must still
  // hold its place, because `rows` and `cols` come after it.
  EXPECT_EQ(read_ok<SpawnReq>(R"(["prog",[],24,80])"), plain);
  // Null reads as none where the field is optional.
  EXPECT_EQ(read_ok<SpawnReq>(R"({"program":"prog","rows":24,"cols":80,"cwd":null,"translation_binary":null})"),
            plain);
  // An empty translation binary list is not the same as none.
  EXPECT_EQ(read_ok<SpawnReq>(R"({"program":"p","rows":1,"cols":1,"translation_binary":[]})").translation_binary,
            std::vector<std::string>{});
  // The environment is held in byte order of its keys.
  const auto env = read_ok<SpawnReq>(R"({"program":"p","rows":1,"cols":1,"env":{"B":"2","A":"1"}})").env;
  // Must stop the test on failure, since the next line dereferences begin().
  ASSERT_EQ(env.size(), 2u);
  EXPECT_EQ(env.begin()->first, "A");
}

TEST(SessionRequests, SpawnWrittenForm) {
  // `args` and `endpoint` are written even when empty, while the other fields with defaults
  // disappear.
  EXPECT_EQ(written(SpawnReq{"prog", {}, 24, 80, "", std::nullopt, {}, std::nullopt, "", std::nullopt}),
            R"({"program":"prog","args":[],"rows":24,"cols":80,"endpoint":""})");
  // The environment is given as B, A and comes out as A, B, because the map sorts its keys.
  SpawnReq full{"p", {"-x"}, 1, 2, "ep", "/w", {{"B", "2"}, {"A", "1"}}, std::vector<std::string>{"t", "--y"},
                "ad", "/inst"};
  EXPECT_EQ(written(full),
            R"({"program":"p","args":["-x"],"rows":1,"cols":2,"endpoint":"ep","cwd":"/w","env":{"A":"1","B":"2"},)"
            R"("translation_binary":["t","--y"],"adapter":"ad","install_dir":"/inst"})");
  EXPECT_EQ(read_ok<SpawnReq>(written(full)), full);
}

TEST(SessionRequests, SpawnRefusals) {
  // The length in an array error is the position of the first required field not found, not always
  // the number of elements given: `["p"]` has one element, `args` falls back to its default, and
  // `rows` at index 2 is missing, hence 2. A default covers an absent field only, so null for
  // `args` or `adapter` is refused.
  expect_errors<SpawnReq>({
      {R"({"program":"p","cols":80})", "missing field `rows`"},
      {R"(["p"])", "invalid length 2, expected struct SpawnReq with 10 elements"},
      {R"(["p",[],24])", "invalid length 3, expected struct SpawnReq with 10 elements"},
      {R"({"program":"p","rows":1,"cols":1,"args":null})", "invalid type: null, expected a sequence"},
      {R"({"program":"p","rows":1,"cols":1,"adapter":null})", "invalid type: null, expected a string"},
      {R"({"program":"p","rows":1,"cols":1,"env":{"A":1}})", "invalid type: integer `1`, expected a string"},
      {R"({"program":"p","rows":70000,"cols":1})", "invalid value: integer `70000`, expected u16"},
      {"null", "invalid type: null, expected struct SpawnReq"},
  });
}

TEST(SessionRequests, InputDefaultsAndMinter) {
  // The trailing `input_id` and `at` are not listed and so start as none.
  const InputReq base{3, "aGk=", std::nullopt, std::nullopt, true};
  EXPECT_EQ(read_ok<InputReq>(R"({"session_id":3,"data_b64":"aGk="})"), base);
  EXPECT_EQ(read_ok<InputReq>(R"([3,"aGk="])"), base);
  EXPECT_EQ(read_ok<InputReq>(R"({"session_id":3,"data_b64":"aGk=","op_id":null,"minter":null})"), base);
  // Positions follow the declaration order: session_id, data_b64, op_id, minter, ack.
  EXPECT_EQ(read_ok<InputReq>(R"([3,"aGk=",9,"rc",false])"), (InputReq{3, "aGk=", 9, Minter::Rc, false}));
  // A variant without content may also be written as a map with its name as the single key and
  // null as the value.
  EXPECT_EQ(read_ok<InputReq>(R"({"session_id":3,"data_b64":"","minter":{"pump":null}})").minter, Minter::Pump);
  // Written: op_id and minter left out when none, ack always.
  EXPECT_EQ(written(base), R"({"session_id":3,"data_b64":"aGk=","ack":true})");
  EXPECT_EQ(written(InputReq{3, "", 7, Minter::Cli, false}),
            R"({"session_id":3,"data_b64":"","op_id":7,"minter":"cli","ack":false})");
}

TEST(SessionRequests, MinterAndIntentRefusals) {
  // In the map form the value must be null and there must be exactly one key, so both `{}` and two
  // keys are refused. Names match by exact case.
  expect_errors<InputReq>({
      {R"({"session_id":3,"data_b64":"","minter":"CLI"})",
       "unknown variant `CLI`, expected one of `legacy`, `cli`, `pump`, `rc`, `shell`, `wake`"},
      {R"({"session_id":3,"data_b64":"","minter":{"cli":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"session_id":3,"data_b64":"","minter":{"cli":null,"rc":null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"session_id":3,"data_b64":"","minter":{}})", "invalid value: map, expected map with a single key"},
      {R"({"session_id":3,"data_b64":"","minter":3})", "invalid type: integer `3`, expected string or map"},
      {R"([3])", "invalid length 1, expected struct InputReq with 7 elements"},
  });
  // Null is refused for `intent` although the field may be absent: it has a default but is not
  // optional, unlike `minter`, where null reads as none.
  expect_errors<SubscribeReq>({
      {R"({"session_id":3,"from_seq":0,"intent":2})", "invalid type: integer `2`, expected string or map"},
      {R"({"session_id":3,"from_seq":0,"intent":null})", "invalid type: null, expected string or map"},
      {R"({"session_id":3,"from_seq":0,"intent":"owner"})",
       "unknown variant `owner`, expected one of `viewer`, `control`, `take`"},
      {R"([3])", "invalid length 1, expected struct SubscribeReq with 4 elements"},
  });
  EXPECT_EQ(read_ok<SubscribeReq>(R"({"session_id":3,"from_seq":0})"),
            (SubscribeReq{3, 0, AttachIntent::Control, std::nullopt}));
  EXPECT_EQ(read_ok<SubscribeReq>(R"({"session_id":3,"from_seq":0,"intent":"take"})").intent, AttachIntent::Take);
  // `intent` is written whatever its value, while `by` is left out when none.
  EXPECT_EQ(written(SubscribeReq{3, 5, AttachIntent::Viewer, std::nullopt}),
            R"({"session_id":3,"from_seq":5,"intent":"viewer"})");
}

TEST(SessionRequests, SmallRecordsRefusals) {
  // Numbers are checked, never wrapped or rounded: 70000 is above the u16 limit of 65535, -1 is
  // below zero, and 24.0 is refused as floating point although it is whole.
  expect_errors<ResizeReq>({
      {R"({"session_id":1,"rows":70000,"cols":1})", "invalid value: integer `70000`, expected u16"},
      {R"({"session_id":1,"rows":-1,"cols":1})", "invalid value: integer `-1`, expected u16"},
      {R"({"session_id":1,"rows":24.0,"cols":1})", "invalid type: floating point `24.0`, expected u16"},
      {R"([1,2])", "invalid length 2, expected struct ResizeReq with 3 elements"},
  });
  // A number in quotes is not converted. Surplus array elements are an error, whereas unknown keys
  // of an object are skipped.
  expect_errors<KillReq>({
      {R"({"session_id":"5"})", "invalid type: string \"5\", expected u64"},
      {R"([5,6])", "invalid length 2, expected fewer elements in array"},
      {R"([])", "invalid length 0, expected struct KillReq with 1 element"},
      {"null", "invalid type: null, expected struct KillReq"},
  });
  expect_errors<UnsubscribeReq>({{R"([])", "invalid length 0, expected struct UnsubscribeReq with 1 element"}});
  expect_errors<AdapterApplyReq>({{R"({"adapter":"a","staging_dir":"s"})", "missing field `install_dir`"}});
  EXPECT_FALSE(read_ok<EndpointInputReq>(R"({"endpoint":"e","data_b64":""})").native);
  expect_errors<EndpointInputReq>({{R"(["e"])", "invalid length 1, expected struct EndpointInputReq with 3 elements"}});
}

TEST(SessionRequests, BrokerRefusalText) {
  // A null payload is no fault of the envelope, which reads successfully; the refusal comes only
  // when the payload is read as a KillReq.
  const auto env = Envelope::deserialize(R"({"protocol_version":1,"kind":"kill","payload":null})");
  ASSERT_TRUE(env);
  auto kill = read_request<KillReq>(*env);
  ASSERT_FALSE(kill);
  EXPECT_EQ(kill.error(), "bad kill payload: invalid type: null, expected struct KillReq");
  // The refusal puts "bad <kind> payload: " before the reader's own message, so the sender can
  // tell which request failed and why.
  auto spawn = read_request<SpawnReq>(Envelope::make("spawn", read_ok<json::Value>(R"({"program":"p","cols":1})")));
  ASSERT_FALSE(spawn);
  EXPECT_EQ(spawn.error(), "bad spawn payload: missing field `rows`");
}

TEST(SessionReplies, DefaultsAndWrittenForms) {
  // An absent `pid` and a null one read the same, but none is always written as null, so the key
  // is there for every reader.
  EXPECT_EQ(read_ok<Spawned>(R"({"session_id":4})"), (Spawned{4, std::nullopt}));
  EXPECT_EQ(read_ok<Spawned>(R"({"session_id":4,"pid":null})"), (Spawned{4, std::nullopt}));
  EXPECT_EQ(written(Spawned{4, std::nullopt}), R"({"session_id":4,"pid":null})");

  EXPECT_EQ(read_ok<SessionsReply>("{}"), SessionsReply{});
  // The outer array is the positional form of the reply, not the list of sessions. It has no first
  // element, so `sessions` takes its default, the empty list.
  EXPECT_EQ(read_ok<SessionsReply>("[]"), SessionsReply{});
  // Each row picks its own form, so object and array rows can mix in one list.
  const auto rows = read_ok<SessionsReply>(R"({"sessions":[{"session_id":2},[3,"ep"]]})").sessions;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (SessionInfo{2, "", 0, std::nullopt}));
  EXPECT_EQ(rows[1], (SessionInfo{3, "ep", 0, std::nullopt}));
  // `controller_by` is written as null when none, while an empty `run` is left out altogether.
  EXPECT_EQ(written(SessionInfo{2, "e", 5, std::nullopt}),
            R"({"session_id":2,"endpoint":"e","resume_seq":5,"controller_by":null})");

  EXPECT_EQ(read_ok<ExitEvent>(R"({"session_id":1,"code":-1})").code, -1);
  EXPECT_EQ(read_ok<ExitEvent>(R"({"session_id":1})").code, std::nullopt);
  // An empty `inputs` list is left out, but an unknown exit code is still written as null.
  EXPECT_EQ(written(ExitEvent{1, std::nullopt}), R"({"session_id":1,"code":null})");
  EXPECT_FALSE(read_ok<AppliedEvent>(R"({"session_id":1,"op_id":2})").applied_now);
  // `spool_deferred` may be missing from the end of the array and then reads as false.
  EXPECT_EQ(read_ok<EndpointInjected>(R"(["ep",true])"), (EndpointInjected{"ep", true, false}));
  EXPECT_EQ(read_ok<StallEvictsReply>("{}"), (StallEvictsReply{0, 0}));
  EXPECT_EQ(read_ok<BrokerImageReply>("{}").version, "");
  EXPECT_FALSE(read_ok<BrainRestarted>("[]").honored);
  // 65535 is the largest u16; the refusals below try 65536.
  EXPECT_EQ(read_ok<SizeEvent>(R"({"session_id":1,"rows":1,"cols":65535})").cols, 65535);
}

TEST(SessionReplies, Refusals) {
  // 4294967296 is 2 to the 32nd, one more than a u32 can hold.
  expect_errors<Spawned>({
      {R"({"session_id":4,"pid":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {"[]", "invalid length 0, expected struct Spawned with 2 elements"},
  });
  // The inner `[]` is a row without its required session_id, so it is the SessionInfo reader that
  // complains, not that of the reply.
  expect_errors<SessionsReply>({
      {R"({"sessions":[[]]})", "invalid length 0, expected struct SessionInfo with 5 elements"},
      {R"({"sessions":null})", "invalid type: null, expected a sequence"},
  });
  // 2147483648 is 2 to the 31st, one above the largest i32.
  expect_errors<ExitEvent>({{R"({"session_id":1,"code":2147483648})",
                             "invalid value: integer `2147483648`, expected i32"}});
  expect_errors<AppliedEvent>({{R"({"session_id":1})", "missing field `op_id`"},
                               {"[1]", "invalid length 1, expected struct AppliedEvent with 4 elements"}});
  expect_errors<EndpointInjected>({{R"(["ep"])", "invalid length 1, expected struct EndpointInjected with 3 elements"}});
  expect_errors<StallEvictsReply>({{R"({"count":-1})", "invalid value: integer `-1`, expected u64"}});
  expect_errors<BrokerImageReply>({{"null", "invalid type: null, expected struct BrokerImageReply"}});
  expect_errors<SizeEvent>({{R"({"session_id":1,"rows":1,"cols":65536})",
                             "invalid value: integer `65536`, expected u16"}});
  expect_errors<ErrorEvent>({{R"({"message":null})", "invalid type: null, expected a string"},
                             {"[]", "invalid length 0, expected struct ErrorEvent with 1 element"}});
  expect_errors<OutputEvent>({{"[1,2]", "invalid length 2, expected struct OutputEvent with 3 elements"}});
  expect_errors<DisplacedEvent>({{"[1]", "invalid length 1, expected struct DisplacedEvent with 2 elements"}});
  expect_errors<ViewerEvictedEvent>({{"[]", "invalid length 0, expected struct ViewerEvictedEvent with 1 element"}});
}

TEST(SubscribedReply, ReadsTheOutcomeBesideTheSessionId) {
  EXPECT_EQ(read_ok<SubscribedReply>(R"({"session_id":7,"role":"controller"})"),
            (SubscribedReply{7, SubscribeController{}}));
  // Keys may come in any order. `by` means nothing to the controller role and is ignored there,
  // just like the unknown `zz`.
  EXPECT_EQ(read_ok<SubscribedReply>(R"({"by":"x","role":"controller","zz":[1],"session_id":7})"),
            (SubscribedReply{7, SubscribeController{}}));
  EXPECT_EQ(read_ok<SubscribedReply>(R"({"session_id":7,"role":"busy_controlled","by":"alice"})"),
            (SubscribedReply{7, SubscribeBusyControlled{"alice"}}));
  // A role may also be given as an index into controller, viewer, busy_controlled, took_control,
  // counted from 0: 1 is the viewer and 3 is took_control. Reordering that list would change what
  // these numbers mean.
  EXPECT_EQ(read_ok<SubscribedReply>(R"({"session_id":7,"role":1})"), (SubscribedReply{7, SubscribeViewer{}}));
  EXPECT_EQ(read_ok<SubscribedReply>(R"({"session_id":7,"role":3})"), (SubscribedReply{7, SubscribeTookControl{}}));
  EXPECT_EQ(written(SubscribedReply{7, SubscribeViewer{}}), R"({"session_id":7,"role":"viewer"})");
  EXPECT_EQ(written(SubscribedReply{7, SubscribeBusyControlled{"bob"}}),
            R"({"session_id":7,"role":"busy_controlled","by":"bob"})");
}

TEST(SubscribedReply, RefusalsInOrder) {
  // When several things are wrong, session_id is reported first: `{}` names it rather than `role`,
  // and a quoted session_id hides the bad role "nope". Index 4 is a number out of range, but -1 is
  // refused as not being an index at all. The array form is not accepted, because the outcome's
  // keys are merged into the object and have no position.
  expect_errors<SubscribedReply>({
      {R"({"session_id":7,"role":"busy_controlled"})", "missing field `by`"},
      {R"({"session_id":7,"role":"busy_controlled","by":null})", "invalid type: null, expected a string"},
      {R"({"session_id":7,"role":4})", "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {R"({"session_id":7,"role":-1})", "invalid type: integer `-1`, expected variant identifier"},
      {R"({"session_id":7,"role":null})", "invalid type: null, expected variant identifier"},
      {R"({"session_id":7,"role":"Viewer"})",
       "unknown variant `Viewer`, expected one of `controller`, `viewer`, `busy_controlled`, `took_control`"},
      {R"({"session_id":7})", "missing field `role`"},
      {R"({"role":"viewer"})", "missing field `session_id`"},
      {"{}", "missing field `session_id`"},
      {R"([7,"viewer"])", "invalid type: sequence, expected struct SubscribedReply"},
      {"null", "invalid type: null, expected struct SubscribedReply"},
      {R"({"session_id":"7","role":"nope"})", "invalid type: string \"7\", expected u64"},
  });
}

TEST(SessionReplies, OutputEnvelopeEncodesRawBytes) {
  // 0xFF cannot occur in UTF-8, so the chunk could not be put in a JSON string as it is.
  const std::uint8_t bytes[] = {'h', 'i', 0xFF};
  const Envelope e = output_envelope(3, 9, bytes);
  // The three bytes 68 69 FF split into the 6-bit groups 26, 6, 39 and 63, which base64 spells
  // `aGn/`: four characters, no padding, the standard alphabet, and a slash that JSON output
  // leaves unescaped.
  EXPECT_EQ(e.serialize(), R"({"protocol_version":1,"kind":"output","payload":{"session_id":3,"seq":9,"data_b64":"aGn/"}})");
}

}  // namespace
}  // namespace kyt::proto
