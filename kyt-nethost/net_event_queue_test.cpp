#include "kyt-nethost/net_event_queue.h"

#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kyt-platform/local_socket.h"
#include "kyt-proto/ipc_frame.h"
#include "kyt-proto/net_stream_frame.h"

namespace kyt::daemon {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A queue writing to one end of a socket pair; the test reads the other.
struct Client {
  std::optional<platform::LocalStream> end;
  std::unique_ptr<NetEventQueue> queue;
  explicit Client(std::size_t bound = NET_EVENT_QUEUE_BOUND) {
    auto pair = platform::local_stream_pair();
    EXPECT_TRUE(pair);
    // A small buffer: the queue's own writes soon find it full and leave
    // the rest to the writer thread.
    pair->first.set_send_buffer(32 << 10);
    queue = std::make_unique<NetEventQueue>(std::make_shared<ConnWriter>(std::move(pair->first)), bound);
    end.emplace(std::move(pair->second));
    end->set_read_deadline(Clock::now() + 30s);
  }
  // The seq of the next data frame; -1 when none could be read.
  long long next_seq() {
    auto body = proto::read_frame_body(*end);
    if (!body) return -1;
    auto view = proto::read_net_stream_data_view(*body);
    return view ? static_cast<long long>(view->seq) : -1;
  }
};

NetEvent data(std::uint64_t seq, std::size_t size = 16 << 10) {
  return {NetEvent::Kind::Data, 7, seq, std::make_shared<const std::vector<std::uint8_t>>(size, 0x5a), {}};
}

// Events written here and by the writer thread in turn, while the client
// reads slowly or not at all, arrive once each and in order.
TEST(NetEventQueue, HandOversBetweenCallerAndWriterThreadKeepOrder) {
  Client c;
  constexpr int kEvents = 400, kStretch = 40;
  const auto queue_and_flush = [&](int seq) {
    ASSERT_TRUE(c.queue->wait_room(Clock::now() + 30s));
    c.queue->push_to_flush(data(seq));
    c.queue->flush_here();
  };
  // A first and a last stretch queued while the client reads nothing: the
  // caller's own writes soon find the socket full, and the writer thread,
  // idle until then, must take the rest over.
  std::promise<void> reader_paused, last_stretch_queued;
  for (int i = 0; i < kStretch; ++i) queue_and_flush(i);
  auto reader = std::async(std::launch::async, [&] {
    std::vector<long long> seqs;
    for (int i = 0; i < kEvents; ++i) {
      if (i == kEvents - kStretch) {
        reader_paused.set_value();
        last_stretch_queued.get_future().wait();
      }
      if (i % 50 == 0) std::this_thread::sleep_for(5ms);
      seqs.push_back(c.next_seq());
    }
    return seqs;
  });
  for (int i = kStretch; i < kEvents - kStretch; ++i) {
    if (i % 3 == 0) {
      c.queue->push(data(i));
    } else {
      queue_and_flush(i);
    }
  }
  reader_paused.get_future().wait();
  for (int i = kEvents - kStretch; i < kEvents; ++i) queue_and_flush(i);
  last_stretch_queued.set_value();
  const auto seqs = reader.get();
  for (int i = 0; i < kEvents; ++i) ASSERT_EQ(seqs[i], i);
}

// A full queue makes wait_room wait; the client reading again wakes it
// well before its deadline, and a client gone frees every waiter at once.
TEST(NetEventQueue, RoomWaitersWakeWhenTheClientReadsOrGoes) {
  Client c(4);
  // Filled: the socket holds what the writer thread got out, the queue
  // the rest.
  int pushed = 0;
  for (; c.queue->wait_room(Clock::now() + 200ms); ++pushed) {
    ASSERT_LT(pushed, 1000) << "the queue never filled";
    c.queue->push(data(pushed));
  }
  const auto deadline = Clock::now() + 20s;
  auto waiting = std::async(std::launch::async, [&] { return c.queue->wait_room(deadline); });
  std::this_thread::sleep_for(50ms);
  auto reader = std::async(std::launch::async, [&] {
    for (int i = 0; i < pushed; ++i)
      if (c.next_seq() != i) return false;
    return true;
  });
  EXPECT_TRUE(waiting.get());
  EXPECT_LT(Clock::now(), deadline);
  EXPECT_TRUE(reader.get());

  // Full again, then the client goes: writes fail and nobody waits.
  for (int i = 0; c.queue->wait_room(Clock::now() + 200ms) && i < 1000; ++i) c.queue->push(data(i));
  auto gone = std::async(std::launch::async, [&] { return c.queue->wait_room(Clock::now() + 20s); });
  std::this_thread::sleep_for(50ms);
  const auto t0 = Clock::now();
  c.end.reset();
  EXPECT_TRUE(gone.get());
  EXPECT_LT(Clock::now() - t0, 10s);
  EXPECT_FALSE(c.queue->alive());
}

}  // namespace
}  // namespace kyt::daemon
