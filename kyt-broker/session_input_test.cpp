// Session input: its bounded queue, the perch's backpressure mark, and the
// base64 refusals.
#include "kyt-broker/session_input.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kyt-broker/broker_test_support.h"
#include "kyt-codec/base64.h"

namespace kyt::daemon::testing {
namespace {

class SessionInputTest : public BrokerFixture {
 protected:
  static void SetUpTestSuite() { enter_world({{"KYT_INPUT_QUEUE_DEPTH", "+16"}}); }
};

// A full queue drops input, marks the perch, and does not acknowledge the
// dropped operation as applied: a retry of its op_id is delivered later.
TEST_F(SessionInputTest, FullQueueMarksThePerchAndLeavesTheOperationUnapplied) {
  auto perch = make_perch("ep-slow");
  const auto ready = world_->root() / "ready";
  const auto gate = world_->root() / "gate";
  // The program turns echo and line editing off and says so, then reads
  // nothing until the gate file exists. The input is sent only once it is
  // ready: an echoing terminal would take it without limit and send it all
  // back as output.
  auto a = client();
  auto spawned = a.spawn("sh",
                         {"-c", "stty -echo -icanon; : >'" + ready.string() + "'; while [ ! -e '" + gate.string() +
                                    "' ]; do sleep 0.02; done; exec cat >/dev/null"},
                         "ep-slow");
  ASSERT_TRUE(spawned);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(ready); }));
  const std::uint64_t id = spawned->session_id;
  const std::string chunk = proto::base64_encode(std::string(16 * 1024, 'x'));

  // Sends input operation `op` and reads up to its answer ("applied" or
  // "error"), so the client never has more than one request unanswered: a
  // client that writes on without reading could fill both directions of the
  // connection.
  const auto input_answer = [&](std::uint64_t op) -> std::optional<proto::Envelope> {
    if (!a.send_record("input", proto::InputReq{id, chunk, op, proto::Minter::Cli, true})) return std::nullopt;
    for (;;) {
      auto e = a.read();
      if (!e || e->kind == "applied" || e->kind == "error") return e;
    }
  };

  std::optional<std::uint64_t> dropped_op;
  for (std::uint64_t op = 1; op <= 64 && !dropped_op; ++op) {
    auto e = input_answer(op);
    ASSERT_TRUE(e);
    if (e->kind == "applied") {
      EXPECT_EQ(json::from_value<proto::AppliedEvent>(e->payload).value(), (proto::AppliedEvent{id, op, true}));
    } else {
      EXPECT_EQ(json::from_value<proto::ErrorEvent>(e->payload).value().message,
                fmt::format("input queue of session {} is full: op_id {} dropped; retry with the same op_id", id, op));
      dropped_op = op;
    }
  }
  ASSERT_TRUE(dropped_op);
  EXPECT_EQ(store::read_info_json(perch)->input_backpressure, true);

  // Once the program reads, the retry goes through (applied now, not
  // before) and the mark goes away.
  std::ofstream(gate).put('1');
  std::optional<proto::AppliedEvent> retried;
  EXPECT_TRUE(eventually([&] {
    auto e = input_answer(*dropped_op);
    if (e && e->kind == "applied") retried = json::from_value<proto::AppliedEvent>(e->payload).value();
    return retried.has_value();
  }));
  EXPECT_EQ(retried, (proto::AppliedEvent{id, *dropped_op, true}));
  EXPECT_FALSE(store::read_info_json(perch)->input_backpressure);
}

class SessionInputBytesTest : public BrokerFixture {
 protected:
  static void SetUpTestSuite() { enter_world({{"KYT_INPUT_QUEUE_DEPTH", "4096"}}); }
};

// Large chunks fill the queue by their bytes long before its depth: a
// program that does not read holds about 1 MiB of its input in the broker
// (and what its terminal took in), not the depth times the chunk size.
TEST_F(SessionInputBytesTest, AQueueOfLargeChunksIsFullAtItsByteBound) {
  const auto ready = world_->root() / "ready";
  const auto gate = world_->root() / "gate";
  const auto got = world_->root() / "got";
  auto a = client();
  auto spawned = a.spawn("sh",
                         {"-c", "stty raw -echo; : >'" + ready.string() + "'; while [ ! -e '" + gate.string() +
                                    "' ]; do sleep 0.02; done; exec cat >'" + got.string() + "'"},
                         "ep-bytes");
  ASSERT_TRUE(spawned);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(ready); }));
  const std::uint64_t id = spawned->session_id;
  const std::string piece(64 * 1024, 'y');
  std::uint64_t taken = 0;
  for (std::uint64_t op = 1; op <= 256; ++op) {
    ASSERT_TRUE(a.send_record("input", proto::InputReq{id, proto::base64_encode(piece), op, proto::Minter::Cli, true}));
    std::optional<proto::Envelope> e;
    do e = a.read();
    while (e && e->kind != "applied" && e->kind != "error");
    ASSERT_TRUE(e);
    if (e->kind == "error") break;
    taken += piece.size();
  }
  // What the pseudo-terminal took in before it was full is no longer counted.
  constexpr std::uint64_t kQueueHolds = std::uint64_t{1024} * 1024;
  EXPECT_LE(taken, kQueueHolds + 4 * piece.size());
  EXPECT_GE(taken, kQueueHolds - piece.size());
  std::ofstream(gate).put('1');
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(got) && std::filesystem::file_size(got) == taken; }));
}

