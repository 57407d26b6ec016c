#pragma once
// The digest hub, "kyt-daemon-digest-<hash>.sock": hands out an endpoint's
// digest with a version and keeps followers current. Every request computes
// the digest afresh; the hub keeps the last result per endpoint and pushes
// the changed tail of the turn list to every subscriber whenever a
// computation differs from what it holds.
//
// Requests: "digest_snapshot" (answered by one "digest_result"),
// "digest_reproject" (computes, answers nothing) and "digest_subscribe"
// (the connection then only receives "digest_delta" pushes). Any other kind
// is ignored. Nothing of the hub is persisted; versions start at 0 with
// every daemon.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kyt-ipc/socket_addr.h"
#include "kyt-platform/local_socket.h"
#include "kyt-proto/digest.h"
#include "kyt-proto/ipc_error.h"

namespace kyt::daemon {

// Pushes waiting for one subscriber's connection. A subscriber that stops
// reading must not grow the broker without bound: past kMaxPending updates
// or kMaxPendingBytes the queue is cut off and its connection closed.
class DigestSubscriberQueue {
 public:
  static constexpr std::size_t kMaxPending = 256;
  static constexpr std::size_t kMaxPendingBytes = 16 * 1024 * 1024;

  struct Push {
    std::uint64_t version = 0;
    std::shared_ptr<const std::string> frame_body;  // the "digest_delta" envelope as JSON text
  };

  // Offers a push without blocking; false when the queue no longer takes
  // any (its receiver is gone, or it just overflowed and is now cut off).
  bool offer(Push push);
  // The next push; none once the queue is cut off or closed and drained.
  std::optional<Push> wait_next();
  // The receiving side is gone: offers fail from now on.
  void close_receiver();
  // The hub dropped this queue: wait_next returns none once drained.
  void close_sender();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Push> pending_;
  std::size_t bytes_ = 0;
  bool receiver_gone_ = false;
  bool sender_gone_ = false;
  bool overflowed_ = false;
};

// Computes the turns of an endpoint under a request's overrides.
using DigestComputer = std::function<std::vector<proto::Turn>(std::string_view id, const proto::DigestOverride&)>;

class DigestHub {
 public:
  explicit DigestHub(DigestComputer compute) : compute_(std::move(compute)) {}

  struct Versioned {
    std::vector<proto::Turn> turns;
    std::uint64_t version = 0;
  };

  // Stores a fresh computation of `id` and pushes the change to the
  // subscribers; an equal turn list changes nothing. Returns the turns now
  // held and their version.
  Versioned version_digest(std::string_view id, std::vector<proto::Turn> turns);

  // Computes and stores `id` (the computation runs without the table lock).
  Versioned recompute(std::string_view id, const proto::DigestOverride& over);

  // Registers `queue` for `id` and returns the turns and version it starts
  // from; every later change of `id` is offered to it, without a gap.
  Versioned subscribe(std::string_view id, std::shared_ptr<DigestSubscriberQueue> queue);

  // How many subscribers `id` has (tests).
  std::size_t subscriber_count(std::string_view id);
  // Whether `id` has a slot (tests).
  bool has_slot(std::string_view id);

 private:
  struct Slot {
    std::vector<proto::Turn> turns;
    std::vector<std::shared_ptr<DigestSubscriberQueue>> subscribers;
    std::uint64_t version = 0;
  };

  DigestComputer compute_;
  std::mutex mutex_;
  std::map<std::string, Slot, std::less<>> slots_;
};

// The number of leading positions, up to the shorter length, whose turns are
// equal in both lists.
std::size_t common_turn_prefix(const std::vector<proto::Turn>& a, const std::vector<proto::Turn>& b);

// Serves one connection: the hello (role brain), then requests until the
// peer goes away, or pushes after a subscription. Returns what ended it.
proto::IpcResult<void> serve_digest_conn(platform::LocalStream conn, std::shared_ptr<DigestHub> hub);

// Listens on `addr` and serves each connection on its own detached thread
// until listening or accepting fails for good (running short of descriptors
// or memory only pauses the loop). Connections past the daemon's
// per-socket bound are closed unserved. Returns that failure.
proto::IpcResult<void> serve_digest_hub(const SocketAddr& addr, std::shared_ptr<DigestHub> hub);

}  // namespace kyt::daemon
