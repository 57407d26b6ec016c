#pragma once
// Relays a terminal attach stream opened by another node to a session this
// node hosts: session output, size changes, the exit and a displacement go
// to the client as attach records; the client's input and resizes go to the
// broker. The broker decides who controls the session; the relay acts on
// the outcome it is told, holds input typed before that outcome, catches a
// controller up once when its output skips ahead, and re-joins an evicted
// viewer.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kyt-brain/stream_dispatcher.h"
#include "kyt-ipc/broker_client.h"
#include "kyt-json/json_value.h"
#include "kyt-proto/attach_record.h"

namespace kyt::brain {

// Sent as the last output when a controller cannot be caught up.
inline constexpr std::string_view kFellBehindNotice =
    "\r\n[kyt: output truncated -- controller fell behind the live ring, frames lost]\r\n";
static_assert(kFellBehindNotice.size() == 80);

// Written to a viewer that fell behind and was evicted, before it watches
// the live output again.
inline constexpr std::string_view kViewerSkippedNotice =
    "\r\n[kyt: output skipped -- this viewer fell behind; watching live output again]\r\n";

// Input bytes the relay holds while the control outcome is pending; from
// this on it takes no more of the client's stream until the outcome came.
inline constexpr std::size_t kMaxPendingInput = std::size_t{1} << 20;

// Input bytes a controller's relay holds while the session's input queue
// is full (the program does not read); from this on it takes no more of
// the client's stream until the program read some, so the transport holds
// the client back however long the program waits. The relay holds at most
// this and one more chunk of the stream.
inline constexpr std::size_t kMaxQueuedInput = std::size_t{1} << 20;

// How long the relay waits before offering input again to a session whose
// input queue was full: first kInputRetryFirst, twice as long after each
// further refusal, at most kInputRetry (a program reading slowly makes
// room soon, one that does not read costs few offers).
inline constexpr std::chrono::milliseconds kInputRetryFirst{1};
inline constexpr std::chrono::milliseconds kInputRetry{20};

// How long the relay waits between asking the session how much of a named
// input that ended it wrote to the program: first kProgressPauseFirst,
// twice as long while nothing more was written, at most kProgressPause.
inline constexpr std::chrono::milliseconds kProgressPauseFirst{2};
inline constexpr std::chrono::milliseconds kProgressPause{50};

// Input bytes one operation offers to the session at most.
inline constexpr std::size_t kInputOfferBytes = proto::kAttachInputOfferBytes;

// The broker's answer to input it could not queue (its queue was full).
inline constexpr std::string_view kInputQueueFull = "input queue of session ";

// Spaces the re-joins of an evicted viewer: at least 200 ms apart.
class RejoinPacer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kGap{200};
  // How long a re-join at `now` must wait for the previous one's 200 ms to
  // pass (zero for the first).
  Clock::duration wait_at(Clock::time_point now) const;
  // Records a re-join made at `at`.
  void rejoined(Clock::time_point at) { last_ = at; }

 private:
  std::optional<Clock::time_point> last_;
};

// How an attach ended, failures apart.
struct AttachEnd {
  enum class Kind {
    Exited,     // the session ended; code: the broker's
    Refused,    // the peer may not reach the endpoint, the session is controlled by another, the viewer
                // cap is reached, or the client's input could not be delivered
    Detached,   // the client finished its side of the stream
    Displaced,  // another client took control
  };
  Kind kind = Kind::Detached;
  std::optional<std::int32_t> code;
  bool operator==(const AttachEnd&) const = default;
};

// `Exited(<code>)` (`Exited(none)` without one), `Refused`, `Detached` or
// `Displaced`.
std::string attach_end_debug(const AttachEnd& end);

// The text of the error a controller that cannot be caught up ends with.
std::string fell_behind_text(std::uint64_t wanted_seq);

// Relays the handed attach stream of node `peer_hex` for the session of
// endpoint `label`: `resolved_session` when `use_resolved_session`, else
// the request's own session id. The stream's connection (a reader client)
// carries only the client's records; `session`, a reader client of its
// own, the session's events, its input and their answers; writes to the
// stream go through `writer`. Fails with a broker "error" event's text,
// undecodable input, a read or write failure, or a controller fallen
// behind the live ring. A non-empty `run` (the session's SessionInfo::run)
// is told the client in a session record before any output.
std::expected<AttachEnd, daemon::BrokerError> relay_attach_session(HandedStream& stream, daemon::BrokerClient session,
                                                                   daemon::BrokerClient writer,
                                                                   std::string_view label, std::string_view peer_hex,
                                                                   bool use_resolved_session,
                                                                   std::uint64_t resolved_session,
                                                                   std::string_view run = {});

// The dispatcher's Attach route: refuses a request for an unknown or
// unlabeled session, else relays it.
StreamOutcome serve_attach_route(HandedStream& stream, const ServeInput& input, const json::Value& first);

}  // namespace kyt::brain
