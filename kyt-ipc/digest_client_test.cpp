/*
 * Tests the follow loop of the digest client against a hub played by a thread on a real local
 * socket in a temporary folder. Each test gives the fixture a function that writes raw frames,
 * then checks the status, the text printed and, in one case, the subscription sent. The hub's end
 * of the connection closes when that function is done, which is what lets a follow over
 * well-formed frames return. The cases cover filtering and rendering, JSON output, a malformed
 * delta, the frame size limit and broken streams.
 */
#include "kyt-ipc/digest_client.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "kyt-proto/digest.h"
#include "kyt-proto/ipc_frame.h"
#include "kyt-proto/ipc_handshake.h"
#include "test-support/temp_dir.h"

namespace kyt::proto {
namespace {

constexpr std::string_view kSocket = "kyt-daemon-digest-test.sock";

// Builds the JSON body of a delta by splicing `turns_json` in unescaped, so it must itself be a
// JSON array: version 4 with "[]" gives a payload of {"version":4,"from":0,"turns":[]}.
std::string delta_body(std::uint64_t version, const std::string& turns_json) {
  return R"({"protocol_version":1,"kind":"digest_delta","payload":{"version":)" + std::to_string(version) +
         R"(,"from":0,"turns":)" + turns_json + "}}";
}

// The two spaces in the input are deliberate: text output shows "hi there" with one, while JSON
// output keeps both.
const std::string kTurn = R"([{"input":"hi  there","entries":[{"Agent":{"text":"ok","seq":2}}]}])";

// A digest hub on a real local socket: accepts one client, checks its hello
// and subscription, then runs `serve` on the connection and closes it.
class DigestFollow : public ::testing::Test {
 protected:
  struct Result {
    IpcResult<void> status;
    std::string printed;
    Envelope subscription;
  };

  // Plays one whole session. The follower runs on the test's own thread and the hub on a second
  // one; they write different members of `result`, and the join comes before anyone reads them.
  Result follow(const std::function<void(platform::LocalStream&)>& serve, bool json, std::uint64_t from = 0) {
    Result result{{}, {}, {}};
    auto listener = platform::listen_local_socket_in(dir_.path(), kSocket);
    if (!listener) {
      // The returned `status` is a default success, so this recorded failure is what makes the
      // test fail.
      ADD_FAILURE() << "listen: " << listener.error().message();
      return result;
    }
    // The client connects (and says hello) before the hub accepts: the
    // listen queue holds the connection.
    auto client = connect_ipc_in(dir_.path(), kSocket);
    if (!client) {
      ADD_FAILURE() << "connect: " << client.error().text();
      return result;
    }
    std::thread hub([&] {
      auto stream = listener->accept();
      ASSERT_TRUE(stream);
      // The hello precedes the subscription on the wire, so it has to be consumed before the first
      // frame can be read.
      ASSERT_TRUE(read_hello(*stream, Role::Brain));
      auto sub = read_ipc_frame(*stream);
      ASSERT_TRUE(sub);
      result.subscription = *sub;
      serve(*stream);
    });
    // Moving the client in leaves the follower as its only owner, so an early return closes the
    // connection while the hub may still be writing.
    result.status =
        follow_digest_on(std::move(*client), "ep", from, json, [&](std::string_view text) { result.printed += text; });
    hub.join();
    return result;
  }

