#pragma once
// A hosted session's input path: a bounded channel of byte chunks that many
// senders offer to without waiting, and one input writer thread per session
// that writes the chunks to the pseudo-terminal in order.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kyt-ipc/bounded_channel.h"
#include "kyt-term/pty.h"

namespace kyt::daemon {

using InputChunk = std::string;

// Input bytes a session's channel holds at most, besides its count of
// chunks: past it an offer is Full, as past the depth (a chunk is taken
// into an empty channel whatever its size). A program that does not read
// holds this much of its input here, and the sender the rest.
inline constexpr std::uint64_t kInputQueueBytes = std::uint64_t{1} << 20;

// The bytes in a session's channel: added when a chunk is queued, taken
// off by the input writer once the chunk is written.
using QueuedInputBytes = std::shared_ptr<std::atomic<std::uint64_t>>;

// The sending side of a session's input channel, shared by the session's
// slot, input operations in progress and the session's translation worker.
// The channel closes when the last holder lets go.
struct InputHandle {
  InputHandle(ChannelSender<InputChunk> sender, std::string endpoint,
              QueuedInputBytes queued = std::make_shared<std::atomic<std::uint64_t>>(0))
      : sender(std::move(sender)), endpoint(std::move(endpoint)), queued_bytes(std::move(queued)) {}

  ChannelSender<InputChunk> sender;
  std::string endpoint;  // names the perch that carries the backpressure mark
  std::atomic<bool> backpressure{false};
  std::mutex mark_mutex;  // keeps the perch mark in step with the flag
  QueuedInputBytes queued_bytes;
};

// What a session's translation worker lends the input path.
class InputInterceptor {
 public:
  virtual ~InputInterceptor() = default;
  // Tells the worker that the user typed (every input, replays included).
  virtual void note_user_input() = 0;
  // Keeps `bytes` while the worker is typing a message and returns true;
  // returns false when they should go to the session now.
  virtual bool hold_if_injecting(std::string_view bytes) = 0;
};

// The capacity of a new session's input channel: KYT_INPUT_QUEUE_DEPTH
// read now; 4096 when unset, not a number, 0 or too large.
std::uint64_t input_queue_depth();

// Offers `chunk` to the session's input channel without waiting and keeps
// the perch's backpressure mark in step. Returns Accepted, Full (the
// channel holds its depth of chunks or kInputQueueBytes; the chunk was
// dropped and the mark set) or Closed (the writer has ended; dropped).
Offer queue_session_input(InputHandle& input, InputChunk chunk);

// Sets (true) or removes (false) input_backpressure in the endpoint's
// info.json; nothing for a session without an endpoint. Errors are dropped.
void mark_input_backpressure(const InputHandle& input, bool on);

// The input writer thread's body: writes each chunk whole to the surface,
// in order, until the channel is closed and empty, and takes it off
// `queued` once written. Write errors drop the chunk.
void pty_input_writer(std::shared_ptr<term::PtySurface> surface, ChannelReceiver<InputChunk> input,
                      QueuedInputBytes queued);

}  // namespace kyt::daemon
