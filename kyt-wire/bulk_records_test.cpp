/*
 * Pins the JSON text of the sync and transfer records in both directions. The write tests compare
 * whole lines, so member order, number format and omitted members are all fixed. The read tests
 * decode the object form and the array form into the same structs, then check that malformed input
 * fails with an exact message. Since those messages are compared word for word, renaming a record
 * or reordering its schema fields shows up here.
 */
#include "kyt-wire/bulk_records.h"

#include <gtest/gtest.h>

#include "kyt-codec/base64.h"
#include "kyt-wire/wire_test_support.h"

namespace kyt::wire {
namespace {

using testing::decode;
using testing::expect_errors;

TEST(SyncRecordWrite, GoldenLines) {
  // ndjson_encode ends the record with a newline, while to_string, used for the other lines, does
  // not. The empty have_commits leaves no member behind, whereas the empty have_tips is still
  // written as {}.
  EXPECT_EQ(json::ndjson_encode(SyncRecord{SyncRequest{"s1", {"main"}, {}}}),
            "{\"kind\":\"request\",\"sync_id\":\"s1\",\"refs\":[\"main\"],\"have_tips\":{}}\n");
  // The tips are given as b, a and come out as a, b, because the map is ordered by key.
  EXPECT_EQ(json::to_string(SyncRecord{SyncRequest{"s", {}, {{"b", "2"}, {"a", "1"}}}}),
            R"({"kind":"request","sync_id":"s","refs":[],"have_tips":{"a":"1","b":"2"}})");
  // Further commits held are named only when there are some (and never in
  // the array form, whose length stays three).
  EXPECT_EQ(json::to_string(SyncRecord{SyncRequest{"s", {"a"}, {{"a", "1"}}, {"0", "9"}}}),
            R"({"kind":"request","sync_id":"s","refs":["a"],"have_tips":{"a":"1"},"have_commits":["0","9"]})");
  EXPECT_EQ(json::to_string(SyncRecord{SyncDeny{"s", {"x", "y"}, "refused: not synced/visible to this origin"}}),
            R"({"kind":"deny","sync_id":"s","refs":["x","y"],"message":"refused: not synced/visible to this origin"})");
  // The offset is 2^64 - 1, the largest 64-bit value, and must appear with all its digits and not
  // as a rounded floating point number. One payload byte encodes to two characters and two "=" of
  // padding.
  EXPECT_EQ(json::to_string(SyncRecord{SyncChunk{"s", 18446744073709551615u, proto::base64_encode(std::string_view("a"))}}),
            R"({"kind":"chunk","sync_id":"s","offset":18446744073709551615,"data_b64":"YQ=="})");
  // The total is 2^32, one more than 32 bits can hold. Unlike the tips, refs are a list and keep
  // the order b, a.
  EXPECT_EQ(json::to_string(SyncRecord{SyncDone{"s", 4294967296u, {"b", "a"}}}),
            R"({"kind":"done","sync_id":"s","total":4294967296,"refs":["b","a"]})");
  EXPECT_EQ(json::to_string(SyncRecord{SyncErr{"s", "bundle failed: x"}}),
            R"({"kind":"err","sync_id":"s","message":"bundle failed: x"})");
}

TEST(SyncRecordRead, FormsDefaultsAndErrors) {
  // The unknown member "x" is skipped together with its nested value.
  EXPECT_EQ(decode<SyncRecord>(R"({"kind":"err","sync_id":"a","message":"m","x":{"y":[1,2]}})"),
            SyncRecord(SyncErr{"a", "m"}));
  // In the array form the kind comes first and the fields follow by position, in the order of the
  // schema.
  EXPECT_EQ(decode<SyncRecord>(R"(["err","s1","m"])"), SyncRecord(SyncErr{"s1", "m"}));
  // A repeated tip keeps its last value; empty lists and maps are fine.
  EXPECT_EQ(decode<SyncRecord>(R"({"kind":"request","sync_id":"s","refs":[],"have_tips":{"a":"1","b":"2","a":"3"}})"),
            SyncRecord(SyncRequest{"s", {}, {{"a", "3"}, {"b", "2"}}}));
  EXPECT_EQ(decode<SyncRecord>(R"({"kind":"request","sync_id":"s","refs":[],"have_tips":{},"have_commits":["c"]})"),
            SyncRecord(SyncRequest{"s", {}, {}, {"c"}}));
  // Zero and an empty list are ordinary values here and do not count as missing.
  EXPECT_EQ(decode<SyncRecord>(R"(["done","s",0,[]])"), SyncRecord(SyncDone{"s", 0, {}}));
  // Array lengths in the messages leave out the kind: ["err"] has length 0, and ["done","s",0] has
  // length 2 of the 3 needed. Surplus elements are refused too, although surplus object members
  // are ignored. For numbers, -5 is an integer out of range and so an invalid value, while 1e3 is
  // read as floating point and so an invalid type, even though it equals 1000.
  expect_errors<SyncRecord>({
      {"[]", "missing field `kind`"},
      {R"(["err"])", "invalid length 0, expected struct variant SyncRecord::Err with 2 elements"},
      {R"(["request","s",[]])", "invalid length 2, expected struct variant SyncRecord::Request with 3 elements"},
      {R"(["deny","s",[]])", "invalid length 2, expected struct variant SyncRecord::Deny with 3 elements"},
      {R"(["chunk","s",0])", "invalid length 2, expected struct variant SyncRecord::Chunk with 3 elements"},
      {R"(["done","s",0])", "invalid length 2, expected struct variant SyncRecord::Done with 3 elements"},
      {R"(["done","s",0,[],1])", "invalid length 4, expected 3 elements in sequence"},
      {R"({"kind":"request","sync_id":"s","refs":["a",1],"have_tips":{}})",
       "invalid type: integer `1`, expected a string"},
      {R"({"kind":"request","sync_id":"s","refs":{},"have_tips":{}})", "invalid type: map, expected a sequence"},
      {R"({"kind":"request","sync_id":"s","refs":[],"have_tips":{"a":1}})",
       "invalid type: integer `1`, expected a string"},
      {R"({"kind":"request","sync_id":"s","refs":[],"have_tips":[]})", "invalid type: sequence, expected a map"},
      {R"({"kind":"request","sync_id":"s","refs":[]})", "missing field `have_tips`"},
      {R"({"kind":"request","sync_id":"s","refs":[],"have_tips":{},"have_commits":"c"})",
       R"(invalid type: string "c", expected a sequence)"},
      {R"({"kind":"chunk","sync_id":"s","offset":-5,"data_b64":""})", "invalid value: integer `-5`, expected u64"},
      {R"({"kind":"done","sync_id":"s","total":1e3,"refs":[]})", "invalid type: floating point `1000.0`, expected u64"},
      {R"({"kind":"done","sync_id":"s","total":"5","refs":[]})", R"(invalid type: string "5", expected u64)"},
      {R"({"kind":"done","sync_id":"s","total":1,"refs":"a"})", R"(invalid type: string "a", expected a sequence)"},
      {R"({"kind":"fetch"})", "unknown variant `fetch`, expected one of `request`, `deny`, `chunk`, `done`, `err`"},
  });
}

TEST(XferRecordWrite, GoldenLines) {
  // The member order follows the schema, so total stands between path and xfer_id.
  EXPECT_EQ(json::ndjson_encode(XferRecord{XferPush{"a/b.txt", 10, "x1", "ep"}}),
            "{\"kind\":\"push\",\"path\":\"a/b.txt\",\"total\":10,\"xfer_id\":\"x1\",\"endpoint\":\"ep\"}\n");
  // An empty endpoint is still written, although the reader would fill in "" without it.
  EXPECT_EQ(json::to_string(XferRecord{XferFetch{"p", "x", ""}}),
            R"({"kind":"fetch","path":"p","xfer_id":"x","endpoint":""})");
  // 5000000000 lies above the 32-bit limit of 4294967295, so an offset cut to 32 bits would show
  // here.
  EXPECT_EQ(json::to_string(XferRecord{XferChunk{"x", 5000000000u, "AAEC"}}),
            R"({"kind":"chunk","xfer_id":"x","offset":5000000000,"data_b64":"AAEC"})");
  EXPECT_EQ(json::to_string(XferRecord{XferDone{"x", 3}}), R"({"kind":"done","xfer_id":"x","total":3})");
  EXPECT_EQ(json::to_string(XferRecord{XferErr{"x", "no room"}}), R"({"kind":"err","xfer_id":"x","message":"no room"})");
}

TEST(XferRecordRead, EndpointDefaultsAndErrors) {
  EXPECT_EQ(decode<XferRecord>(R"({"kind":"push","path":"p","total":10,"xfer_id":"x"})"),
            XferRecord(XferPush{"p", 10, "x", ""}));
  // The endpoint is last in the schema, so the array form can leave it off: three values after the
  // kind are enough for a push, two for a fetch.
  EXPECT_EQ(decode<XferRecord>(R"(["push","p",10,"x"])"), XferRecord(XferPush{"p", 10, "x", ""}));
  EXPECT_EQ(decode<XferRecord>(R"(["fetch","p","x"])"), XferRecord(XferFetch{"p", "x", ""}));
  // Paths stay as received: confining them is the receiver's job.
  EXPECT_EQ(decode<XferRecord>(R"({"kind":"fetch","path":"../..\\etc","xfer_id":"x","endpoint":"e"})"),
            XferRecord(XferFetch{"../..\\etc", "x", "e"}));
  // "!!" is not base64, yet the record decodes, because the reader keeps the payload as plain
  // text. Whoever uses the chunk must be ready for a payload that does not decode.
  EXPECT_EQ(decode<XferRecord>(R"({"kind":"chunk","xfer_id":"x","offset":0,"data_b64":"!!"})"),
            XferRecord(XferChunk{"x", 0, "!!"}));
  // A null endpoint is an error even though an absent one is not. A push that is too short is
  // reported as needing 4 elements, although 3 are accepted, because the message counts the
  // optional endpoint. The total 18446744073709551616 is 2^64, one past the largest 64-bit value;
  // it is read as floating point and therefore fails as a wrong type. The last case shows that the
  // kinds of a SyncRecord are not shared: "request" is unknown here.
  expect_errors<XferRecord>({
      {R"({"kind":"push","path":"p","total":10,"xfer_id":"x","endpoint":null})",
       "invalid type: null, expected a string"},
      {R"({"kind":"fetch","path":"p","xfer_id":"x","endpoint":null})", "invalid type: null, expected a string"},
      {R"({"kind":"push","path":"p","total":"10","xfer_id":"x"})", R"(invalid type: string "10", expected u64)"},
      {R"({"kind":"push","total":1,"xfer_id":"x"})", "missing field `path`"},
      {R"(["push","p",10])", "invalid length 2, expected struct variant XferRecord::Push with 4 elements"},
      {R"(["push","p",10,"x","e",1])", "invalid length 5, expected 4 elements in sequence"},
      {R"(["fetch","p"])", "invalid length 1, expected struct variant XferRecord::Fetch with 3 elements"},
      {R"(["chunk","x",0])", "invalid length 2, expected struct variant XferRecord::Chunk with 3 elements"},
      {R"(["done","x"])", "invalid length 1, expected struct variant XferRecord::Done with 2 elements"},
      {R"(["err","x"])", "invalid length 1, expected struct variant XferRecord::Err with 2 elements"},
      {R"({"kind":"done","xfer_id":"x","total":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {R"({"kind":"request"})", "unknown variant `request`, expected one of `fetch`, `push`, `chunk`, `done`, `err`"},
  });
}

}  // namespace
}  // namespace kyt::wire
