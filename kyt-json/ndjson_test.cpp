/*
 * Builds lines with ndjson_encode, feeds them to an NdjsonReader cut at awkward places, and tells
 * the surviving records apart by their op_id. A reader carries the unfinished line from one call
 * to the next, so the order of the feed calls within a test is part of its input. A dropped line
 * reports nothing; it shows up as a number absent from the expected list. The last test goes below
 * the record layer and looks at the raw lines a LineSplitter returns.
 */
#include "kyt-json/ndjson.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "kyt-json/json_union.h"

namespace kyt::json {
namespace {

struct Message {
  std::string target;
  std::string body;
  std::uint64_t op_id = 0;
};
auto json_schema(For<Message>) {
  return record("Message", req("target", &Message::target), req("body", &Message::body),
                req("op_id", &Message::op_id));
}

struct Output {
  std::uint64_t seq = 0;
  std::string data_b64;
};
// Both fields are 16 bits wide, so 65535 is the largest value; a line with 70000 rows is out of
// range and gets dropped.
struct Size {
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
};
auto json_schema(For<Output>) {
  return record("Stream::Output", req("seq", &Output::seq), req("data_b64", &Output::data_b64));
}
auto json_schema(For<Size>) { return record("Stream::Size", req("rows", &Size::rows), req("cols", &Size::cols)); }
using StreamRecord = std::variant<Output, Size>;
// The tag strings pair with the variant's alternatives by position, so their order must follow the
// order of the types in StreamRecord.
auto json_schema(For<StreamRecord>) { return tagged<StreamRecord>("Stream", "kind", {"output", "size"}); }

std::vector<std::uint64_t> op_ids(const std::vector<Message>& ms) {
  std::vector<std::uint64_t> out;
  for (const Message& m : ms) out.push_back(m.op_id);
  return out;
}

// The result includes its line feed; callers that want an unfinished line or another ending cut
// off the last byte.
std::string line(std::uint64_t op_id, const std::string& body = "b") {
  return ndjson_encode(Message{"t", body, op_id});
}

TEST(Ndjson, EncodeEndsInOneLineFeed) {
  // The line feed inside the body must come out as the two characters \n, or it would split the
  // record into two lines.
  const std::string l = ndjson_encode(Message{"t", "two\nlines\r\n", 9});
  EXPECT_EQ(l, "{\"target\":\"t\",\"body\":\"two\\nlines\\r\\n\",\"op_id\":9}\n");
  EXPECT_EQ(std::count(l.begin(), l.end(), '\n'), 1);
  EXPECT_EQ(ndjson_encode(StreamRecord(Size{24, 80})), "{\"kind\":\"size\",\"rows\":24,\"cols\":80}\n");
}

TEST(Ndjson, LinesAcrossChunks) {
  NdjsonReader<Message> r;
  const std::string third = line(3);
  EXPECT_EQ(op_ids(r.feed(line(1) + line(2) + third.substr(0, 5))), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(r.pending(), 5u);
  // An empty chunk completes nothing and must not disturb the five bytes already held.
  EXPECT_TRUE(r.feed("").empty());
  EXPECT_EQ(op_ids(r.feed(third.substr(5))), (std::vector<std::uint64_t>{3}));
  EXPECT_EQ(r.pending(), 0u);
}

TEST(Ndjson, ByteByByteIncludingMultiByteCharacters) {
  const std::string stream = line(1, "é☃ \"q\"") + line(2, "x") + line(3, "\xF0\x9F\x98\x80");
  NdjsonReader<Message> r;
  std::vector<Message> got;
  // One-byte chunks split characters too: the three bytes of the snowman arrive in three calls, so
  // the text can be decoded only once the whole line has been joined.
  for (char c : stream)
    for (Message& m : r.feed(std::string_view(&c, 1))) got.push_back(std::move(m));
  ASSERT_EQ(op_ids(got), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(got[0].body, "é☃ \"q\"");
  EXPECT_EQ(got[2].body, "\xF0\x9F\x98\x80");
}

TEST(Ndjson, BadLinesAreDroppedAndTheRestRead) {
  NdjsonReader<Message> r;
  // 128 levels, one more than the 127 that are accepted.
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  std::string stream = line(1);
  stream += "\n";                                              // empty line
  stream += "   \n";                                           // only spaces
  stream += "\r\n";                                            // only a carriage return
  stream += line(2).substr(0, line(2).size() - 1) + "\r\n";    // CRLF ending is accepted
  stream += line(3).substr(0, line(3).size() - 1) + " {}\n";  // a second value after the record
  stream += "[1,2,3]\n";                                       // JSON of the wrong shape
  stream += "{\"target\":\"t\",\"body\":\"b\"}\n";             // a missing field
  stream += "{\"target\":\"t\",\"body\":\"b\",\"op_id\":-1}\n";  // out of range
  stream += deep + "\n";                                       // nested too deep
  stream += "{\"target\":\"t\",\n";                            // broken JSON
  stream += "\xEF\xBB\xBF" + line(9);                          // byte-order mark
  stream += line(4);
  // Record 5 is whole but its line is not ended, so it stays pending and is missing from the
  // result.
  stream += line(5).substr(0, line(5).size() - 1);             // no final line feed
  EXPECT_EQ(op_ids(r.feed(stream)), (std::vector<std::uint64_t>{1, 2, 4}));

  NdjsonReader<StreamRecord> tagged;
  auto records = tagged.feed(
      "{\"kind\":\"size\",\"rows\":24,\"cols\":80}\n{\"kind\":\"sizes\"}\n[\"size\",1,2]\n{\"kind\":\"size\",\"rows\":"
      "70000,\"cols\":1}\n{\"cols\":80,\"rows\":25,\"kind\":\"size\"}\n");
  // Five lines give three records: the unknown kind and the 70000 rows are dropped. The array form
  // reads by position after the tag, so records[1] has rows 1 and cols 2, and the last line shows
  // that the tag need not come first.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(std::get<Size>(records[0]).rows, 24);
  EXPECT_EQ(std::get<Size>(records[1]).cols, 2);
  EXPECT_EQ(std::get<Size>(records[2]).rows, 25);
}

TEST(Ndjson, OverlongLinesAreDroppedWhole) {
  const std::string fits = line(1, std::string(40, 'a'));  // the cap counts the line without its line feed
  // The line is 74 bytes without its line feed, so this one sits exactly on the cap and must still
  // be read.
  const std::size_t cap = fits.size() - 1;
  NdjsonReader<Message> r(cap);
  const std::string too_long = line(2, std::string(200, 'b'));
  std::vector<std::uint64_t> got;
  auto take = [&](std::string_view chunk) {
    for (const Message& m : r.feed(chunk)) got.push_back(m.op_id);
    // This also holds in the middle of an overlong line: record 2 is 234 bytes long, yet with
    // 7-byte chunks at most 74 + 7 = 81 may be held.
    EXPECT_LE(r.pending(), cap + chunk.size());
  };
  take(fits);
  for (std::size_t i = 0; i < too_long.size(); i += 7) take(std::string_view(too_long).substr(i, 7));
  take(line(3));
  // Here the overlong line and its successor share one chunk, so discarding has to stop at the
  // line feed inside it.
  take(line(4, std::string(cap + 5, 'c')) + line(5));
  EXPECT_EQ(got, (std::vector<std::uint64_t>{1, 3, 5}));
}

TEST(Ndjson, LineSplitterKeepsRawLines) {
  LineSplitter s;
  EXPECT_TRUE(s.feed("ab").empty());
  auto lines = s.feed("c\r\n\nd\n");
  ASSERT_EQ(lines.size(), 3u);
  // The line is joined across both calls and keeps its carriage return; it is the JSON reading
  // that later accepts it as white space.
  EXPECT_EQ(lines[0], "abc\r");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "d");
}

}  // namespace
}  // namespace kyt::json
