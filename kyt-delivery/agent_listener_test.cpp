// The agent listener's sender checks and its reading of many connections at
// once, over real loopback sockets.
#include "kyt-delivery/agent_listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kyt-delivery/agent_delivery.h"
#include "kyt-delivery/agent_registration.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/perch_store.h"
#include "kyt-store/spool.h"
#include "test-support/eventually.h"
#include "test-support/kyt_env.h"

namespace kyt::daemon {
namespace {

TEST(SocketTableRow, MatchesOnlyTheLiveSocketFromThePeerToTheListener) {
  const std::uint32_t lo = htonl(INADDR_LOOPBACK);
  struct Case {
    const char* row;
    bool match;
    uid_t uid;
  };
  const Case cases[] = {
      {"   3: 0100007F:A1B2 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 123456 1 "
       "0000000000000000 20 4 30 10 -1",
       true, 1000},
      // IPv4-mapped form in the tcp6 table.
      {"   0: 0000000000000000FFFF00000100007F:A1B2 0000000000000000FFFF00000100007F:1F90 01 "
       "00000000:00000000 00:00000000 00000000  1001        0 777 1 0000000000000000 20 4 30 10 -1",
       true, 1001},
      // A closing socket in its minimal form shows uid 0 and no inode: no owner.
      {"   4: 0100007F:A1B2 0100007F:1F90 06 00000000:00000000 03:00001234 00000000     0        0 0 3 "
       "0000000000000000",
       false, 0},
      // The listener's own end of the connection (directions swapped).
      {"   5: 0100007F:1F90 0100007F:A1B2 01 00000000:00000000 00:00000000 00000000  1000        0 99 1 "
       "0000000000000000 20 4 30 10 -1",
       false, 0},
      {"  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode", false, 0},
  };
  for (const Case& c : cases) {
    uid_t uid = 4242;
    EXPECT_EQ(socket_table_row_matches(c.row, lo, 0xA1B2, lo, 0x1F90, uid), c.match) << c.row;
    if (c.match) {
      EXPECT_EQ(uid, c.uid) << c.row;
    }
  }
}

// One look-up object answers one question after another on its kept
// socket: a socket that is not there (asked in both address forms) leaves
// no answer behind that a later question could take for its own, and only
// the very connection asked for answers.
TEST(SocketOwnerLookup, AnswersEachOfManyQuestionsOnItsOwn) {
  int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(server, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(server, 4), 0);
  ASSERT_EQ(::getsockname(server, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  sockaddr_in local{};
  len = sizeof local;
  ASSERT_EQ(::getsockname(client, reinterpret_cast<sockaddr*>(&local), &len), 0);
  const std::uint32_t lo = htonl(INADDR_LOOPBACK);
  const std::uint16_t from = ntohs(local.sin_port), to = ntohs(sa.sin_port);
  const std::uint16_t unused = static_cast<std::uint16_t>(from == 1 ? 2 : 1);

  SocketOwnerLookup owners;
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(owners.owner(lo, from, lo, to), std::optional<uid_t>(::geteuid())) << round;
    EXPECT_EQ(owners.owner(lo, unused, lo, to), std::nullopt) << round;
    // A socket listening on the asked sender's port is not that sender: the
    // kernel's look-up falls back to listeners when no connection matches.
    EXPECT_EQ(owners.owner(lo, to, lo, unused), std::nullopt) << round;
  }
  ::close(client);
  ::close(server);
}

class ListenerConnections : public kyt::testing::KytTest {};

int connect_to(const std::string& address) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Our own socket is found with this user as its owner; a half-written frame
// on one connection does not stop a whole frame on another.
TEST_F(ListenerConnections, OwnSenderIsKnownAndAStalledFrameHoldsNobodyUp) {
  auto env = kyt.enter();
  auto listener = AgentListener::bind("alpha", 50, kyt.kyt_home() / "ulkery");
  ASSERT_TRUE(listener) << listener.error();
  int stalled = connect_to(listener->address());
  ASSERT_GE(stalled, 0);
  sockaddr_in local{}, peer{};
  socklen_t l1 = sizeof local, l2 = sizeof peer;
  ASSERT_EQ(getsockname(stalled, reinterpret_cast<sockaddr*>(&local), &l1), 0);
  ASSERT_EQ(getpeername(stalled, reinterpret_cast<sockaddr*>(&peer), &l2), 0);
  EXPECT_EQ(loopback_socket_owner(local.sin_addr.s_addr, ntohs(local.sin_port), peer.sin_addr.s_addr,
                                  ntohs(peer.sin_port)),
            std::optional<uid_t>(geteuid()));
  ASSERT_EQ(write(stalled, "\0\0\0\x20", 4), 4);  // announces 32 bytes, sends none

  bool delivered = false;
  std::thread sender([&] {
    const DeliveryOptions listener_only{.registry_dir = kyt.kyt_home() / "ulkery", .store = StoreRule::Never};
    delivered = deliver("alpha", {"scout", "through"}, listener_only) == LocalDelivery::Delivered;
  });
  std::optional<ReceivedFrame> frame;
  for (int i = 0; i < 40 && !frame; ++i) frame = listener->accept_one_frame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->message(), (AgentMessage{"scout", "through"}));
  EXPECT_TRUE(frame->acknowledge());
  sender.join();
  EXPECT_TRUE(delivered);
  close(stalled);
}

// True once the socket from `port` to the listener names no owner: its
// sender closed and the kernel has answered the close.
bool sender_socket_gone(const AgentListener& listener, std::uint16_t port) {
  const std::string& a = listener.address();
  const auto to = static_cast<std::uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
  return !loopback_socket_owner(htonl(INADDR_LOOPBACK), port, htonl(INADDR_LOOPBACK), to);
}

// A sender that writes its frame and closes at once, without waiting for
// the ack, is still known as this user's though the listener looks only
// once the sender's socket has gone (named by the kernel no more): its
// frame is shown. A stranger doing the same is refused, and as a stranger:
// no line says an unknown sender was refused.
TEST_F(ListenerConnections, ASenderThatClosesAtOnceIsHeardAndAClosedStrangerIsNot) {
  auto env = kyt.enter();
  auto listener = AgentListener::bind("alpha", 50, kyt.kyt_home() / "ulkery");
  ASSERT_TRUE(listener) << listener.error();
  std::vector<std::string> notes;
  listener->set_refusal_note([&](std::string_view line) { notes.emplace_back(line); });
  const auto next_frame = [&] {
    std::optional<ReceivedFrame> frame;
    for (int i = 0; i < 10 && !frame; ++i) frame = listener->accept_one_frame();
    return frame;
  };
  // The sender's port, once its socket has gone; 0 when it could not send.
  const auto send_and_close = [&](const std::string& body) -> std::uint16_t {
    int fd = connect_to(listener->address());
    if (fd < 0) return 0;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    const bool written = ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
                         write_agent_frame(fd, "scout", body).has_value();
    ::close(fd);
    if (!written) return 0;
    const std::uint16_t port = ntohs(local.sin_port);
    return kyt::testing::eventually([&] { return sender_socket_gone(*listener, port); }) ? port : 0;
  };

  ASSERT_NE(send_and_close("closed at once"), 0);
  auto frame = next_frame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->message(), (AgentMessage{"scout", "closed at once"}));
  EXPECT_TRUE(notes.empty());