  kyt::testing::TempDir dir_;
};

void send(platform::LocalStream& s, const std::string& body) { ASSERT_TRUE(write_frame_body(s, body)); }

TEST_F(DigestFollow, SubscribesAndPrintsOnlyDeltas) {
  auto r = follow(
      [](platform::LocalStream& s) {
        // A frame of another kind comes first, to show that it is skipped rather than ending the
        // follow.
        send(s, R"({"protocol_version":1,"kind":"digest_result","payload":{"digest":null}})");
        send(s, delta_body(3, kTurn));
        // Without turns this delta adds nothing to the expected text, not even an empty line.
        send(s, delta_body(4, "[]"));
        send(s, delta_body(5, R"([{"entries":[{"Boundary":{"kind":"clear","ts":null}}]}])"));
      },
      false, 7);
  ASSERT_TRUE(r.status) << r.status.error().text();
  EXPECT_EQ(r.subscription.kind, "digest_subscribe");
  EXPECT_EQ(r.subscription.protocol_version, 1u);
  EXPECT_EQ(json::to_string(r.subscription.payload), R"({"id":"ep","from_version":7,"over":{}})");
  EXPECT_EQ(r.printed, "\u00bb hi there\n  ok\n\u2500\u2500 /clear \u2500\u2500\n");
}

TEST_F(DigestFollow, JsonPrintsOneCompactLinePerChange) {
  auto r = follow(
      [](platform::LocalStream& s) {
        // The keys are out of order on purpose: the expected line has version, from, turns,
        // because the update is decoded and written anew, not copied through. It also shows that
        // an update without turns is still printed in JSON mode.
        send(s, R"({"kind":"digest_delta","protocol_version":1,"payload":{"turns":[],"from":1,"version":2}})");
        send(s, delta_body(3, kTurn));
      },
      true);
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.printed,
            "{\"version\":2,\"from\":1,\"turns\":[]}\n"
            "{\"version\":3,\"from\":0,\"turns\":[{\"input\":\"hi  there\",\"entries\":[{\"Agent\":{\"text\":\"ok\","
            "\"seq\":2}}]}]}\n");
}

TEST_F(DigestFollow, BadDeltaPayloadIsAnError) {
  auto r = follow(
      [](platform::LocalStream& s) {
        send(s, delta_body(1, kTurn));
        // This payload lacks `from`, which the decoder requires, so the follow must stop here with
        // an error.
        send(s, R"({"protocol_version":1,"kind":"digest_delta","payload":{"version":2,"turns":[]}})");
        // The follower may already have closed after the bad delta.
        (void)write_frame_body(s, delta_body(3, kTurn));
      },
      true);
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().kind, IpcErrc::InvalidData);
  EXPECT_EQ(r.status.error().text(), "missing field `from`");
  // Version 1 was printed before the error and stays; version 3, sent after the bad delta, must
  // not appear.
  EXPECT_EQ(r.printed.find("\"version\":3"), std::string::npos);
  EXPECT_NE(r.printed.find("\"version\":1"), std::string::npos);
}

TEST_F(DigestFollow, LargestFrameIsReadOneMoreEndsQuietly) {
  // A frame of exactly 16 MiB of another kind is read and skipped.
  auto big = follow(
      [](platform::LocalStream& s) {
        const std::string head = R"({"protocol_version":1,"kind":"pad","payload":")";
        // The 2 leaves room for the closing quote and brace, so head, padding and ending add up to
        // exactly kMaxFrameLen.
        std::string body = head + std::string(kMaxFrameLen - head.size() - 2, 'p') + "\"}";
        ASSERT_EQ(body.size(), kMaxFrameLen);
        send(s, body);
        send(s, delta_body(9, "[]"));
      },
      true);
  ASSERT_TRUE(big.status);
  EXPECT_EQ(big.printed, "{\"version\":9,\"from\":0,\"turns\":[]}\n");

  // A length one above the limit ends the follow without reading further.
  auto over = follow(
      [](platform::LocalStream& s) {
        send(s, delta_body(1, "[]"));
        // The length prefix 01 00 00 01 is 16777217, which is 16 MiB plus one. The valid delta
        // behind it must not be printed.
        const char head[4] = {1, 0, 0, 1};
        ASSERT_TRUE(s.write_all(std::string_view(head, 4), delta_body(2, "[]")));
      },
      true);
  ASSERT_TRUE(over.status);
  EXPECT_EQ(over.printed, "{\"version\":1,\"from\":0,\"turns\":[]}\n");
}

TEST_F(DigestFollow, HubGoingAwayEndsQuietly) {
  // Not an envelope, then a cut frame: both end the follow with success.
  auto junk = follow([](platform::LocalStream& s) { send(s, "[1]"); }, false);
  EXPECT_TRUE(junk.status);
  auto cut = follow(
      [](platform::LocalStream& s) {
        send(s, delta_body(1, kTurn));
        // The prefix announces 50 bytes but only 7 follow before the hub closes, so the read ends
        // inside the body. The delta sent earlier is still printed.
        const char head[4] = {0, 0, 0, 50};
        ASSERT_TRUE(s.write_all(std::string_view(head, 4), "{\"proto"));
      },
      false);
  ASSERT_TRUE(cut.status);
  EXPECT_EQ(cut.printed, "\u00bb hi there\n  ok\n");
}

}  // namespace
}  // namespace kyt::proto
