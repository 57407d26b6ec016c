// Agent frames over real sockets: encoding, the reader's refusals, and the
// listener's accept, ack and registry row.
#include "kyt-delivery/agent_frame.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "kyt-delivery/agent_delivery.h"
#include "kyt-delivery/agent_listener.h"
#include "kyt-store/agent_registry.h"
#include "test-support/kyt_env.h"

namespace kyt::daemon {
namespace {

std::string be32(std::uint32_t v) {
  std::string s;
  for (int sh : {24, 16, 8, 0}) s.push_back(static_cast<char>((v >> sh) & 0xff));
  return s;
}

TEST(AgentFrame, PayloadDecoding) {
  EXPECT_EQ(decode_agent_frame_payload(encode_agent_frame_payload("scout", "hi ✓")),
            (AgentMessage{"scout", "hi ✓"}));
  EXPECT_EQ(decode_agent_frame_payload(be32(0)), (AgentMessage{"", ""}));
  EXPECT_EQ(decode_agent_frame_payload(be32(10) + std::string(10, 'a')), (AgentMessage{std::string(10, 'a'), ""}));
  EXPECT_EQ(decode_agent_frame_payload("abc").error(), "frame shorter than the 4-byte from-length prefix");
  EXPECT_EQ(decode_agent_frame_payload(be32(10) + std::string(9, 'a')).error(),
            "from-length prefix overruns the frame");
  EXPECT_EQ(decode_agent_frame_payload(be32(0xffffffff)).error(), "from-length prefix overruns the frame");
  EXPECT_FALSE(decode_agent_frame_payload(be32(1) + "a\xff"));
  // A seen key rides between the sender and the body, flagged in the sender length.
  EXPECT_EQ(decode_agent_frame_payload(encode_agent_frame_payload("carol", "hi", "node/op-1")),
            (AgentMessage{"carol", "hi", "node/op-1"}));
  EXPECT_EQ(encode_agent_frame_payload("carol", "hi", ""), encode_agent_frame_payload("carol", "hi"));
  EXPECT_EQ(decode_agent_frame_payload(be32(0x80000001) + "a" + be32(9) + "op").error(),
            "key-length prefix overruns the frame");
  EXPECT_EQ(decode_agent_frame_payload(be32(0x80000001) + "a").error(), "key-length prefix overruns the frame");
}

TEST(AgentFrame, ReaderRefusesOversizeAndSilentSenders) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::string head = be32(kMaxFramePayload + 1);
  ASSERT_EQ(write(sv[0], head.data(), 4), 4);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  EXPECT_EQ(read_agent_frame(sv[1], deadline).error(), "Message too large: 16777217 bytes");
  // Nothing more arrives: the deadline ends the wait.
  EXPECT_EQ(read_agent_frame(sv[1], std::chrono::steady_clock::now()).error(), "timed out");
  close(sv[0]);
  close(sv[1]);
}

class Listener : public kyt::testing::KytTest {};

TEST_F(Listener, DeliversAcknowledgesAndRemovesOnlyItsOwnRow) {
  auto env = kyt.enter();
  auto dir = kyt.kyt_home() / "ulkery";
  auto first = AgentListener::bind("alpha", 50, dir);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(store::AgentRegistry::address_row("alpha", dir), first->address());

  // A sender whose frame is not acknowledged reports failure.
  bool delivered = true;
  std::thread t([&] {
    delivered = deliver("alpha", {"scout", "dropped"}, {.registry_dir = dir, .store = StoreRule::Never}) ==
                LocalDelivery::Delivered;
  });
  auto frame = first->accept_one_frame();
  for (int i = 0; i < 100 && !frame; ++i) frame = first->accept_one_frame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->message(), (AgentMessage{"scout", "dropped"}));
  { auto gone = std::move(*frame); }
  t.join();
  EXPECT_FALSE(delivered);

  t = std::thread([&] {
    delivered = deliver("alpha", {"scout", "taken"}, {.registry_dir = dir, .store = StoreRule::Never}) ==
                LocalDelivery::Delivered;
  });
  frame.reset();
  for (int i = 0; i < 100 && !frame; ++i) frame = first->accept_one_frame();
  ASSERT_TRUE(frame);
  EXPECT_TRUE(frame->acknowledge());
  t.join();
  EXPECT_TRUE(delivered);

  // A second listener of the same id owns the row; releasing the first
  // leaves it in place.
  {
    auto second = AgentListener::bind("alpha", 50, dir);
    ASSERT_TRUE(second);
    first->unregister();
    EXPECT_EQ(store::AgentRegistry::address_row("alpha", dir), second->address());
  }
  EXPECT_FALSE(store::AgentRegistry::address_row("alpha", dir));
}

// A sender that stopped waiting for the ack resets its connection and
// spools the message; the frame it wrote is still readable, but the listener
// must not show it as well.
TEST_F(Listener, DropsAFrameWhoseSenderHasResetTheConnection) {
  auto env = kyt.enter();
  auto listener = AgentListener::bind("alpha", 50, kyt.kyt_home() / "ulkery");
  ASSERT_TRUE(listener) << listener.error();
  const std::string& address = listener->address();
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_TRUE(write_agent_frame(fd, "scout", "abandoned"));
  linger reset{1, 0};
  ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
  close(fd);
  EXPECT_FALSE(listener->accept_one_frame());
}

TEST(AgentListenerTimeout, SaturatesLargeDurations) {
  EXPECT_EQ(AgentListener::poll_ms_for(std::chrono::milliseconds(200)), 200u);
  EXPECT_EQ(AgentListener::poll_ms_for(std::chrono::hours(24 * 365 * 100)), 2147483647u);
}

}  // namespace
}  // namespace kyt::daemon
