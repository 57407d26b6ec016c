/*
 * Checks the frame layer over a connected stream pair, and the Envelope decoder on plain text.
 * Frames go in at one end through write_ipc_frame, or as raw bytes where a broken frame is wanted,
 * and the other end must give the expected envelope or error. The size cap is tried at its exact
 * limit and one byte above, in both directions.
 */
#include "kyt-proto/ipc_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace kyt::proto {
namespace {

using platform::LocalStream;

std::pair<LocalStream, LocalStream> pair() {
  auto p = platform::local_stream_pair();
  EXPECT_TRUE(p);
  return std::move(*p);
}

// The length as the frame carries it, highest byte first: 55 gives the bytes 0, 0, 0, 55.
std::string header(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

// An envelope whose body is exactly `size` bytes long.
Envelope envelope_of_size(std::size_t size) {
  // Size of the envelope with an empty string as payload. Each 'a' needs no escape and adds
  // exactly one byte, so the padding lands on `size`, which must be at least this overhead or the
  // subtraction wraps.
  const std::size_t overhead = Envelope::make("x", json::Value("")).serialize().size();
  return Envelope::make("x", json::Value(std::string(size - overhead, 'a')));
}

TEST(IpcFrame, BodilessRequestBytes) {
  auto [a, b] = pair();
  ASSERT_TRUE(write_ipc_frame(a, Envelope::make("sessions")));
  char raw[4 + 55];
  ASSERT_EQ(b.read_full(raw, sizeof raw).value_or(0), sizeof raw);
  EXPECT_EQ(std::string(raw, 4), header(55));
  EXPECT_EQ(std::string(raw + 4, 55), R"({"protocol_version":1,"kind":"sessions","payload":null})");
}

TEST(IpcFrame, SixteenMebibytesIsTheCapBothWays) {
  auto [a, b] = pair();
  const Envelope biggest = envelope_of_size(kMaxFrameLen);
  ASSERT_EQ(biggest.serialize().size(), kMaxFrameLen);
  // Whichever side fails ends the stream, so the other side returns instead
  // of waiting for ever (a writer blocked on 16 MiB that nobody reads).
  std::thread writer([&] {
    auto wrote = write_ipc_frame(a, biggest);
    EXPECT_TRUE(wrote) << wrote.error().message;
    if (!wrote) a.shutdown();
  });
  auto got = read_ipc_frame(b);
  if (!got) b.shutdown();
  // Joined before the ASSERT below, since a failed ASSERT returns from the test and destroying a
  // thread that is still joinable ends the process.
  writer.join();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->payload.as_string().size(), biggest.payload.as_string().size());

  // One byte more is refused on writing, and nothing reaches the stream.
  auto too_big = write_ipc_frame(a, envelope_of_size(kMaxFrameLen + 1));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().kind, IpcErrc::InvalidData);
  EXPECT_EQ(too_big.error().message, "frame too large: 16777217 bytes");
  // If any byte of the refused frame had been written, this read would meet it instead of "after".
  ASSERT_TRUE(write_ipc_frame(a, Envelope::make("after")));
  auto next = read_ipc_frame(b);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->kind, "after");

  // On reading, the announced length alone is refused; the body is left.
  ASSERT_TRUE(a.write_all(header(kMaxFrameLen + 1), "body"));
  auto refused = read_ipc_frame(b);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, IpcErrc::InvalidData);
  EXPECT_EQ(refused.error().message, "frame too large: 16777217 bytes");
  char left[4];
  EXPECT_EQ(b.read_full(left, 4).value_or(0), 4u);
}

TEST(IpcFrame, BrokenFrames) {
  {
    auto [a, b] = pair();
    // A length of zero is a whole frame with an empty body, so the error comes from the JSON
    // decoder and is InvalidData, not UnexpectedEof.
    ASSERT_TRUE(a.write_all(header(0)));
    auto empty = read_ipc_frame(b);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().kind, IpcErrc::InvalidData);
    EXPECT_EQ(empty.error().message, "EOF while parsing a value at line 1 column 0");
  }
  {
    auto [a, b] = pair();
    // The explicit length keeps the two zero bytes, which a plain C string would lose. The stream
    // then ends inside the 4-byte header.
    ASSERT_TRUE(a.write_all(std::string("\0\0", 2)));
    a.shutdown();
    auto cut = read_ipc_frame(b);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().kind, IpcErrc::UnexpectedEof);
  }
  {
    auto [a, b] = pair();
    // Announces 10 body bytes and sends 7, so the stream ends inside the body.
    ASSERT_TRUE(a.write_all(header(10), "{\"kind\""));
    a.shutdown();
    auto cut = read_ipc_frame(b);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().kind, IpcErrc::UnexpectedEof);
  }
}

TEST(Envelope, DecodingRules) {
  struct Case {
    std::string_view body;
    std::string_view kind_or_error;
  };
  // The second column is the kind when the body decodes and the error text when it does not. Field
  // order is free, unknown fields are skipped, and an array may stand for the object with its
  // payload left off.
  const Case cases[] = {
      {R"({"payload":{"b":1,"a":2},"kind":"k","protocol_version":1})", "k"},
      {R"({"protocol_version":1,"kind":"k","extra":[1,{"x":null}]})", "k"},
      {R"([1,"k"])", "k"},
      {"  [4294967295,\"k\",null]\n", "k"},
      {R"({"protocol_version":1,"kind":"k","kind":"j"})", "duplicate field `kind` at line 1 column 39"},
      {R"({"kind":"k"})", "missing field `protocol_version` at line 1 column 12"},
      {R"({})", "missing field `protocol_version` at line 1 column 2"},
      {R"([1])", "invalid length 1, expected struct Envelope with 3 elements at line 1 column 3"},
      {R"([1,"k",null,4])", "trailing characters at line 1 column 13"},
      {R"({"protocol_version":4294967296,"kind":"k"})", "invalid value: integer `4294967296`, expected u32 at line 1 column 30"},
      {R"({"protocol_version":1.0,"kind":"k"})", "invalid type: floating point `1.0`, expected u32 at line 1 column 23"},
      {"1", "invalid type: integer `1`, expected struct Envelope at line 1 column 1"},
      {R"({"protocol_version":1,"kind":"k"} {})", "trailing characters at line 1 column 35"},
  };
  for (const Case& c : cases) {
    auto e = Envelope::deserialize(c.body);
    EXPECT_EQ(e ? e->kind : e.error().to_string(), c.kind_or_error) << c.body;
  }
  auto ordered = Envelope::deserialize(R"({"protocol_version":1,"kind":"k","payload":{"b":1,"a":2,"b":3}})");
  ASSERT_TRUE(ordered);
  // Inside the payload a repeated key is allowed, unlike a repeated envelope field: the last value
  // wins but the key keeps its first place.
  EXPECT_EQ(json::to_string(ordered->payload), R"({"b":3,"a":2})");
  EXPECT_TRUE(Envelope::deserialize(R"({"protocol_version":1,"kind":"k"})")->payload.is_null());
}

}  // namespace
}  // namespace kyt::proto
