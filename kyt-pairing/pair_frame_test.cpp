/*
 * Pins the byte layout, limits and error texts of the pairing frames, and the messages of the
 * pairing errors. Frames go through an in-memory pipe when framing and stream end matter, and
 * straight to the body decoder when only the fields do. The pipe is finished before it is drained,
 * so a read past the last byte ends with an error. Expected texts are compared whole in most
 * places, so rewording a message or changing the order of the checks fails a test here.
 */
#include "kyt-pairing/pair_frame.h"

#include <gtest/gtest.h>

#include "kyt-codec/hex.h"
#include "kyt-json/json_reader.h"
#include "kyt-pairing/pair_test_support.h"
#include "kyt-pairing/roster_rows.h"

namespace kyt::pairing {
namespace {

using testing::hex;
using testing::hx;

// Returns the exact wire bytes of one frame, length prefix included. It reads one byte at a time
// until a read fails, which is why the pipe has to be finished first.
Bytes framed(const PairFrame& f) {
  MemoryPipe pipe;
  EXPECT_TRUE(send_pair_frame(pipe, f));
  pipe.finish();
  Bytes all;
  std::uint8_t b;
  while (pipe.read_exact(std::span(&b, 1))) all.push_back(b);
  return all;
}

// Folds both results into one string, so that a single table can list refused bodies by their
// message and accepted ones as "decoded" plus the frame name.
std::string decode_error(const Bytes& body) {
  auto f = decode_pair_frame(body);
  return f ? std::string("decoded ") + std::string(frame_name(*f)) : f.error().message();
}

// One member has all its fields filled and the other has empty texts and no address, so both forms
// of a row get encoded. All rows name the subnet "home", which the round trip relies on when it
// puts the subnet back.
PairSeed sample_seed() {
  std::array<std::uint8_t, 20> s{};
  s.fill(0x5E);
  PairSeed seed{SecretBytes<20>(s), 4, {}, {}};
  seed.members.push_back({"aa", "home", "pc", "m", *json::parse(R"({"id":"aa"})"), "17", 2});
  seed.members.push_back({"bb", "home", "", "", std::nullopt, "", 0});
  seed.tombstones.push_back({"cc", "home", "99"});
  return seed;
}

TEST(PairFrame, WorkedExamples) {
  // The length counts the tag: Done is 06 and 01, hence 2; Announce is the tag and an eight-byte
  // epoch, hence 9; Abort adds a reason byte to tag and value, hence 10, with 30 ending the value
  // as 1e.
  EXPECT_EQ(hex(framed(PairDone{true})), "000000020601");
  EXPECT_EQ(hex(framed(PairAnnounce{1})), "00000009020000000000000001");
  EXPECT_EQ(hex(framed(PairAbort{2, 30})), "0000000a000200000000000000" "1e");
}

TEST(PairFrame, RoundTripsThroughAStream) {
  Tag32 tag{};
  tag.fill(0x7A);
  std::vector<PairFrame> frames;
  frames.emplace_back(PairAbort{6, 0});
  frames.emplace_back(PairHello{"home", 57, std::nullopt});
  frames.emplace_back(PairHello{"caf\xC3\xA9", 1, PairIntro{"desk", "mid"}});
  frames.emplace_back(PairAnnounce{~0ull});
  frames.emplace_back(PairSpake1{Bytes(33, 0x41)});
  frames.emplace_back(PairSpake2{Bytes(33, 0x42), tag});
  frames.emplace_back(PairConfirm{tag});
  frames.emplace_back(PairDone{false});
  frames.emplace_back(sample_seed());
  // All frames share one pipe, so a frame that wrote or consumed a byte too many would shift each
  // one after it.
  MemoryPipe pipe;
  for (const auto& f : frames) ASSERT_TRUE(send_pair_frame(pipe, f));
  pipe.finish();
  for (const auto& f : frames) {
    auto got = read_pair_frame(pipe);
    ASSERT_TRUE(got) << got.error().message();
    if (auto* seed = std::get_if<PairSeed>(&*got)) {
      // Rows come back without their subnet.
      for (auto& m : seed->members) EXPECT_EQ(m.subnet, "");
      // The subnet is not sent, so it is restored before the comparison with the original, which
      // still has it.
      for (auto& m : seed->members) m.subnet = "home";
      for (auto& t : seed->tombstones) t.subnet = "home";
    }
    EXPECT_EQ(*got, f) << frame_name(f);
  }
  // A stream that ends between two frames still gives an error, and it is an io error on the
  // length, not a protocol error.
  EXPECT_EQ(read_pair_frame(pipe).error().message(), "pairing wire io: read len: stream finished early");
}

TEST(PairFrame, ReaderLengthLimits) {
  auto read = [](Bytes bytes) {
    MemoryPipe pipe;
    EXPECT_TRUE(pipe.write_all(bytes));
    pipe.finish();
    return read_pair_frame(pipe);
  };
  // These three streams hold a length and no body, yet the error is about the range: the length is
  // judged before the body is read. 00010001 is 65,537, one past the limit.
  EXPECT_EQ(read(hx("00000000")).error().message(), "pairing wire protocol error: frame length 0 out of range");
  EXPECT_EQ(read(hx("00010001")).error().message(), "pairing wire protocol error: frame length 65537 out of range");
  EXPECT_EQ(read(hx("00011170")).error().message(), "pairing wire protocol error: frame length 70000 out of range");
  EXPECT_EQ(read(hx("0000000206")).error().message(), "pairing wire io: read body: stream finished early");
  EXPECT_EQ(read(hx("000000")).error().message(), "pairing wire io: read len: stream finished early");
  EXPECT_TRUE(read(hx("0000000106")).error().message().ends_with("frame truncated"));  // 1 is accepted
  Bytes max = hx("00010000");
  max.push_back(0);  // Abort with 65,526 ignored bytes after it
  max.resize(4 + 65536, 0);
  EXPECT_TRUE(read(max));
}

// The size must be at least 1, because the tag is stored in the first byte.
Bytes tagged(std::uint8_t tag, std::size_t size) {
  Bytes b(size, 0);
  b[0] = tag;
  return b;
}

// Takes its first argument by value, so a shared prefix such as the 29-byte seed body stays
// unchanged from case to case.
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(PairFrame, DecodeErrors) {
  const Bytes hello = encode_pair_frame(PairHello{"home", 5, std::nullopt});
  // 29 bytes are the tag, a 20-byte seed and an eight-byte epoch, the shortest Seed that decodes.
  // Once more bytes follow, both row counts are required, so a lone member count is truncated.
  const Bytes seed29 = tagged(7, 29);
  // Builds a complete one-member Seed around the address text: three empty fields before it, then
  // an empty last_seen, an eight-byte number and a tombstone count of zero. Only the address can
  // then decide the result.
  auto member_with_address = [&](std::string_view json) {
    Bytes b = cat(seed29, hx("00000001" "00000000" "00000000" "00000000"));
    write_text_field(b, json);
    return cat(b, hx("00000000" "0000000000000000" "00000000"));
  };
  // Announces one member and stops wherever the given fields stop. A text fault is reported
  // although the rest of the row is absent, so each text has to be checked as it is read.
  auto member_with = [&](const std::string& fields_hex) {
    return cat(seed29, hx("00000001" + fields_hex));
  };
  // A field length of 65,537 is out of range even with no bytes behind it, whereas a length of 5
  // followed by two bytes is truncated. Bytes after a Hello's step are read as an intro, so two
  // stray zeros there are an error and not ignored. An address may end in whitespace but not in
  // further text.
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {{}, "frame truncated"},
      {{8}, "unknown frame tag 8"},
      {{255}, "unknown frame tag 255"},
      {{6}, "frame truncated"},
      {tagged(0, 9), "frame truncated"},
      {tagged(2, 8), "frame truncated"},
      {tagged(5, 32), "frame truncated"},
      {tagged(7, 28), "frame truncated"},
      {tagged(7, 30), "frame truncated"},
      {tagged(7, 32), "frame truncated"},
      {cat(hello, {0, 0}), "frame truncated"},
      {cat(hello, {0, 0, 0}), "frame truncated"},
      {cat(hello, {0, 0, 0, 1, 'a'}), "frame truncated"},
      {cat(hello, hx("00000001ff00000000")), "intro label not utf-8"},
      {cat(hello, hx("000000000000000" "1c0")), "intro machine id not utf-8"},
      {hx("0100000001ff0000000000000000"), "subnet name not utf-8"},
      {hx("0100000001"), "frame truncated"},
      {hx("01000000"), "frame truncated"},
      {hx("0100010001"), "field length out of range"},
      {hx("03ffffffff"), "field length out of range"},
      {hx("03000000050102"), "frame truncated"},
      {cat(hx("0300000021"), Bytes(33, 1)), "decoded Spake1"},
      {cat(hx("0400000000"), Bytes(31, 0)), "frame truncated"},
      {cat(hx("0400000000"), Bytes(32, 0)), "decoded Spake2"},
      {member_with("00000001ff"), "roster pubkey not utf-8"},
      {member_with("00000000" "00000001ff"), "roster label not utf-8"},
      {member_with("00000000" "00000000" "00000001ff"), "roster machine_id not utf-8"},
      {member_with("00000000" "00000000" "00000000" "00000000" "00000001ff"), "roster last_seen not utf-8"},
      {member_with("00000000" "00000000" "00000000" "00000000" "00000000" "00000000"), "frame truncated"},
      {cat(seed29, hx("00000000" "00000001" "00000001ff")), "tombstone pubkey not utf-8"},
      {cat(seed29, hx("00000000" "00000001" "00000000" "00000001ff")), "tombstone stamp not utf-8"},
      {cat(seed29, hx("00000000" "00000001" "00010001")), "field length out of range"},
      {cat(seed29, hx("00000000")), "frame truncated"},
      {member_with_address("{} x"), "roster address not json"},
      {member_with_address("[1"), "roster address not json"},
      {member_with_address("{}\n"), "decoded Seed"},
  };
  for (const auto& [body, text] : cases) {
    const std::string want = text.starts_with("decoded") ? text : "pairing wire protocol error: " + text;
    EXPECT_EQ(decode_error(body), want) << hex(body);
  }
}

TEST(PairFrame, LenientReads) {
  // Done with any non-zero byte is true; bytes after a complete variant are
  // ignored; a Seed of exactly 29 bytes has no rows.
  EXPECT_EQ(std::get<PairDone>(*decode_pair_frame(hx("0602"))).ok, true);
  EXPECT_EQ(std::get<PairDone>(*decode_pair_frame(hx("0600ff"))).ok, false);
  // Reason 5 and an eight-byte value of 7 complete the Abort; the closing 00ff is left over.
  const auto abort = decode_pair_frame(hx("0005000000000000000700ff"));
  EXPECT_EQ(std::get<PairAbort>(*abort), (PairAbort{5, 7}));
  const auto seed = decode_pair_frame(tagged(7, 29));
  EXPECT_TRUE(std::get<PairSeed>(*seed).members.empty());
  // Nothing marks a missing intro: the body just ends after the step.
  const Bytes hello = encode_pair_frame(PairHello{"x", 2, std::nullopt});
  EXPECT_FALSE(std::get<PairHello>(*decode_pair_frame(hello)).intro);
}

TEST(PairFrame, WritersRefuseWhatReadersWould) {
  MemoryPipe pipe;
  EXPECT_EQ(write_pair_frame(pipe, Bytes(65537, 0)).error().message(),
            "pairing wire protocol error: frame length 65537 out of range");
  EXPECT_EQ(write_pair_frame(pipe, Bytes{}).error().message(),
            "pairing wire protocol error: frame length 0 out of range");
  // A name this long makes the body too long as well. The expected text is the field's, so fields
  // are checked before the frame length is.
  EXPECT_EQ(send_pair_frame(pipe, PairHello{std::string(65537, 'a'), 1, std::nullopt}).error().message(),
            "pairing wire protocol error: field length out of range");
  // The oversized text sits in the last row of the Seed, so the check must reach into tombstones
  // and not stop at the top-level fields.
  PairSeed seed = sample_seed();
  seed.tombstones[0].stamp.assign(65537, '1');
  EXPECT_EQ(send_pair_frame(pipe, PairFrame(std::move(seed))).error().message(), "pairing wire protocol error: field length out of range");
  pipe.finish();
  EXPECT_FALSE(read_pair_frame(pipe));  // nothing was written

  // The body is valid here, so the refusal comes from the finished sink, and it comes at the
  // length, which is written ahead of the body.
  MemoryPipe closed;
  closed.finish();
  EXPECT_EQ(write_pair_frame(closed, Bytes{6, 1}).error().message(),
            "pairing wire io: write len: stream already finished");
}

TEST(PairFrame, AbortSendsAndFinishes) {
  // The test never finishes this pipe itself; the second read can fail cleanly because sending the
  // abort did so.
  MemoryPipe pipe;
  ASSERT_TRUE(send_pair_abort(pipe, PairAbortReason::RateLimited, 42));
  auto got = read_pair_frame(pipe);
  ASSERT_TRUE(got);
  const auto& a = std::get<PairAbort>(*got);
  EXPECT_EQ(PairError::from_abort(a.reason, a.value, "home").message(),
            "pairing refused: pairing rate-limited — retry in 42s");
  EXPECT_FALSE(read_pair_frame(pipe));  // finished after the abort
}

TEST(PairError, TextsAndAborts) {
  // Which arguments show up depends on the reason: 1 drops its value of 9, 4 names the subnet, and
  // 5 and 6 share one text. Reasons 0 and 9 lie outside the known ones and become protocol errors.
  const std::vector<std::pair<PairError, std::string>> cases = {
      {PairError::io("x"), "pairing wire io: x"},
      {PairError::protocol("y"), "pairing wire protocol error: y"},
      {PairError::from_abort(1, 9, "s"), "pairing refused: a pairing ceremony is already active for this subnet"},
      {PairError::from_abort(3, 0, "s"), "pairing rejected: TOTP step outside the ±1 window"},
      {PairError::from_abort(4, 0, "lab"), "pairing rejected: unknown subnet lab"},
      {PairError::from_abort(5, 0, "s"), "key confirmation failed — pairing aborted"},
      {PairError::from_abort(6, 0, "s"), "key confirmation failed — pairing aborted"},
      {PairError::from_abort(0, 0, "s"), "pairing wire protocol error: unknown abort reason 0"},
      {PairError::from_abort(9, 0, "s"), "pairing wire protocol error: unknown abort reason 9"},
      {PairError::key_exchange("bad side"), "SPAKE2 handshake failed: bad side"},
      {expect_frame("Seed", PairDone{true}), "pairing wire protocol error: expected Seed, got Done"},
      {expect_frame("Spake2", PairAbort{}), "pairing wire protocol error: expected Spake2, got Abort"},
  };
  for (const auto& [err, text] : cases) EXPECT_EQ(err.message(), text);
}

TEST(PairError, RemoteKey) {
  proto::KeyBytes good = proto::generate_signing_key().verifying_key().bytes();
  EXPECT_TRUE(remote_verifying_key(good));
  // Ed25519 stores y in little-endian order, so a first byte of 2 with zeros after it encodes y =
  // 2.
  proto::KeyBytes bad{};
  bad[0] = 2;  // y = 2 is on no curve point
  ASSERT_FALSE(remote_verifying_key(bad));
  EXPECT_TRUE(remote_verifying_key(bad).error().message().starts_with("pairing wire protocol error: invalid remote id: "));
}

}  // namespace
}  // namespace kyt::pairing
