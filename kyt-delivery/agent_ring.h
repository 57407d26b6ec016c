#pragma once
// Ring: send one message to an agent of this machine and wait for the first
// message that comes back to the sender.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kyt-delivery/agent_listener.h"

namespace kyt::daemon {

// How often the ring looks into its own spool when the perch cannot be
// watched (otherwise a write to the spool wakes it).
inline constexpr std::uint32_t kRingPollMs = 50;

struct RingOutcome {
  enum class Kind {
    Reply,               // `reply` holds the first message that arrived
    NoReply,             // the time-out passed
    Queued,              // the target was not listening; the message is spooled
    SentViaOwnListener,  // the sender listens already; the reply goes there
    NoPerch,             // the target has no perch here
    Empty,               // the body is empty after trimming
    Failed,              // setting up the wait or storing the message failed; see `error`
  };
  Kind kind = Kind::NoReply;
  AgentMessage reply;
  // A reply taken live from the listener: acknowledge it once shown.
  std::optional<ReceivedFrame> frame;
  std::string error;
};

// Sends `body` from `sender` to `target` and waits up to `timeout` (clamped
// to ten years) for a reply on a listener of the sender's id and in the
// sender's spool. A sender without a perch folder gets a temporary perch
// that is removed afterwards; an existing folder is never written or
// removed (only a listener row of our own is added and taken away again).
RingOutcome run_ring(std::string_view target, std::string_view sender, std::string_view body,
                     std::chrono::seconds timeout, const std::filesystem::path& registry_dir);

}  // namespace kyt::daemon
