/*
 * Pins the JSON form of the notification feed and the registry feed, for writing, reading and
 * failing. The notification tests start from one sample row, held both as text and as a struct,
 * and derive their variants by editing the text. The registry tests turn on which of two shapes a
 * line matches, since no tag tells them apart. Error texts are compared exactly.
 */
#include "kyt-wire/feed_records.h"

#include <gtest/gtest.h>

#include <string>

#include "kyt-wire/wire_test_support.h"

namespace kyt::wire {
namespace {

using store::NotifRow;
using testing::decode;
using testing::expect_errors;

// This is the exact text the writer gives for row(), so the two must be changed together. It has
// no spaces, and no value outside the "seen" list contains a comma or brace; row_with relies on
// both.
constexpr const char* kRow =
    R"({"notif_id":"n:1","subnet":"s","kind":"k","from_id":"f","body":"b","created_ms":5,"dismissed":false,)"
    R"("seen":["a","b"],"last_surfaced_ms":6})";

NotifRow row() { return NotifRow{"n:1", "s", "k", "f", "b", 5, false, {"a", "b"}, 6}; }

// The row object with one member's text replaced, e.g. with("seen", "null").
std::string row_with(const std::string& key, const std::string& value) {
  std::string r = kRow;
  // The key's two quotes and the colon add 3 to its length, so for "seen" the value starts 7
  // characters after the match. The key must be one that kRow contains.
  const std::size_t at = r.find("\"" + key + "\":") + key.size() + 3;
  // A list has commas of its own, so the search for the end starts at its "]"; other values end at
  // the next "," or "}".
  const std::size_t end = r.find_first_of(",}", r[at] == '[' ? r.find(']', at) : at);
  return r.replace(at, end - at, value);
}

TEST(NotifRecordWrite, RowNestedAsObject) {
  NotifRow r = row();
  // Given as b, a but expected as a, b: the names in seen are written in sorted order, whatever
  // order they were added in.
  r.seen = {"b", "a"};
  EXPECT_EQ(json::ndjson_encode(NotifRecord{NotifRowRecord{r}}), std::string(R"({"kind":"row","row":)") + kRow + "}\n");
  r.seen.clear();
  // 2^64 - 1 is the largest value the field holds; it must be written digit for digit.
  r.created_ms = 18446744073709551615u;
  r.dismissed = true;
  EXPECT_EQ(json::to_string(r),
            R"({"notif_id":"n:1","subnet":"s","kind":"k","from_id":"f","body":"b","created_ms":18446744073709551615,)"
            R"("dismissed":true,"seen":[],"last_surfaced_ms":6})");
}

TEST(NotifRecordRead, Forms) {
  const NotifRecord rec = NotifRowRecord{row()};
  // These lines must all give the same record: the kind before or after the row, the array form
  // outside and inside, and a seen list with a repeated and unsorted name, which collapses to a,
  // b. The last line puts an unknown member "zz" in through row_with, by replacing the notif_id
  // value with that value plus a further member.
  for (const std::string& line :
       {std::string(R"({"kind":"row","row":)") + kRow + "}", std::string(R"({"row":)") + kRow + R"(,"kind":"row"})",
        std::string(R"(["row",)") + kRow + "]", std::string(R"({"kind":"row","row":)") + row_with("seen", R"(["b","a","b"])") + "}",
        std::string(R"({"kind":"row","row":["n:1","s","k","f","b",5,false,["b","a"],6]})"),
        std::string(R"({"kind":"row","row":)") + row_with("notif_id", R"("n:1","zz":[1])") + "}"})
    EXPECT_EQ(decode<NotifRecord>(line), rec) << line;
  EXPECT_EQ(decode<NotifRecord>(std::string(R"({"kind":"row","row":)") + row_with("created_ms", "0") + "}"),
            NotifRecord(NotifRowRecord{NotifRow{"n:1", "s", "k", "f", "b", 0, false, {"a", "b"}, 6}}));
}

TEST(NotifRecordRead, Errors) {
  auto in = [](const std::string& row_text) { return std::string(R"({"kind":"row","row":)") + row_text + "}"; };
  // The second case inserts another "row" just after the opening brace, because a repeated known
  // member is an error and the last one does not win. Erasing 17 characters removes exactly
  // ,"seen":["a","b"] from the text. When several members are missing, the first in field order is
  // named, so a row with only notif_id complains about subnet.
  expect_errors<NotifRecord>({
      {R"({"kind":"row"})", "missing field `row`"},
      {in(kRow).insert(1, std::string(R"("row":)") + kRow + ","), "duplicate field `row`"},
      {std::string(R"({"kind":"rows","row":)") + kRow + "}", "unknown variant `rows`, expected `row`"},
      {R"(["row"])", "invalid length 0, expected struct variant NotifRecord::Row with 1 element"},
      {std::string(R"(["row",)") + kRow + ",1]", "invalid length 2, expected 1 element in sequence"},
      {in(row_with("seen", "null")), "invalid type: null, expected a sequence"},
      {in(row_with("seen", R"("a")")), R"(invalid type: string "a", expected a sequence)"},
      {in(row_with("seen", "[1]")), "invalid type: integer `1`, expected a string"},
      {in(row_with("dismissed", "1")), "invalid type: integer `1`, expected a boolean"},
      {in(row_with("dismissed", R"("true")")), R"(invalid type: string "true", expected a boolean)"},
      {in(row_with("created_ms", "-1")), "invalid value: integer `-1`, expected u64"},
      {in(row_with("created_ms", "1.5")), "invalid type: floating point `1.5`, expected u64"},
      {in(row_with("body", "null")), "invalid type: null, expected a string"},
      {in(row_with("notif_id", R"("a","notif_id":"b")")), "duplicate field `notif_id`"},
      {in(std::string(kRow).replace(std::string(kRow).find(R"(,"seen")"), 17, "")), "missing field `seen`"},
      {in(R"({"notif_id":"n"})"), "missing field `subnet`"},
      {in(R"(["n:1","s","k","f","b",5,false,[]])"), "invalid length 8, expected struct NotifRow with 9 elements"},
      {in(R"(["n:1","s","k","f","b",5,false,[],6,7])"), "invalid length 10, expected 9 elements in sequence"},
      {in("5"), "invalid type: integer `5`, expected struct NotifRow"},
  });
}

// Has no "bound" member, yet it must decode to the same value as instance(); the written form
// below does include "bound":true.
constexpr const char* kInstance = R"({"node":"n1","status":"Active","epoch":3})";

proto::Instance instance() {
  // Only node and epoch are set; the status Active and the bound flag seen in the written line
  // come from the defaults of proto::Instance.
  proto::Instance i;
  i.node = "n1";
  i.epoch = 3;
  return i;
}

TEST(RegistryFeedWrite, UntaggedForms) {
  EXPECT_EQ(json::ndjson_encode(RegistryFeedRecord{RegistryUpdate{"s", "e", instance()}}),
            R"({"subnet":"s","endpoint_id":"e","instance":{"node":"n1","status":"Active","epoch":3,"bound":true}})"
            "\n");
  // The epoch is 2^32, which would turn into 0 if it were cut to 32 bits.
  EXPECT_EQ(json::ndjson_encode(RegistryFeedRecord{NodeLabelUpdate{"s", "n", "box", 4294967296u}}),
            "{\"subnet\":\"s\",\"node\":\"n\",\"label\":\"box\",\"epoch\":4294967296}\n");
}

TEST(RegistryFeedRead, ShapesTriedInOrder) {
  const RegistryFeedRecord update = RegistryUpdate{"s", "e", instance()};
  const RegistryFeedRecord label = NodeLabelUpdate{"s", "n", "l", 3};
  // A std::string is needed because two character literals cannot be joined with "+".
  const std::string inst = kInstance;
  const struct {
    std::string line;
    RegistryFeedRecord want;
  } ok[] = {
      {R"({"subnet":"s","endpoint_id":"e","instance":)" + inst + "}", update},
      {R"({"endpoint_id":"e","instance":)" + inst + R"(,"x":1,"subnet":"s"})", update},
      // Both shapes' members: the registry update wins.
      {R"({"subnet":"s","endpoint_id":"e","instance":)" + inst + R"(,"node":"n","label":"l","epoch":3})", update},
      // An instance that does not decode leaves the node label.
      {R"({"subnet":"s","endpoint_id":"e","instance":{"node":"n1"},"node":"n","label":"l","epoch":3})", label},
      {R"({"subnet":"s","node":"n","label":"l","epoch":3})", label},
      {R"(["s","e",)" + inst + "]", update},
      {R"(["s","n","l",3])", label},
      {R"({"subnet":"s","endpoint_id":"e","instance":{"node":"n1","status":{"Dormant":null},"epoch":3}})",
       RegistryUpdate{"s", "e", [] {
                        auto i = instance();
                        // A status without data may also be spelled as an object with a null
                        // value, {"Dormant":null}; the error cases below show that 0 in place of
                        // null, or a second key, is refused.
                        i.status = proto::InstanceStatus::Dormant;
                        return i;
                      }()}},
  };
  for (const auto& c : ok) EXPECT_EQ(decode<RegistryFeedRecord>(c.line), c.want) << c.line;

  // The reason each shape was refused is not reported, so a bad epoch, a missing member and a
  // repeated one all give this same text.
  const std::string no_match = "data did not match any variant of untagged enum RegistryFeedRecord";
  // ["s","n","l"] has the length of a registry update, but "l" is no instance, and it is one short
  // for a node label. An epoch of 3.0 fails because it is not written as an integer. The last line
  // lacks its closing brace, so it is not complete JSON and gets the parser's message instead of
  // the shared one.
  expect_errors<RegistryFeedRecord>({
      {R"({"subnet":"s","node":"n","label":"l","epoch":-1})", no_match},
      {R"({"subnet":"s","node":"n","label":"l","epoch":3.0})", no_match},
      {R"({"subnet":"s","node":"n","label":"l","epoch":"3"})", no_match},
      {R"({"subnet":"s","endpoint_id":"e"})", no_match},
      {"{}", no_match},
      {"null", no_match},
      {R"(["s","n","l"])", no_match},
      {R"({"subnet":"s","subnet":"s","node":"n","label":"l","epoch":3})", no_match},
      // A row a peer sends may not name its epoch twice.
      {R"({"subnet":"s","endpoint_id":"e","instance":{"node":"n1","status":"Active","epoch":1,"epoch":9}})",
       no_match},
      {R"({"subnet":"s","endpoint_id":"e","instance":{"node":"n1","status":"active","epoch":3}})", no_match},
      {R"({"subnet":"s","endpoint_id":"e","instance":{"node":"n1","status":{"Dormant":0},"epoch":3}})", no_match},
      {R"({"subnet":"s","endpoint_id":"e","instance":{"node":"n1","status":{"Dormant":null,"Active":null},"epoch":3}})",
       no_match},
      {R"({"subnet":"s","node":"n","label":"l","epoch":3)", "EOF while parsing an object"},
  });
}

}  // namespace
}  // namespace kyt::wire