  if (::geteuid() != 0) GTEST_SKIP() << "a stranger needs another user";
  const pid_t stranger = ::fork();
  ASSERT_GE(stranger, 0);
  if (stranger == 0) {
    const bool as_other = ::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0;
    ::_exit(as_other && send_and_close("from a stranger") != 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(stranger, &status, 0), stranger);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(next_frame());
  EXPECT_TRUE(notes.empty());
}

// A frame whose sender no one could name when it was accepted is refused
// unacknowledged, and one line names it: the listener, who it says it is
// from and the sender's port.
TEST_F(ListenerConnections, AFrameOfASenderNobodyCouldNameIsRefusedInOneLine) {
  auto env = kyt.enter();
  auto listener = AgentListener::bind("alpha", 50, kyt.kyt_home() / "ulkery");
  ASSERT_TRUE(listener) << listener.error();
  listener->set_owner_lookup([](const sockaddr_in&, const sockaddr_in&) { return std::optional<uid_t>(); });
  std::vector<std::string> notes;
  listener->set_refusal_note([&](std::string_view line) { notes.emplace_back(line); });
  int fd = connect_to(listener->address());
  ASSERT_GE(fd, 0);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len), 0);
  ASSERT_TRUE(write_agent_frame(fd, "sc\x1bout", "who am I"));
  for (int i = 0; i < 10 && notes.empty(); ++i) EXPECT_FALSE(listener->accept_one_frame());
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0], fmt::format("SENDER_UNKNOWN:alpha: refused a frame signed scout from port {}: its sender had "
                                  "closed, and the kernel no longer named who it was, before the listener could look "
                                  "(a sender that half-closes and waits for the ack is always known)",
                                  ntohs(local.sin_port)));
  char c = 0;
  EXPECT_EQ(::read(fd, &c, 1), 0);  // closed without the ack
  ::close(fd);
}

