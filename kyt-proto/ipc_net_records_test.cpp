/*
 * Pins the JSON forms of the net and pairing records in both directions. Literal texts are decoded
 * and compared with records, records are encoded and compared with exact text, and bad inputs are
 * matched with the exact error message. Key order, omitted keys and error wording are therefore
 * all part of what these tests hold fixed. Each record family has one test for accepted input and
 * defaults, and the refusals show which fields may be absent but not null.
 */
#include "kyt-proto/ipc_net_records.h"

#include <gtest/gtest.h>

#include "kyt-proto/ipc_pairing_records.h"
#include "kyt-proto/ipc_test_support.h"

namespace kyt::proto {
namespace {

using namespace ipc_test;

// The address is required but may hold any JSON, so an explicit null counts as present while a
// missing key fails.
TEST(NetRecords, DialRequestKeepsTheAddressUninterpreted) {
  EXPECT_EQ(read_ok<NetDialReq>(R"({"addr":null})"), (NetDialReq{json::Value(), std::nullopt, std::nullopt}));
  // A nested value must come back with the same keys, order and compact spelling.
  const auto dial = read_ok<NetDialReq>(R"({"addr":{"id":5,"x":[1,{}]},"op_id":7,"minter":"pump"})");
  EXPECT_EQ(json::to_string(dial.addr), R"({"id":5,"x":[1,{}]})");
  EXPECT_EQ(dial.minter, Minter::Pump);
  // An array may stop early when the fields left over have defaults: one element fills addr, and
  // op_id and minter stay empty.
  EXPECT_EQ(read_ok<NetDialReq>(R"([{"id":"x"}])").op_id, std::nullopt);
  // Minter names are case-sensitive, so "Pump" fails where "pump" was read above.
  expect_errors<NetDialReq>({
      {"{}", "missing field `addr`"},
      {"[]", "invalid length 0, expected struct NetDialReq with 3 elements"},
      {R"({"addr":null,"minter":"Pump"})",
       "unknown variant `Pump`, expected one of `legacy`, `cli`, `pump`, `rc`, `shell`, `wake`"},
  });
  // Empty optionals disappear from the output instead of being written as null.
  EXPECT_EQ(written(NetDialReq{json::Value("a"), std::nullopt, std::nullopt}), R"({"addr":"a"})");
  EXPECT_EQ(written(NetDialReq{json::Value("a"), 7, Minter::Cli}), R"({"addr":"a","op_id":7,"minter":"cli"})");
}

TEST(NetRecords, RepliesDefaultsAndWrittenForms) {
  EXPECT_EQ(read_ok<NetDialed>(R"({"conn_id":1,"remote_id_hex":"ab"})"),
            (NetDialed{1, "ab", std::nullopt, false, json::Value()}));
  // The empty optional is left out, but remote_addr holds a plain null value and is written as
  // null.
  EXPECT_EQ(written(NetDialed{1, "ab", std::nullopt, true, json::Value()}),
            R"({"conn_id":1,"remote_id_hex":"ab","applied_now":true,"remote_addr":null})");
  // For an optional field, null reads the same as absence; NetSent below requires its op_id and
  // refuses null.
  EXPECT_EQ(read_ok<NetStreamOpened>(R"({"stream_id":1,"conn_id":2,"op_id":null})").op_id, std::nullopt);
  EXPECT_EQ(read_ok<NetSent>(R"({"stream_id":4,"op_id":9})"), (NetSent{4, 9, false}));
  // Two positions are enough here; the three trailing fields take their defaults.
  EXPECT_EQ(read_ok<NetStreamSendReq>(R"([3,"aGk="])"), (NetStreamSendReq{3, "aGk=", std::nullopt, std::nullopt, false}));
  // With no required field, an empty object, an object with only an unknown key and an empty array
  // all read as the default reply.
  EXPECT_EQ(read_ok<NetStreamsReply>("{}"), NetStreamsReply{});
  EXPECT_EQ(read_ok<NetStreamsReply>(R"({"other":1})"), NetStreamsReply{});
  EXPECT_EQ(read_ok<NetStreamsReply>("[]"), NetStreamsReply{});
  EXPECT_EQ(read_ok<NetStatusReply>(R"({"enabled":false})"), (NetStatusReply{false, std::nullopt, json::Value(), 0}));
  EXPECT_EQ(written(NetStatusReply{false, std::nullopt, json::Value(), 0}),
            R"({"enabled":false,"addr":null,"conn_count":0})");
  // The kind is open text, so an unfamiliar word is kept as it came. Four elements suffice because
  // the last two fields have defaults.
  EXPECT_EQ(read_ok<NetPresenceEvent>(R"([1,"weird",0,"ab"])").kind, "weird");
  // A null remote_addr is dropped here, unlike in NetDialed and NetStatusReply, where it is
  // written as null.
  EXPECT_EQ(written(NetPresenceEvent{3, "disconnected", 2, "ab", std::nullopt, json::Value()}),
            R"({"seq":3,"kind":"disconnected","conn_id":2,"remote_id_hex":"ab"})");
  EXPECT_EQ(written(NetPresenceEvent{3, "dial-failed", 0, "ab", "timeout", json::Value("x")}),
            R"({"seq":3,"kind":"dial-failed","conn_id":0,"remote_id_hex":"ab","reason":"timeout","remote_addr":"x"})");
  // Base64 turns three bytes into four characters, so four bytes leave one over, which becomes two
  // characters and "==": eight in all.
  const std::uint8_t bytes[] = {1, 2, 3, 4};
  EXPECT_EQ(json::to_string(net_stream_data_envelope(5, 6, bytes).payload),
            R"({"stream_id":5,"seq":6,"data_b64":"AQIDBA=="})");
}

TEST(NetRecords, Refusals) {
  expect_errors<NetDialed>({{R"({"conn_id":1})", "missing field `remote_id_hex`"},
                            {"[1]", "invalid length 1, expected struct NetDialed with 5 elements"}});
  // Both null and absence are refused, each with its own message, because op_id is a plain number
  // in this record.
  expect_errors<NetSent>({{R"({"stream_id":4,"op_id":null})", "invalid type: null, expected u64"},
                          {R"({"stream_id":4})", "missing field `op_id`"}});
  // A default covers only a missing key: finish may be absent, but null is not a boolean.
  expect_errors<NetStreamSendReq>({{"[3]", "invalid length 1, expected struct NetStreamSendReq with 5 elements"},
                                   {R"({"stream_id":3,"data_b64":"","finish":null})",
                                    "invalid type: null, expected a boolean"}});
  // Entries inside the list are checked too, and the message names the missing field without
  // saying which entry lacked it.
  expect_errors<NetStreamsReply>({{R"({"streams":null})", "invalid type: null, expected a sequence"},
                                  {R"({"streams":[{"stream_id":1,"conn_id":2,"remote_id_hex":"a"}]})",
                                   "missing field `next_seq`"}});
  expect_errors<NetStatusReply>({{R"({"enabled":false,"conn_count":null})", "invalid type: null, expected u64"}});
  // The two number errors differ: -1 is an integer outside the range, so its value is wrong, while
  // 1.0 is a floating point number and has the wrong type even though it is whole.
  expect_errors<NetStreamSubscribeReq>({{R"({"stream_id":-1,"from_seq":0})", "invalid value: integer `-1`, expected u64"},
                                        {R"({"stream_id":1,"from_seq":1.0})",
                                         "invalid type: floating point `1.0`, expected u64"},
                                        {"[1]", "invalid length 1, expected struct NetStreamSubscribeReq with 2 elements"}});
  // The wording is singular for a record with one field.
  expect_errors<NetPresenceSubscribeReq>({{"[]", "invalid length 0, expected struct NetPresenceSubscribeReq with 1 element"}});
  expect_errors<NetStreamOpenReq>({{"[]", "invalid length 0, expected struct NetStreamOpenReq with 3 elements"}});
  expect_errors<NetStreamOpened>({{"[1]", "invalid length 1, expected struct NetStreamOpened with 4 elements"}});
  expect_errors<NetStreamData>({{"[1,2]", "invalid length 2, expected struct NetStreamData with 3 elements"}});
  expect_errors<NetStreamEof>({{"[1]", "invalid length 1, expected struct NetStreamEof with 3 elements"}});
  expect_errors<NetStreamInfo>({{"[1,2,\"a\"]", "invalid length 3, expected struct NetStreamInfo with 6 elements"}});
  // The count in the message covers all fields, defaulted ones included: it says 6, although four
  // elements were accepted above.
  expect_errors<NetPresenceEvent>({{"[1,\"k\",0]", "invalid length 3, expected struct NetPresenceEvent with 6 elements"}});
  expect_errors<NetStatusReply>({{"[]", "invalid length 0, expected struct NetStatusReply with 4 elements"}});
}

TEST(PairingRecords, DefaultsAndWrittenForms) {
  EXPECT_EQ(read_ok<PairMeetReq>(R"({"subnet":"home"})"), (PairMeetReq{"home", false}));
  EXPECT_EQ(read_ok<PairMeetReq>(R"(["home",true])"), (PairMeetReq{"home", true}));
  EXPECT_EQ(read_ok<PairJoinReq>(R"({"subnet":"s","code":"123456","responder_addr":null})"),
            (PairJoinReq{"s", "123456", std::nullopt}));
  // Any JSON other than null is kept as the address, even a bare number.
  EXPECT_EQ(read_ok<PairJoinReq>(R"({"subnet":"s","code":"1","responder_addr":5})").responder_addr, json::Value(5));
  EXPECT_EQ(written(PairJoinReq{"s", "1", std::nullopt}), R"({"subnet":"s","code":"1"})");
  EXPECT_EQ(read_ok<PairCodeSubmit>(R"([7,"123456"])"), (PairCodeSubmit{7, "123456"}));
  // Unknown keys are ignored, so a sender may add fields without breaking this reader.
  EXPECT_EQ(read_ok<MetMember>(R"({"session_id":1,"member_hex":"ab","extra":true})"), (MetMember{1, "ab"}));
  EXPECT_EQ(read_ok<PairJoinReply>(R"({"ok":true})"), (PairJoinReply{true, std::nullopt, std::nullopt, ""}));
  // The class is plain text and not a closed list, so a new word still reads.
  EXPECT_EQ(read_ok<PairJoinReply>(R"({"ok":false,"class":"new-class","retry_after_secs":3,"detail":"d"})"),
            (PairJoinReply{false, "new-class", 3, "d"}));
  EXPECT_EQ(written(PairJoinReply{false, "rate-limited", 30, "rate-limited \u2014 retry in 30s"}),
            "{\"ok\":false,\"class\":\"rate-limited\",\"retry_after_secs\":30,"
            "\"detail\":\"rate-limited \u2014 retry in 30s\"}");
  EXPECT_EQ(written(PairJoinReply{true, std::nullopt, std::nullopt, "joined subnet 'home'"}),
            R"({"ok":true,"detail":"joined subnet 'home'"})");
}

TEST(PairingRecords, Refusals) {
  expect_errors<PairMeetReq>({{R"({"subnet":"s","verbose":null})", "invalid type: null, expected a boolean"},
                              {R"({"verbose":true})", "missing field `subnet`"},
                              {"[]", "invalid length 0, expected struct PairMeetReq with 2 elements"}});
  // Digits inside a string are not converted to a number, so "7" is refused as a session id.
  expect_errors<PairCodeSubmit>({{R"(["7","1"])", "invalid type: string \"7\", expected u64"},
                                 {R"({"session_id":-1,"code":"1"})", "invalid value: integer `-1`, expected u64"},
                                 {"[7]", "invalid length 1, expected struct PairCodeSubmit with 2 elements"}});
  // The reverse holds as well: a code sent as a number is refused. In the array form code has no
  // default, so one element is too few.
  expect_errors<PairJoinReq>({{R"({"subnet":"s","code":123456})", "invalid type: integer `123456`, expected a string"},
                              {R"(["s"])", "invalid length 1, expected struct PairJoinReq with 3 elements"}});
  // An absent detail reads as empty, but null is refused; ok has no default on reading, although
  // the struct initialises it.
  expect_errors<PairJoinReply>({{R"({"ok":false,"detail":null})", "invalid type: null, expected a string"},
                                {R"({"detail":"x"})", "missing field `ok`"},
                                {"[]", "invalid length 0, expected struct PairJoinReply with 4 elements"}});
  expect_errors<MetMember>({{"[1]", "invalid length 1, expected struct MetMember with 2 elements"}});
}

}  // namespace
}  // namespace kyt::proto
