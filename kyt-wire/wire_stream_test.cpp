// Every record through one line, and streams of good and bad lines cut at
// every byte offset.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kyt-json/ndjson.h"
#include "kyt-wire/bulk_records.h"
#include "kyt-wire/feed_records.h"
#include "kyt-wire/link_records.h"
#include "kyt-wire/message_records.h"
#include "kyt-wire/update_record.h"

namespace kyt::wire {
namespace {

// Holds multi-byte UTF-8, quotes, a backslash, a control byte and a raw line feed. Unescaped, that
// line feed would split a record into two lines.
const std::string kOdd = "é✓ \"q\" \\ \n\r\t\x01 /";

// Encodes each record, checks that it fills exactly one line, and decodes it again. The ASSERT
// checks leave only this helper, so the calling test goes on with its next list.
template <class T>
void expect_round_trips(const std::vector<T>& records) {
  for (const T& r : records) {
    const std::string line = json::ndjson_encode(r);
    // Must come before the next check, which computes `size() - 1` and would wrap around on an
    // empty line.
    ASSERT_FALSE(line.empty());
    // The first line feed being the last byte proves two things at once: the line is terminated,
    // and none is left raw inside it.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    // The terminator belongs to the stream and not to the JSON value, so it is cut off before
    // decoding.
    auto back = json::from_str<T>(std::string_view(line).substr(0, line.size() - 1));
    ASSERT_TRUE(back) << line << back.error().to_string();
    EXPECT_EQ(*back, r) << line;
  }
}

// Feeds `stream` to one reader in pieces and collects the records. `cuts` are absolute offsets
// that must ascend and stay within the stream: a cut of 3 in 10 bytes gives the pieces 0 to 3 and
// 3 to 10.
template <class T>
std::vector<T> feed_all(const std::string& stream, const std::vector<std::size_t>& cuts) {
  json::NdjsonReader<T> reader;
  std::vector<T> got;
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    for (T& r : reader.feed(std::string_view(stream).substr(from, cut - from))) got.push_back(std::move(r));
    from = cut;
  }
  // The rest after the last cut. With a cut at the very end this is an empty piece, which must do
  // no harm.
  for (T& r : reader.feed(std::string_view(stream).substr(from))) got.push_back(std::move(r));
  return got;
}

// `good` as lines with bad lines between them, fed in two pieces cut at
// every offset and in one-byte pieces; the last line has no line feed and
// is never returned.
template <class T>
void expect_cut_anywhere(const std::vector<T>& good, const std::vector<std::string>& bad) {
  std::string stream;
  for (std::size_t i = 0; i < good.size(); ++i) {
    // The bad lines are cycled: 12 good records use each of six bad lines twice, while 2 good
    // records use only the first two.
    stream += bad[i % bad.size()] + "\n";
    stream += json::ndjson_encode(good[i]);
  }
  // Blank lines, one with a carriage return and one with spaces, must yield no record. The last
  // bad line is added here so that even a short list meets it.
  stream += "\n\r\n   \n" + bad.back() + "\n";
  // This is a valid record on purpose: a reader that returned it would give one record more than
  // `good`.
  stream += json::to_string(good.front());  // unterminated: dropped with the stream
  // Both ends are included, so one of the two pieces is empty at the first and the last cut.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut)
    ASSERT_EQ(feed_all<T>(stream, {cut}), good) << "cut at " << cut;
  std::vector<std::size_t> bytes;
  // Stops one short of the end because `feed_all` feeds the last byte itself.
  for (std::size_t i = 1; i < stream.size(); ++i) bytes.push_back(i);
  EXPECT_EQ(feed_all<T>(stream, bytes), good);
}

// Shared by all record types, so a line added here must be bad for each of them. The last entry
// nests 130 arrays deep and must stay last to reach every stream through `bad.back()`.
const std::vector<std::string> kBad = {
    "{\"kind\":\"nope\"}", "[1,2,3]", "{", "\"x\"", "{\"kind\":\"done\"} {}", std::string(130, '[')};

TEST(WireStream, MessageAndRest) {
  // The all-empty message checks that empty strings survive as values and are not taken for
  // missing fields.
  const std::vector<WanMessage> msgs = {{"t", "f", kOdd, "o1"}, {"", "", "", ""}, {"t", "f", "b", "o2"}};
  const std::vector<WanReply> replies = {{"delivered"}, {kOdd}};
  const std::vector<RestRecord> rest = {RestRequest{"e", "wake", kOdd}, RestReply{"edge", "a->b"}, RestReply{"no_edge", ""}};
  expect_round_trips(msgs);
  expect_round_trips(replies);
  expect_round_trips(rest);
  expect_cut_anywhere(msgs, kBad);
  expect_cut_anywhere(replies, kBad);
  expect_cut_anywhere(rest, kBad);
}

TEST(WireStream, SyncAndTransfer) {
  const std::vector<SyncRecord> sync = {SyncRequest{"s", {"a", kOdd}, {{kOdd, "t"}, {"b", ""}}},
                                        SyncDeny{"s", {}, "refused"}, SyncChunk{"s", 18446744073709551615u, "YQ=="},
                                        SyncDone{"s", 1, {"a"}}, SyncErr{"s", kOdd}};
  // 4294967296 is 2^32, the first offset that no longer fits 32 bits.
  const std::vector<XferRecord> xfer = {XferFetch{"p", "x", ""}, XferPush{kOdd, 10, "x", "e"},
                                        XferChunk{"x", 4294967296u, ""}, XferDone{"x", 0}, XferErr{"x", kOdd}};
  expect_round_trips(sync);
  expect_round_trips(xfer);
  expect_cut_anywhere(sync, kBad);
  expect_cut_anywhere(xfer, kBad);
}

TEST(WireStream, Update) {
  // The offer body holds a raw line feed that has to be escaped. Status appears with no optionals,
  // with all of them, and with only the applied version.
  const std::vector<UpdRecord> upd = {UpdQuery{"u", 18446744073709551615u, "stable"},
                                      UpdOffer{"u", "{\"version\":1,\n\"channel\":\"x\"}", "00ff"},
                                      UpdUpToDate{"u"},
                                      UpdFetch{"u"},
                                      UpdFetchArtifact{"u", "x86_64-unknown-linux-gnu"},
                                      UpdStatusQuery{"u"},
                                      UpdStatus{"u"},
                                      UpdStatus{"u", "c", 1, 2, kOdd},
                                      UpdStatus{"u", {}, {}, 9, {}},
                                      UpdChunk{"u", 65536, "AA=="},
                                      UpdDone{"u", 65537},
                                      UpdErr{"u", kOdd}};
  expect_round_trips(upd);
  expect_cut_anywhere(upd, kBad);
}

TEST(WireStream, LinksAndFeeds) {
  const std::vector<ShellLinkRecord> links = {ShellLinkRequest{"o", "s", "cmd", {}, "op"},
                                              ShellLinkRequest{"o", "s", "drive", {kOdd, "x"}, "op"},
                                              ShellLinkReply{"fail", kOdd}};
  const std::vector<ServeProbeRecord> probes = {ServeProbeRequest{kOdd}, ServeProbeReply{true}, ServeProbeReply{false}};
  const std::vector<NotifRecord> notifs = {
      NotifRowRecord{{"n:1", "s", "k", "f", kOdd, 0, false, {}, 0}},
      NotifRowRecord{{"n:2", "s", "k", "f", "b", 18446744073709551615u, true, {"b", "a", kOdd}, 7}}};
  // One instance has its fields filled in, with an epoch at the u64 limit; the feed below also
  // carries a default-constructed one, so both must survive.
  proto::Instance inst;
  inst.node = "n1";
  inst.status = proto::InstanceStatus::Suspended;
  inst.epoch = 18446744073709551615u;
  inst.resources = kOdd;
  inst.shell_adapters = {"x"};
  inst.bound = false;
  const std::vector<RegistryFeedRecord> feed = {RegistryUpdate{"s", "e", inst}, NodeLabelUpdate{"s", "n", kOdd, 3},
                                                RegistryUpdate{"s", "e2", proto::Instance{}}};
  expect_round_trips(links);
  expect_round_trips(probes);
  expect_round_trips(notifs);
  expect_round_trips(feed);
  expect_cut_anywhere(links, kBad);
  expect_cut_anywhere(probes, kBad);
  expect_cut_anywhere(notifs, kBad);
  expect_cut_anywhere(feed, kBad);
}

}  // namespace
}  // namespace kyt::wire