// A frame that is there when its connection is accepted is taken in the
// same wait: a wake that ends the wait at that moment does not leave it
// behind for another round.
TEST_F(ListenerConnections, FrameThatCameWithItsConnectionIsTakenAtOnce) {
  auto env = kyt.enter();
  auto listener = AgentListener::bind("alpha", 50, kyt.kyt_home() / "ulkery");
  ASSERT_TRUE(listener) << listener.error();
  int sender = connect_to(listener->address());
  ASSERT_GE(sender, 0);
  ASSERT_TRUE(write_agent_frame(sender, "scout", "here"));
  // Nothing unacknowledged on the sender's side: the frame is in the
  // listener's receive queue.
  ASSERT_TRUE(kyt::testing::eventually([&] {
    int unacked = -1;
    return ::ioctl(sender, SIOCOUTQ, &unacked) == 0 && unacked == 0;
  }));
  // ... and its connection accepted.
  ASSERT_TRUE(kyt::testing::eventually([&] {
    pollfd p{listener->accept_ready_fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }));
  int wake = ::eventfd(1, EFD_CLOEXEC);  // readable already
  ASSERT_GE(wake, 0);
  auto frame = listener->accept_frame_or_wake(wake, std::nullopt);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->message(), (AgentMessage{"scout", "here"}));
  ::close(wake);
  ::close(sender);
}

// Frames whose connections queued up while the listener was busy are each
// taken, one per wait, none left behind.
TEST_F(ListenerConnections, FramesThatQueuedTogetherAreEachTaken) {
  auto env = kyt.enter();
  auto listener = AgentListener::bind("alpha", 50, kyt.kyt_home() / "ulkery");
  ASSERT_TRUE(listener) << listener.error();
  std::vector<int> senders;
  for (int i = 0; i < 3; ++i) {
    int fd = connect_to(listener->address());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(write_agent_frame(fd, "scout", "m" + std::to_string(i)));
    senders.push_back(fd);
  }
  ASSERT_TRUE(kyt::testing::eventually([&] {
    for (int fd : senders) {
      int unacked = -1;
      if (::ioctl(fd, SIOCOUTQ, &unacked) != 0 || unacked != 0) return false;
    }
    return true;
  }));
  std::vector<std::string> bodies;
  for (int i = 0; i < 40 && bodies.size() < senders.size(); ++i) {
    if (auto frame = listener->accept_one_frame()) {
      bodies.push_back(frame->message().body);
      EXPECT_TRUE(frame->acknowledge());
    }
  }
  std::sort(bodies.begin(), bodies.end());
  EXPECT_EQ(bodies, (std::vector<std::string>{"m0", "m1", "m2"}));
  for (int fd : senders) ::close(fd);
}

