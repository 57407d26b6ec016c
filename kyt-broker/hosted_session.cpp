// A hosted session's output path: numbering and keeping each piece of
// output, handing it to the viewers and the controller without waiting, and
// the stall rules that take control away from a controller that cannot keep
// up.
#include "kyt-broker/hosted_session.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "kyt-broker/broker_state.h"
#include "kyt-delivery/endpoint_perch.h"
#include "kyt-ipc/unix_clock.h"
#include "kyt-platform/broken_pipe.h"
#include "kyt-proto/ipc_session_records.h"
#include "kyt-store/decimal_text.h"
#include "kyt-store/perch_store.h"

namespace kyt::daemon {
namespace {

constexpr std::chrono::milliseconds kDefaultWriteDeadline{15'000};

// These belong to the whole process, not to one session. Evictions in different sessions run under
// different session locks, so the values are atomic. The count rises before the time is stored, so
// a reader between the two steps can see the new count with the previous time.
std::atomic<std::uint64_t> g_stall_evictions{0};
std::atomic<std::uint64_t> g_last_stall_eviction_ms{0};

}  // namespace

// The clock has its own mutex, so marking a write does not need the session lock.
void WriteClock::mark(bool start, SteadyTime now) {
  std::lock_guard lock(mutex_);
  if (start) {
    started_ = now;
  } else {
    started_.reset();
  }
}

std::optional<SteadyTime> WriteClock::started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

SessionState::SessionState(std::uint64_t id, std::string endpoint_id, std::uint16_t r, std::uint16_t c,
                           std::uint64_t capacity)
    : screen(r, c),
      endpoint(std::move(endpoint_id)),
      control_generation(std::make_shared<std::atomic<std::uint64_t>>(0)),
      resume_counter(std::make_shared<std::atomic<std::uint64_t>>(0)),
      session_id(id),
      ring_capacity(capacity),
      rows(r),
      cols(c) {}

void HostedSession::on_output(std::span<const std::uint8_t> piece) {
  FanOutResult result;
  {
    auto state = lock_output_ring(*this);
    result = append_output_and_fan_out(*state, piece);
  }
  if (!result.controller_stalled) return;
  // Let go of the lock between the two steps, so a subscribe may install a
  // new controller meanwhile; the generation check keeps that one in place.
  auto state = lock_output_ring(*this);
  // The controller may already be gone, or be a different one. If the stall was seen at generation
  // 3 and a subscribe has since raised it to 4, the check fails and the newcomer keeps control.
  if (state->controller && state->control_generation->load() == result.generation_seen) {
    state->controller.reset();
    set_perch_control_marks(*state);
  }
}

// A viewer gets no grace period: one refused message drops it. Callers hold the session lock and
// rewrite the perch viewer count when the result is not zero.
std::size_t hand_to_viewers(SessionState& state, const std::shared_ptr<const std::string>& body) {
  std::size_t removed = 0;
  for (auto it = state.viewers.begin(); it != state.viewers.end();) {
    if (it->second.sender.try_send(Outgoing{body, std::nullopt}) == Offer::Accepted) {
      ++it;
      continue;
    }
    // Set before the erase closes the channel, so a writer that finds its channel closed can
    // already see that it was evicted.
    it->second.evicted->store(true);
    it = state.viewers.erase(it);  // closes its channel: its writer drains, then tells the client
    ++removed;
  }
  return removed;
}

// Runs under the session lock, which keeps numbering, ring order and hand-off order the same. The
// envelope is serialized once and shared by all subscribers.
FanOutResult append_output_and_fan_out(SessionState& state, std::span<const std::uint8_t> piece, SteadyTime now) {
  const std::uint64_t seq = state.next_seq++;
  std::string bytes(reinterpret_cast<const char*>(piece.data()), piece.size());
  auto body = std::make_shared<const std::string>(proto::output_envelope(state.session_id, seq, piece).serialize());
  state.ring.push(OutputChunk{seq, std::move(bytes)}, state.ring_capacity);

  if (!state.viewers.empty() && hand_to_viewers(state, body) > 0) set_perch_viewer_count(state);

  FanOutResult result;
  // Read under the same lock as the hand-off, so it identifies the very controller that is judged
  // below.
  result.generation_seen = state.control_generation->load();
  if (state.controller) {
    Controller& c = *state.controller;
    switch (c.sender.try_send(Outgoing{body, seq})) {
      case Offer::Accepted:
        c.last_handoff = now;
        break;
      case Offer::Closed:
        result.controller_stalled = true;
        break;
      case Offer::Full:
        // Only an accepted message moves last_handoff. If the last one was at 10 s, a full channel
        // at 14.9 s is tolerated and one at 15 s counts as stalled. This is checked only when
        // output arrives.
        result.controller_stalled = now - c.last_handoff >= kControllerFullLimit;
        break;
    }
  }
  state.screen.feed(piece);
  return result;
}

std::chrono::milliseconds brain_write_deadline() {
  const char* raw = std::getenv("KYT_BRAIN_WRITE_DEADLINE_MS");
  if (raw == nullptr) return kDefaultWriteDeadline;
  auto ms = store::parse_u64_decimal(raw);
  // Durations past what the clock can hold are as good as "never".
  if (!ms) return kDefaultWriteDeadline;
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count());
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(std::min(*ms, kMax)));
}

