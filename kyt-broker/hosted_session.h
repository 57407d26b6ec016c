#pragma once
// One hosted session's shared state: its screen model, its recent output,
// the one connection in control and the viewers, and everything that moves
// output from the program to them. Output never waits for a client: every
// subscriber has its own bounded channel and its own writer thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kyt-broker/output_ring.h"
#include "kyt-ipc/bounded_channel.h"
#include "kyt-ipc/conn_writer.h"
#include "kyt-platform/local_socket.h"
#include "kyt-term/reader.h"
#include "kyt-term/screen.h"

namespace kyt::daemon {

using SteadyTime = std::chrono::steady_clock::time_point;

inline constexpr std::size_t kControllerChannelCapacity = 4096;
inline constexpr std::size_t kViewerChannelCapacity = 256;
inline constexpr std::size_t kViewerCap = 32;
// How long a controller's channel may stay full before it loses control.
inline constexpr std::chrono::seconds kControllerFullLimit{5};

// A message for a subscriber's writer thread: one encoded envelope, shared
// by every subscriber it goes to, and the seq when it is an "output" event.
struct Outgoing {
  std::shared_ptr<const std::string> body;
  std::optional<std::uint64_t> seq;
};

// When the controller's writer thread began writing its current frame;
// empty between writes.
class WriteClock {
 public:
  // Sets the clock to `now` when `start`, empties it otherwise.
  void mark(bool start, SteadyTime now = std::chrono::steady_clock::now());
  // The start of the write in progress, or nullopt.
  std::optional<SteadyTime> started() const;

 private:
  mutable std::mutex mutex_;
  std::optional<SteadyTime> started_;
};

// The one connection in control of a session.
struct Controller {
  ChannelSender<Outgoing> sender;
  std::optional<std::string> by;
  SteadyTime last_handoff;
  ConnWriterPtr writer;
  std::shared_ptr<WriteClock> clock;
  std::shared_ptr<std::atomic<bool>> writer_done;  // set when its writer thread ends
  // Ready once its writer thread wrote the replay (or gave up on it).
  std::shared_future<void> replayed;
};

// One viewer subscription.
struct ViewerSlot {
  ChannelSender<Outgoing> sender;
  ConnWriterPtr writer;
  std::shared_ptr<std::atomic<bool>> evicted;  // set when dropped for falling behind
  // Ready once its writer thread wrote the size and the replay (or gave up).
  std::shared_future<void> replayed;
};

struct SessionState {
  SessionState(std::uint64_t session_id, std::string endpoint, std::uint16_t rows, std::uint16_t cols,
               std::uint64_t ring_capacity);

  term::Screen screen;
  std::optional<Controller> controller;
  OutputRing ring;
  std::string endpoint;  // empty when the session has none
  std::shared_ptr<std::atomic<std::uint64_t>> control_generation;
  std::map<std::uint64_t, ViewerSlot> viewers;
  // Connections a control request of the same requester replaced: each
  // was told it was displaced, so a later control request of theirs is
  // stale (a relay catching up on its output) and takes nothing back.
  std::vector<std::weak_ptr<ConnWriter>> displaced;
  std::shared_ptr<std::atomic<std::uint64_t>> resume_counter;
  std::uint64_t session_id = 0;
  std::uint64_t next_seq = 0;
  std::uint64_t ring_capacity = 4096;
  std::uint64_t next_viewer_id = 0;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  // Set by the exit watcher when it clears the perch marks; from then on no
  // mark is written for this session, so a late subscribe or "sessions" row
  // cannot mark an ended program as controlled.
  bool ended = false;
};

// A session's state behind its lock. The reader thread hands it each piece
// of output (as its OutputSink).
class HostedSession : public term::OutputSink {
 public:
  HostedSession(std::uint64_t session_id, std::string endpoint, std::uint16_t rows, std::uint16_t cols,
                std::uint64_t ring_capacity)
      : state_(session_id, std::move(endpoint), rows, cols, ring_capacity) {}