// The input writer takes each chunk it wrote off the queue's count: a
// program that reads all of its input takes many times the queue's byte
// bound through it, every piece going in once the program read enough.
TEST_F(SessionInputBytesTest, WrittenInputMakesRoomForMore) {
  const auto ready = world_->root() / "ready-all";
  const auto got = world_->root() / "got-all";
  auto a = client();
  auto spawned = a.spawn(
      "sh", {"-c", "stty raw -echo; : >'" + ready.string() + "'; exec cat >'" + got.string() + "'"}, "ep-reads");
  ASSERT_TRUE(spawned);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(ready); }));
  const std::uint64_t id = spawned->session_id;
  const std::string piece = proto::base64_encode(std::string(256 * 1024, 'z'));
  constexpr std::uint64_t kPieces = 16;  // four times the queue's bound
  for (std::uint64_t op = 1; op <= kPieces; ++op) {
    // A full queue is offered the same operation again until it is applied.
    const bool applied = eventually([&] {
      if (!a.send_record("input", proto::InputReq{id, piece, op, proto::Minter::Cli, true})) return false;
      std::optional<proto::Envelope> e;
      do e = a.read();
      while (e && e->kind != "applied" && e->kind != "error");
      return e && e->kind == "applied";
    });
    ASSERT_TRUE(applied) << "piece " << op << " found no room after " << (op - 1) * 256 << " KiB had gone in";
  }
  EXPECT_TRUE(eventually([&] {
    std::error_code ec;
    return std::filesystem::file_size(got, ec) == kPieces * 256 * 1024;
  }));
}

}  // namespace
}  // namespace kyt::daemon::testing

namespace kyt::daemon::testing {
namespace {

// A named input's pieces, offered as a relay offers them (again after a
// lost answer, overlapping, past its end), go into the session's input
// once each and in order; its written count follows the session's written
// count only over its own bytes (other input queued between them is not
// its), and stops when the program ends.
TEST(TrackedInput, PiecesGoInOnceAndTheWrittenCountCoversOnlyTheInputsOwnBytes) {
  auto [tx, rx] = make_channel<InputChunk>(64);
  InputHandle input(std::move(tx), "");
  const auto tally = [](std::uint64_t have, std::uint64_t written) { return proto::InputTally{7, have, written}; };
  struct Offer {
    std::uint64_t input_id;
    std::uint64_t at;
    std::string bytes;
    TrackedOffer::Kind kind;
    proto::InputTally after;
    std::string queued;  // what reached the session's input
  };
  using K = TrackedOffer::Kind;
  const Offer offers[] = {
      {7, 3, "xyz", K::Gap, {7, 0, 0}, ""},            // not begun: only its first byte begins it
      {7, 0, "abcdef", K::Taken, tally(6, 0), "abcdef"},
      {7, 0, "abcdef", K::Taken, tally(6, 0), ""},      // offered again
      {7, 3, "defghi", K::Taken, tally(9, 0), "ghi"},   // overlapping
      {7, 12, "mn", K::Gap, tally(9, 0), ""},           // past its end
  };
  for (const Offer& offer : offers) {
    const TrackedOffer got = queue_tracked_input(input, offer.input_id, offer.at, offer.bytes);
    EXPECT_EQ(got.kind, offer.kind) << offer.at << " " << offer.bytes;
    EXPECT_EQ(got.tally, offer.after) << offer.at << " " << offer.bytes;
    if (!offer.queued.empty()) {
      EXPECT_EQ(rx.recv(), offer.queued);
    }
  }
  // Typed input between the input's pieces, then its next piece.
  ASSERT_EQ(queue_session_input(input, "TYPED"), daemon::Offer::Accepted);
  ASSERT_EQ(queue_tracked_input(input, 7, 9, "jk").kind, K::Taken);
  // The session's input is now abcdefghi TYPED jk: 16 bytes.
  const std::pair<std::uint64_t, proto::InputTally> steps[] = {
      {4, tally(11, 4)}, {9, tally(11, 9)}, {12, tally(11, 9)}, {15, tally(11, 10)}, {16, tally(11, 11)}};
  for (const auto& [written, expected] : steps) {
    input.written->add(written - input.written->bytes());
    EXPECT_EQ(tracked_input(input, 7), expected) << written;
  }
  EXPECT_EQ(tracked_input(input, 8), std::nullopt);
  EXPECT_EQ(stop_tracked_inputs(input), std::vector<proto::InputTally>{tally(11, 11)});
  input.written->add(5);
  EXPECT_EQ(input.written->bytes(), 16u) << "written after the program ended";
}


// The byte bound refuses a chunk only behind others: one chunk larger than
// the bound goes into an empty queue, and then nothing more until the
// writer took it off; up to the bound exactly, chunks go in.
TEST(SessionInputQueue, TheByteBoundRefusesOnlyBehindQueuedBytes) {
  auto [tx, rx] = make_channel<InputChunk>(64);
  InputHandle input(std::move(tx), "");
  EXPECT_EQ(queue_session_input(input, std::string(kInputQueueBytes + 1, 'x')), daemon::Offer::Accepted);
  EXPECT_EQ(queue_session_input(input, "y"), daemon::Offer::Full);
  ASSERT_EQ(rx.recv()->size(), kInputQueueBytes + 1);
  input.queued_bytes->fetch_sub(kInputQueueBytes + 1);  // as the writer does once it wrote it
  EXPECT_EQ(queue_session_input(input, std::string(kInputQueueBytes - 1, 'x')), daemon::Offer::Accepted);
  EXPECT_EQ(queue_session_input(input, "y"), daemon::Offer::Accepted);
  EXPECT_EQ(queue_session_input(input, "z"), daemon::Offer::Full);
  EXPECT_EQ(input.queued_bytes->load(), kInputQueueBytes);
}

}  // namespace
}  // namespace kyt::daemon::testing
