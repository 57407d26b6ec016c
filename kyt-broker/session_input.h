#pragma once
// A hosted session's input path: a bounded channel of byte chunks that many
// senders offer to without waiting, and one input writer thread per session
// that writes the chunks to the pseudo-terminal in order.
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kyt-ipc/bounded_channel.h"
#include "kyt-proto/ipc_session_records.h"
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

// How many bytes of a session's input the input writer wrote to the
// program's terminal, in the order they were queued. The count stops at the
// first write that failed (the terminal is gone) and when the program
// ended: bytes written after that never reached the program.
class WrittenInput {
 public:
  // `n` more bytes were written, unless the count stopped.
  void add(std::uint64_t n);
  // Stops the count; later adds change nothing.
  void stop();
  std::uint64_t bytes() const;

 private:
  mutable std::mutex mutex_;
  std::uint64_t bytes_ = 0;
  bool stopped_ = false;
};
using WrittenInputPtr = std::shared_ptr<WrittenInput>;

// Named inputs a session keeps the counts of, at most; the one used least
// recently goes first.
inline constexpr std::size_t kTrackedInputs = 64;

// One named input in a session: what of it was queued (`have`, from its
// first byte), and where in the session's input those bytes stand, until
// the count of written bytes has passed them.
struct TrackedInput {
  std::uint64_t have = 0;
  std::uint64_t written = 0;  // of the pieces no longer in `pieces`
  std::deque<std::pair<std::uint64_t, std::uint64_t>> pieces;  // (place in the session's input, length)
  std::uint64_t last_use = 0;
};

// The sending side of a session's input channel, shared by the session's
// slot, input operations in progress and the session's translation worker.
// The channel closes when the last holder lets go.
struct InputHandle {
  InputHandle(ChannelSender<InputChunk> sender, std::string endpoint,
              QueuedInputBytes queued = std::make_shared<std::atomic<std::uint64_t>>(0),
              WrittenInputPtr written = std::make_shared<WrittenInput>())
      : sender(std::move(sender)),
        endpoint(std::move(endpoint)),
        queued_bytes(std::move(queued)),
        written(std::move(written)) {}

  ChannelSender<InputChunk> sender;
  std::string endpoint;  // names the perch that carries the backpressure mark
  std::atomic<bool> backpressure{false};
  std::mutex mark_mutex;  // keeps the perch mark in step with the flag
  QueuedInputBytes queued_bytes;
  WrittenInputPtr written;  // shared with the input writer

  // Held while a chunk gets its place in the session's input and is queued,
  // so places follow the channel's order; guards the members below.
  std::mutex order_mutex;
  std::uint64_t placed = 0;  // bytes ever queued: the place of the next one
  std::map<std::uint64_t, TrackedInput> inputs;
  std::uint64_t uses = 0;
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
  // Whether the worker is typing a message now (a named input waits then:
  // held bytes would get no place in the session's input).
  virtual bool injecting() { return false; }
};

// The capacity of a new session's input channel: KYT_INPUT_QUEUE_DEPTH
// read now; 4096 when unset, not a number, 0 or too large.
std::uint64_t input_queue_depth();

// Offers `chunk` to the session's input channel without waiting and keeps
// the perch's backpressure mark in step. Returns Accepted, Full (the
// channel holds its depth of chunks or kInputQueueBytes; the chunk was
// dropped and the mark set) or Closed (the writer has ended; dropped).
Offer queue_session_input(InputHandle& input, InputChunk chunk);

// What offering a piece of a named input came to.
struct TrackedOffer {
  enum class Kind {
    Taken,   // the bytes it did not have went into the queue (possibly none)
    Full,    // no room: nothing taken, the backpressure mark set
    Closed,  // the writer has ended: nothing taken
    Gap,     // the piece starts past what the session has of it (or the input is unknown): nothing taken
  };
  Kind kind = Kind::Taken;
  proto::InputTally tally;  // the input's counts after the offer
};

// Offers the piece of input `input_id` that starts at its byte `at`: the
// bytes the session already has are skipped, the rest queued as one chunk
// (as queue_session_input does). An input not known yet is begun when
// `at` is 0.
TrackedOffer queue_tracked_input(InputHandle& input, std::uint64_t input_id, std::uint64_t at, InputChunk chunk);

// The counts of input `input_id`; nullopt when the session does not know
// it. With `open`, an unknown input is begun (and nullopt still returned,
// as it was not known).
std::optional<proto::InputTally> tracked_input(InputHandle& input, std::uint64_t input_id, bool open = false);

// Stops the written count (the program ended) and returns every known
// input's counts as they stand.
std::vector<proto::InputTally> stop_tracked_inputs(InputHandle& input);

// Sets (true) or removes (false) input_backpressure in the endpoint's
// info.json; nothing for a session without an endpoint. Errors are dropped.
void mark_input_backpressure(const InputHandle& input, bool on);

// The input writer thread's body: writes each chunk whole to the surface,
// in order, until the channel is closed and empty, and takes it off
// `queued` once written. Write errors drop the chunk. Counts what the
// terminal took in `written` (when given) as it takes it.
void pty_input_writer(std::shared_ptr<term::PtySurface> surface, ChannelReceiver<InputChunk> input,
                      QueuedInputBytes queued, WrittenInputPtr written = nullptr);

}  // namespace kyt::daemon
