/*
 * Pins the text form of the update records in both directions. The write test compares encoded
 * records with exact strings, so key order, escaping and left-out fields all count. The read tests
 * go the other way through `decode`, which yields a record, and `expect_errors`, which compares
 * only the message and not the position. Records are read from an object with a `kind` key or from
 * an array that starts with the kind, and both forms must give equal records.
 */
#include "kyt-wire/update_record.h"

#include <gtest/gtest.h>

#include "kyt-wire/wire_test_support.h"

namespace kyt::wire {
namespace {

using testing::decode;
using testing::expect_errors;

// The strings are compared byte for byte, so reordering the fields of a record or adding one
// breaks this test even when reading still works.
TEST(UpdRecordWrite, GoldenLines) {
  // The version is 2^64 - 1, the largest u64. It must be printed digit for digit; a detour through
  // a double would round it to 18446744073709551616. Only `ndjson_encode` ends the text with a
  // line feed, `to_string` does not.
  EXPECT_EQ(json::ndjson_encode(UpdRecord{UpdQuery{"u", 18446744073709551615u, "stable"}}),
            "{\"kind\":\"query\",\"upd_id\":\"u\",\"current_version\":18446744073709551615,\"channel\":\"stable\"}\n");
  // The signed body travels as a text: its quotes are escaped, never re-serialised.
  EXPECT_EQ(json::to_string(UpdRecord{UpdOffer{"u", "{\"version\": 3,\n\"x\":1}", "ab"}}),
            R"({"kind":"offer","upd_id":"u","metadata_json":"{\"version\": 3,\n\"x\":1}","signature_hex":"ab"})");
  // A record with nothing but an id still writes `kind` first, since the kind is all that tells it
  // from the other id-only records.
  EXPECT_EQ(json::to_string(UpdRecord{UpdUpToDate{"u"}}), R"({"kind":"up_to_date","upd_id":"u"})");
  EXPECT_EQ(json::to_string(UpdRecord{UpdFetch{"u"}}), R"({"kind":"fetch","upd_id":"u"})");
  EXPECT_EQ(json::to_string(UpdRecord{UpdFetchArtifact{"u", "x86_64-unknown-linux-gnu"}}),
            R"({"kind":"fetch_artifact","upd_id":"u","platform":"x86_64-unknown-linux-gnu"})");
  EXPECT_EQ(json::to_string(UpdRecord{UpdStatusQuery{"u"}}), R"({"kind":"status_query","upd_id":"u"})");
  // Empty optionals leave their key out altogether; they are not written as null.
  EXPECT_EQ(json::to_string(UpdRecord{UpdStatus{"u"}}), R"({"kind":"status","upd_id":"u"})");
  // The optionals are positional here: channel, staged version, applied version, last outcome.
  // Only the 7 is set, so only `staged_version` appears.
  EXPECT_EQ(json::to_string(UpdRecord{UpdStatus{"u", {}, 7, {}, {}}}), R"({"kind":"status","upd_id":"u","staged_version":7})");
  EXPECT_EQ(json::to_string(UpdRecord{UpdStatus{"u", "beta", 7, 6, "applied"}}),
            R"({"kind":"status","upd_id":"u","channel":"beta","staged_version":7,"applied_version":6,"last_outcome":"applied"})");
  EXPECT_EQ(json::to_string(UpdRecord{UpdChunk{"u", 65536, "AA=="}}),
            R"({"kind":"chunk","upd_id":"u","offset":65536,"data_b64":"AA=="})");
  EXPECT_EQ(json::to_string(UpdRecord{UpdDone{"u", 65537}}), R"({"kind":"done","upd_id":"u","total":65537})");
  EXPECT_EQ(json::to_string(UpdRecord{UpdErr{"u", "artifact unreadable: gone"}}),
            R"({"kind":"err","upd_id":"u","message":"artifact unreadable: gone"})");
}

TEST(UpdRecordRead, StatusOptionalFields) {
  const UpdRecord bare = UpdStatus{"u"};
  for (const char* line : {R"({"kind":"status","upd_id":"u"})", R"(["status","u"])",
                           R"({"kind":"status","upd_id":"u","channel":null,"staged_version":null})",
                           R"(["status","u",null,null,null,null])", "{\"kind\":\"status\",\"upd_\\u0069d\":\"u\"}"})
    EXPECT_EQ(decode<UpdRecord>(line), bare) << line;
  // The top of the u64 range is still accepted, and so is an empty id.
  EXPECT_EQ(decode<UpdRecord>(R"({"kind":"status","upd_id":"","staged_version":18446744073709551615})"),
            UpdRecord(UpdStatus{"", {}, 18446744073709551615u, {}, {}}));
  // An array may stop early as long as what is left out is optional: "c" and 7 fill channel and
  // staged version, the last two stay empty.
  EXPECT_EQ(decode<UpdRecord>(R"(["status","u","c",7])"), UpdRecord(UpdStatus{"u", "c", 7, {}, {}}));
  // A null counts as a first occurrence, so a second `channel` is a duplicate. Keys match
  // case-sensitively. A number with a fraction or exponent is a floating point even when its value
  // is whole, and 2^64 no longer fits a u64 and is reported as one too. Array lengths leave out
  // the kind: `["status"]` has length 0, and the id plus five more values have length 6.
  expect_errors<UpdRecord>({
      {R"({"kind":"status","upd_id":"u","channel":null,"channel":"c"})", "duplicate field `channel`"},
      {R"({"kind":"status","upd_id":"u","upd_id":"u"})", "duplicate field `upd_id`"},
      {R"({"kind":"status","UPD_ID":"u"})", "missing field `upd_id`"},
      {R"({"kind":"status","upd_id":"u","staged_version":"7"})", R"(invalid type: string "7", expected u64)"},
      {R"({"kind":"status","upd_id":"u","staged_version":7.0})", "invalid type: floating point `7.0`, expected u64"},
      {R"({"kind":"status","upd_id":"u","staged_version":7e0})", "invalid type: floating point `7.0`, expected u64"},
      {R"({"kind":"status","upd_id":"u","staged_version":-7})", "invalid value: integer `-7`, expected u64"},
      {R"({"kind":"status","upd_id":"u","staged_version":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {R"(["status"])", "invalid length 0, expected struct variant UpdRecord::Status with 5 elements"},
      {R"(["status","u",null,null,null,null,1])", "invalid length 6, expected 5 elements in sequence"},
  });
}

TEST(UpdRecordRead, OtherVariants) {
  // Values are not judged here: an empty id, version 0, a body that is not
  // JSON and a signature that is not hex all pass.
  EXPECT_EQ(decode<UpdRecord>(R"({"kind":"offer","upd_id":"","metadata_json":"{not json","signature_hex":"zz"})"),
            UpdRecord(UpdOffer{"", "{not json", "zz"}));
  // `kind` may follow the fields it governs, and keys the variant does not have, such as `offset`
  // here, are skipped.
  EXPECT_EQ(decode<UpdRecord>(R"({"total":2,"kind":"done","offset":5,"upd_id":"u"})"), UpdRecord(UpdDone{"u", 2}));
  // An unknown key is skipped with its whole nested value.
  EXPECT_EQ(decode<UpdRecord>(R"({"upd_id":"u","total":2,"x":[{"a":null}],"kind":"done"})"),
            UpdRecord(UpdDone{"u", 2}));
  // In array form the values follow the kind in the order of the record's fields, without names.
  EXPECT_EQ(decode<UpdRecord>(R"(["done","u",2])"), UpdRecord(UpdDone{"u", 2}));
  EXPECT_EQ(decode<UpdRecord>(R"(["query","u",0,"stable"])"), UpdRecord(UpdQuery{"u", 0, "stable"}));
  EXPECT_EQ(decode<UpdRecord>(R"(["fetch_artifact","u","p"])"), UpdRecord(UpdFetchArtifact{"u", "p"}));
  // With several fields missing, the id is the one reported, as in `{"kind":"done"}`. A repeated
  // key is reported before its value is looked at: the second `upd_id` is the number 5, yet the
  // error is the duplicate and not the type. Unlike status, these variants have no optional tail,
  // so a short array is an error.
  expect_errors<UpdRecord>({
      {R"({"kind":"err","message":"m"})", "missing field `upd_id`"},
      {R"({"kind":"err"})", "missing field `upd_id`"},
      {R"({"kind":"err","upd_id":"u","message":"m","upd_id":5})", "duplicate field `upd_id`"},
      {R"({"kind":"done","upd_id":"u","upd_id":"u","total":1})", "duplicate field `upd_id`"},
      {R"({"kind":"done"})", "missing field `upd_id`"},
      {R"({"kind":"done","upd_id":"u"})", "missing field `total`"},
      {R"({"kind":"done","Upd_id":"u","total":1})", "missing field `upd_id`"},
      {R"({"kind":"done","upd_id":null,"total":1})", "invalid type: null, expected a string"},
      {R"({"kind":"done","upd_id":"u","total":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"kind":"done","upd_id":"u","total":5.0})", "invalid type: floating point `5.0`, expected u64"},
      {R"({"kind":"query","upd_id":"u","current_version":"1.2.3","channel":"c"})",
       R"(invalid type: string "1.2.3", expected u64)"},
      {R"(["done","u"])", "invalid length 1, expected struct variant UpdRecord::Done with 2 elements"},
      {R"(["done","u",1,2])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["err","u"])", "invalid length 1, expected struct variant UpdRecord::Err with 2 elements"},
      {R"(["up_to_date"])", "invalid length 0, expected struct variant UpdRecord::UpToDate with 1 element"},
      {R"(["up_to_date","u","v"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["fetch"])", "invalid length 0, expected struct variant UpdRecord::Fetch with 1 element"},
      {R"(["offer","u","m"])", "invalid length 2, expected struct variant UpdRecord::Offer with 3 elements"},
      {R"(["query","u",1])", "invalid length 2, expected struct variant UpdRecord::Query with 3 elements"},
      {R"(["fetch_artifact","u"])", "invalid length 1, expected struct variant UpdRecord::FetchArtifact with 2 elements"},
      {R"(["status_query"])", "invalid length 0, expected struct variant UpdRecord::StatusQuery with 1 element"},
      {R"(["chunk","u",0])", "invalid length 2, expected struct variant UpdRecord::Chunk with 3 elements"},
      {R"({"kind":"upToDate","upd_id":"u"})",
       "unknown variant `upToDate`, expected one of `query`, `offer`, `up_to_date`, `fetch`, `fetch_artifact`, "
       "`status_query`, `status`, `chunk`, `done`, `err`"},
  });
}

}  // namespace
}  // namespace kyt::wire