  // Appends the piece and fans it out; when that finds the controller
  // stalled and no new controller came in meanwhile, removes it.
  void on_output(std::span<const std::uint8_t> piece) override;

 private:
  friend class LockedSession;
  std::mutex mutex_;
  SessionState state_;
};

// Access to a session's state while holding its lock.
class LockedSession {
 public:
  explicit LockedSession(HostedSession& session) : lock_(session.mutex_), state_(&session.state_) {}
  SessionState& operator*() const { return *state_; }
  SessionState* operator->() const { return state_; }

 private:
  std::unique_lock<std::mutex> lock_;
  SessionState* state_;
};

// Takes the session's lock.
inline LockedSession lock_output_ring(HostedSession& session) { return LockedSession(session); }

struct FanOutResult {
  bool controller_stalled = false;
  std::uint64_t generation_seen = 0;
};

// Numbers the piece, keeps it in the ring, hands it to every viewer (evicting
// those whose channel refuses) and to the controller, and feeds the screen.
// Returns whether the controller is stalled (channel closed, or full for
// 5 s) and the control generation read before the controller hand-off.
FanOutResult append_output_and_fan_out(SessionState& state, std::span<const std::uint8_t> piece,
                                       SteadyTime now = std::chrono::steady_clock::now());

// Replaces the controller with one writing to `writer`, replaying output
// from `from_seq` (a repaint when 0), and writes the perch marks. False
// when the system refused the controller's writer thread: the session is
// then left without a controller.
bool install_controller(SessionState& state, ConnWriterPtr writer, std::optional<std::string> by,
                        std::uint64_t from_seq, SteadyTime now = std::chrono::steady_clock::now());

// Adds a viewer writing to `writer`: "size" first, then the replay from
// `from_seq` (a repaint when 0). Does not write the perch marks. False, and
// nothing added, when the system refused the viewer's writer thread.
bool add_viewer(SessionState& state, ConnWriterPtr writer, std::uint64_t from_seq);

// Hands `body` to every viewer without waiting; viewers whose channel
// refuses are removed as evicted. Returns how many were removed.
std::size_t hand_to_viewers(SessionState& state, const std::shared_ptr<const std::string>& body);

// The controller write deadline: KYT_BRAIN_WRITE_DEADLINE_MS read now, 15 s
// when unset or not a number (0 is allowed).
std::chrono::milliseconds brain_write_deadline();

// True when `controller` is present and its current frame write began at
// least `deadline` before `now`.
bool controller_write_stalled(const Controller* controller, SteadyTime now, std::chrono::milliseconds deadline);

enum class PerchMarks { Write, Skip };

// When the controller's write has been blocked past brain_write_deadline():
// prints BRAIN_SUBSCRIBER_STALL_EVICT, counts the eviction, removes the
// controller and (with PerchMarks::Write) writes the perch marks. Returns
// whether it evicted.
bool evict_stalled_controller(SessionState& state, SteadyTime now, PerchMarks marks);

// Removes the controller (when it writes to `writer`) and every viewer
// writing to `writer`, rewriting the perch marks that changed.
void release_writer_subscriptions(SessionState& state, const ConnWriter* writer);

// The writers of the controller (first, when present) and of every viewer.
std::vector<ConnWriterPtr> session_writers(const SessionState& state);

// Perch marks in the endpoint's info.json (nothing without an endpoint, or
// once the session has ended; errors dropped): driven_by and controlled from
// the controller; the viewer count; and all three cleared when the program
// has ended (which marks the session ended).
void set_perch_control_marks(const SessionState& state);
void set_perch_viewer_count(const SessionState& state);
void clear_perch_control_marks(SessionState& state);

// Counts one controller stall eviction at Unix time `unix_ms`.
void note_stall_eviction(std::uint64_t unix_ms);

}  // namespace kyt::daemon