bool controller_write_stalled(const Controller* controller, SteadyTime now, std::chrono::milliseconds deadline) {
  if (controller == nullptr) return false;
  auto started = controller->clock->started();
  // No start time means the writer is between frames, so an idle controller is not stalled however
  // long it waits.
  if (!started) return false;
  // The writer may mark its start after the caller took `now`; that counts as zero time blocked,
  // not negative. With a deadline of 0, any write in progress is therefore stalled.
  auto blocked = now > *started ? now - *started : SteadyTime::duration::zero();
  return blocked >= deadline;
}

// This catches a writer stuck in a single frame even when its channel has room and no new output
// arrives, which the check in append_output_and_fan_out() cannot see. The caller holds the session
// lock.
bool evict_stalled_controller(SessionState& state, SteadyTime now, PerchMarks marks) {
  const auto deadline = brain_write_deadline();
  if (!controller_write_stalled(state.controller ? &*state.controller : nullptr, now, deadline)) return false;
  platform::write_stderr(fmt::format(
      "BRAIN_SUBSCRIBER_STALL_EVICT:{} \u2014 controller writer blocked > {}ms on a suspended/black-holed brain "
      "conn; detached, driven_by released [REQ-HAZARD-BROKER-VIEWER-BRAIN-DECOUPLE]\n",
      state.session_id, deadline.count()));
  note_stall_eviction(unix_now_ms());
  state.controller.reset();
  if (marks == PerchMarks::Write) set_perch_control_marks(state);
  return true;
}

// The pointer is only compared, never dereferenced. One connection may hold control and several
// viewers at once. Viewers removed here are not flagged as evicted, since they did not fall
// behind.
void release_writer_subscriptions(SessionState& state, const ConnWriter* writer) {
  if (state.controller && state.controller->writer.get() == writer) {
    state.controller.reset();
    set_perch_control_marks(state);
  }
  const std::size_t before = state.viewers.size();
  std::erase_if(state.viewers, [writer](const auto& entry) { return entry.second.writer.get() == writer; });
  if (state.viewers.size() != before) set_perch_viewer_count(state);
}

// The shared pointers keep the writers alive after the session lock is released, so the exit
// watcher can send to them without holding it. A connection with several subscriptions appears
// once for each.
std::vector<ConnWriterPtr> session_writers(const SessionState& state) {
  std::vector<ConnWriterPtr> out;
  if (state.controller) out.push_back(state.controller->writer);
  for (const auto& [id, viewer] : state.viewers) out.push_back(viewer.writer);
  return out;
}

void set_perch_control_marks(const SessionState& state) {
  if (state.ended) return;
  auto perch = endpoint_perch(state.endpoint);
  if (!perch) return;
  std::optional<std::string_view> by;
  // A controller without a name, such as the one op_spawn() installs, leaves driven_by empty while
  // controlled is still true.
  if (state.controller && state.controller->by) by = *state.controller->by;
  (void)store::set_info_driven_by(*perch, by);
  (void)store::set_info_controlled(*perch, state.controller.has_value());
}

void set_perch_viewer_count(const SessionState& state) {
  if (state.ended) return;
  auto perch = endpoint_perch(state.endpoint);
  if (!perch) return;
  (void)store::set_info_viewer_count(*perch, static_cast<std::uint32_t>(state.viewers.size()));
}

void clear_perch_control_marks(SessionState& state) {
  // Set before the perch lookup, so it holds even when there is no perch. The marks are then
  // written directly, because the two setters above return early once the session has ended.
  state.ended = true;
  auto perch = endpoint_perch(state.endpoint);
  if (!perch) return;
  (void)store::set_info_driven_by(*perch, std::nullopt);
  (void)store::set_info_controlled(*perch, false);
  (void)store::set_info_viewer_count(*perch, 0);
}

void note_stall_eviction(std::uint64_t unix_ms) {
  g_stall_evictions.fetch_add(1);
  g_last_stall_eviction_ms.store(unix_ms);
}

std::uint64_t stall_evict_count() { return g_stall_evictions.load(); }
std::uint64_t stall_evict_last_ms() { return g_last_stall_eviction_ms.load(); }

}  // namespace kyt::daemon