// Out of descriptors, the listener pauses accepting and serves again once
// descriptors are free.
TEST_F(ListenerConnections, KeepsServingAfterRunningOutOfDescriptors) {
  auto env = kyt.enter();
  auto listener = AgentListener::bind("alpha", 50, kyt.kyt_home() / "ulkery");
  ASSERT_TRUE(listener) << listener.error();
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  if (client >= 200) GTEST_SKIP() << "too many descriptors open already";
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit tight = old;
  tight.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<int> filler;
  for (int fd; (fd = dup(client)) >= 0;) filler.push_back(fd);
  ASSERT_EQ(errno, EMFILE);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  const std::string& address = listener->address();
  sa.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_TRUE(write_agent_frame(client, "scout", "later"));
  // No descriptor for the accepted connection: nothing comes through yet.
  EXPECT_FALSE(listener->accept_one_frame());
  for (int fd : filler) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  std::optional<ReceivedFrame> frame;
  for (int i = 0; i < 40 && !frame; ++i) frame = listener->accept_one_frame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->message(), (AgentMessage{"scout", "later"}));
  close(client);
}

// A message from another node carries its seen key: the listener records
// the key with a claimed spool copy as it takes the frame, so a sender that
// dies right after the ack leaves the key recorded, and the next sender of
// the same message is told "duplicate" while nothing is shown again. A
// frame dropped unshown leaves its copy to the drain.
TEST_F(ListenerConnections, SeenKeyIsRecordedWithTheFrameAndItsCopyGoesOnlyOnceShown) {
  auto env = kyt.enter();
  const auto dir = kyt.kyt_home() / "ulkery";
  const auto perch = store::perch_dir("alpha");
  // A copy is stored only into a perch that is there.
  std::filesystem::create_directories(perch);
  ASSERT_TRUE(store::write_info_json(perch, store::InfoJson::new_record("alpha", "1", 1, "s", "ready_agent")));
  auto listener = AgentListener::bind("alpha", 50, dir);
  ASSERT_TRUE(listener) << listener.error();
  const auto next_frame = [&] {
    std::optional<ReceivedFrame> frame;
    for (int i = 0; i < 40 && !frame; ++i) frame = listener->accept_one_frame();
    return frame;
  };

  // A sender that reads the ack and ends without remembering anything.
  int first = connect_to(listener->address());
  ASSERT_GE(first, 0);
  ASSERT_TRUE(write_agent_frame(first, "carol", "one", "beta/op-1"));
  auto frame = next_frame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->message(), (AgentMessage{"carol", "one", "beta/op-1"}));
  EXPECT_EQ(store::Spool::seen_op(perch, "beta/op-1", "carol", "one"), true);
  EXPECT_EQ(store::Spool::pending_count(perch), 1);                      // held while shown
  EXPECT_EQ(store::Spool::claim_pending(perch, {})->size(), 0u);  // but not shown from the spool
  EXPECT_TRUE(frame->acknowledge());
  EXPECT_EQ(store::Spool::pending_count(perch), 0);
  close(first);

  // The same message again: closed unshown, and the sender stores nothing.
  const DeliveryOptions remote{.registry_dir = dir, .store = StoreRule::OnlyTied, .seen_key = "beta/op-1"};
  std::optional<DeliveryResult> again;
  std::thread resend([&] { again = deliver("alpha", {"carol", "one"}, remote); });
  EXPECT_FALSE(next_frame());
  resend.join();
  EXPECT_EQ(again, DeliveryResult(LocalDelivery::Duplicate));
  EXPECT_EQ(store::Spool::pending_count(perch), 0);

  // Taken but dropped unshown (its listener ended first): the copy is pending again.
  int second = connect_to(listener->address());
  ASSERT_GE(second, 0);
  ASSERT_TRUE(write_agent_frame(second, "carol", "two", "beta/op-2"));
  frame = next_frame();
  ASSERT_TRUE(frame);
  frame.reset();
  close(second);
  auto rows = store::Spool::claim_pending(perch, {});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].from_id, "carol");
  EXPECT_EQ((*rows)[0].body, "two");
}

