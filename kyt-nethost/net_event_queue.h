#pragma once
// The queue of network events bound for one broker client connection, and
// the thread that writes them. Stream readers and the presence log enqueue
// under their own locks (so order is kept) and never write to a socket
// while holding them: a client that stops reading fills only its own queue.
// A stream reader (or a subscribing connection's own thread) may write what
// it queued itself once its locks are released (`push_to_flush`, then
// `flush_here`), sparing the writer thread's wake-up; one writer at a time
// takes events from the front, so the order stays.
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kyt-ipc/conn_writer.h"
#include "kyt-proto/ipc_net_records.h"

namespace kyt::daemon {

using ChunkBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

struct NetEvent {
  enum class Kind { Data, Eof, Presence, Incoming };
  Kind kind = Kind::Data;
  std::uint64_t stream_id = 0;
  std::uint64_t seq = 0;  // Data: the chunk's seq; Eof: next_seq
  ChunkBytes data;
  proto::NetPresenceEvent presence;
  proto::NetStreamInfo incoming;  // Incoming: the stream a peer opened
  std::optional<std::string> error;  // Eof: why reading failed, none for the peer's own end
};

// Frames queued beyond which a stream reader waits and presence events are
// dropped.
inline constexpr std::size_t NET_EVENT_QUEUE_BOUND = 64;

class NetEventQueue {
 public:
  // Starts the writer thread for `writer`; when the system refuses the
  // thread the queue is not `started` and takes no events.
  explicit NetEventQueue(ConnWriterPtr writer, std::size_t bound = NET_EVENT_QUEUE_BOUND);
  // Stops the writer thread; events not yet written are dropped.
  ~NetEventQueue();
  NetEventQueue(const NetEventQueue&) = delete;
  NetEventQueue& operator=(const NetEventQueue&) = delete;

  const ConnWriterPtr& writer() const { return writer_; }
  bool started() const { return started_; }
  // Appends whatever the queue holds (stream events, kept in order).
  void push(NetEvent event);
  // Appends without waking the writer thread: the caller calls flush_here
  // once it holds no lock (the writer thread takes over what is left when
  // it is busy writing).
  void push_to_flush(NetEvent event);
  // Writes the queued events on this thread unless another writer is at
  // it or more than `at_most` are queued (then the writer thread is woken
  // for them); blocks while the client's socket is full, as the writer
  // would.
  void flush_here(std::size_t at_most = SIZE_MAX);
  // Appends unless the queue is full; false when dropped.
  bool try_push(NetEvent event);
  // True when there is room, or the client is gone (nothing waits on a
  // dead queue); waits at most until `until` for room.
  bool wait_room(std::chrono::steady_clock::time_point until);
  // False once a write failed.
  bool alive() const;

 private:
  struct Core {
    std::mutex mu;
    // Each waiter on its own condition, so a frame written wakes only
    // those waiting for room, and an event queued only the writer thread
    // (a writer thread woken while another writer is at it only sleeps
    // again on the lock).
    std::condition_variable work;  // the writer thread: events to take, or stop
    std::condition_variable room;  // wait_room: room freed, the client gone, or stop
    std::deque<NetEvent> items;
    std::size_t bound = 0;
    bool writing = false;  // the writer thread or a flush_here takes events
    std::string body;      // the frame being written, by whoever is `writing`
    bool stop = false;
    bool dead = false;
  };
  static void run(std::shared_ptr<Core> core, ConnWriterPtr writer);
  // Takes the front event and writes it, the lock released meanwhile;
  // `writing` is set by the caller. False when the write failed (then the
  // queue is dead).
  static bool write_front(Core& core, ConnWriter& writer, std::unique_lock<std::mutex>& lock);
  // A failed write: the client is gone.
  static void mark_dead(Core& core);

  ConnWriterPtr writer_;
  std::shared_ptr<Core> core_;
  bool started_ = true;
};

}  // namespace kyt::daemon