// A sender that gave up on a frame the listener then showed: without a
// seen key the sender stores the message tied to the connection, and the
// listener's record that it was shown makes that store a no-op. With a key
// the listener recorded, the sender stores nothing, so no record may be
// left: the next store tied to that connection's reference comes from a
// later connection that reused the sender's port, and it must be kept.
TEST_F(ListenerConnections, AShownFrameWhoseSenderGaveUpIsSettledOnlyWhenItsSenderStoresIt) {
  auto env = kyt.enter();
  const auto perch = store::perch_dir("alpha");
  auto listener = AgentListener::bind("alpha", 50, kyt.kyt_home() / "ulkery");
  ASSERT_TRUE(listener) << listener.error();
  struct Case {
    const char* seen_key;
    bool next_store_kept;
  };
  for (const Case c : {Case{"", false}, Case{"beta/op-9", true}}) {
    SCOPED_TRACE(c.seen_key);
    int sender = connect_to(listener->address());
    ASSERT_GE(sender, 0);
    ASSERT_TRUE(write_agent_frame(sender, "carol", "shown", c.seen_key));
    std::optional<ReceivedFrame> frame;
    for (int i = 0; i < 40 && !frame; ++i) frame = listener->accept_one_frame();
    ASSERT_TRUE(frame);
    // The sender stops waiting: it resets the connection before the ack.
    const linger reset{1, 0};
    ASSERT_EQ(::setsockopt(sender, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    ::close(sender);
    (void)frame->acknowledge();
    listener->await_verdicts(std::chrono::seconds(10));
    settle_abandoned_frames(*listener, perch);

    const auto stored = store::Spool::enqueue_after_live(perch, "carol", "next", "default", "any", false, frame->ref(), 0);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, c.next_store_kept);
    auto rows = store::Spool::claim_pending(perch, {});
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), c.next_store_kept ? 1u : 0u);
    for (const auto& row : *rows) ASSERT_TRUE(store::Spool::mark_delivered(perch, {row.id}));
  }
}

// A registration takes each frame in its id's turn and only while it
// listens: once a stop took its row and ready marker, a frame that comes
// (from another node, with its seen key) is left to its sender with
// nothing recorded, so the sender stores it and says so (queued, not
// duplicate), and the registration reads stopped. A frame taken before the
// stop is handed out, to be shown.
TEST_F(ListenerConnections, AStoppedRegistrationTakesNothingAndLeavesTheMessageToItsSender) {
  auto env = kyt.enter();
  const auto dir = kyt.kyt_home() / "ulkery";
  auto reg = register_agent("alpha", std::nullopt);
  ASSERT_TRUE(reg) << reg.error();
  (void)reg->take_initial_backlog();
  const auto address = live_listener_address("alpha", dir);
  ASSERT_TRUE(address);
  const auto send = [&](std::string body, std::string key) {
    const DeliveryOptions remote{.registry_dir = dir,
                                 .listener = ListenerLookup{address},
                                 .store = StoreRule::OnlyTied,
                                 .seen_key = std::move(key)};
    return deliver("alpha", {"carol", std::move(body)}, remote);
  };

  std::optional<DeliveryResult> before;
  std::thread first([&] { before = send("before", "beta/op-1"); });
  std::optional<ReceivedFrame> frame;
  for (int i = 0; i < 40 && !frame; ++i) frame = reg->receive();
  ASSERT_TRUE(frame);
  // The stop comes after the take: the frame is still shown.
  ASSERT_TRUE(store::AgentRegistry::remove("alpha", dir));
  std::filesystem::remove(store::ready_marker_path("alpha"));
  EXPECT_TRUE(frame->acknowledge());
  first.join();
  EXPECT_EQ(before, DeliveryResult(LocalDelivery::Delivered));

  std::optional<DeliveryResult> after;
  std::atomic<bool> sent{false};
  std::thread second([&] {
    after = send("after", "beta/op-2");
    sent = true;
  });
  std::optional<ReceivedFrame> late;
  for (int i = 0; i < 40 && !late && !sent; ++i) late = reg->receive();
  second.join();
  EXPECT_FALSE(late) << late->message().body;
  EXPECT_TRUE(reg->stopped());
  EXPECT_EQ(after, DeliveryResult(LocalDelivery::Queued));
  const auto perch = store::perch_dir("alpha");
  auto rows = store::Spool::pending_rows(perch);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].body, "after");
  EXPECT_TRUE(reg->pending_backlog().empty()) << "a stopped registration claims nothing";
  reg->detach();
}

}  // namespace
}  // namespace kyt::daemon
