// Attaching subscribers to a session: the controller and viewer writer
// threads, which do every socket write of a subscription so that a slow
// client only ever blocks its own thread.
#include <future>
#include <system_error>
#include <thread>

#include "kyt-broker/hosted_session.h"
#include "kyt-proto/ipc_frame.h"
#include "kyt-proto/ipc_session_records.h"

namespace kyt::daemon {
namespace {

std::shared_ptr<const std::string> encode(const proto::Envelope& envelope) {
  return std::make_shared<const std::string>(envelope.serialize());
}

std::shared_ptr<const std::string> encode_output(std::uint64_t session_id, const OutputChunk& chunk) {
  return encode(proto::output_envelope(
      session_id, chunk.seq,
      std::span(reinterpret_cast<const std::uint8_t*>(chunk.bytes.data()), chunk.bytes.size())));
}

// The chunks a new subscriber starts with: from_seq 0 on a session that has
// produced output gets one repaint of the screen; otherwise the ring from
// from_seq on.
std::vector<OutputChunk> replay_chunks(const SessionState& state, std::uint64_t from_seq) {
  if (from_seq == 0 && state.next_seq > 0) {
    std::string repaint = state.screen.repaint();
    if (!repaint.empty()) return {OutputChunk{state.next_seq - 1, std::move(repaint)}};
  }
  return state.ring.since(from_seq);
}

struct ControllerWriterArgs {
  std::uint64_t session_id;
  ConnWriterPtr writer;
  std::vector<OutputChunk> replay;
  ChannelReceiver<Outgoing> channel;
  std::shared_ptr<std::atomic<std::uint64_t>> resume_counter;
  std::shared_ptr<std::atomic<std::uint64_t>> control_generation;
  std::uint64_t generation;
  std::shared_ptr<WriteClock> clock;
  std::shared_ptr<std::atomic<bool>> done;
  // Set once the replay is written; dropped unset (which readies its
  // future too) when the thread ends before.
  std::promise<void> replayed;
};

// Replays, then writes live output until the channel closes or a write
// fails. Replayed frames are written only while this controller is still in
// control; live frames are written regardless (the channel closes when it
// loses control). The resume counter follows what was written.
void output_writer(ControllerWriterArgs a) {
  for (const OutputChunk& chunk : a.replay) {
    auto body = encode_output(a.session_id, chunk);
    a.clock->mark(true);
    auto sent = a.writer->send_body_if(*body, [&] { return a.control_generation->load() == a.generation; });
    a.clock->mark(false);
    if (sent != ConnWriter::Gated::Written) {
      a.done->store(true);
      return;
    }
    const std::uint64_t next = chunk.seq + 1;
    std::uint64_t cur = a.resume_counter->load();
    while (cur < next && !a.resume_counter->compare_exchange_weak(cur, next)) {
    }
  }
  a.replayed.set_value();
  while (auto msg = a.channel.recv()) {
    a.clock->mark(true);
    const bool ok = a.writer->send_body(*msg->body);
    a.clock->mark(false);
    if (!ok) break;
    if (msg->seq) {
      std::uint64_t expected = *msg->seq;
      a.resume_counter->compare_exchange_strong(expected, *msg->seq + 1);
    }
  }
  a.done->store(true);
}

// Writes the size and the replay (encoded here, not under the session
// lock), then live envelopes until the channel closes or a
// write fails; a viewer dropped for falling behind is told so last.
void subscriber_writer(ConnWriterPtr writer, std::uint64_t session_id, proto::SizeEvent size,
                       std::vector<OutputChunk> replay, ChannelReceiver<Outgoing> channel,
                       std::shared_ptr<std::atomic<bool>> evicted, std::promise<void> replayed) {
  if (!writer->send(proto::record_envelope("size", size))) return;
  for (const OutputChunk& chunk : replay) {
    if (!writer->send_body(*encode_output(session_id, chunk))) return;
  }
  replayed.set_value();
  while (auto msg = channel.recv()) {
    if (!writer->send_body(*msg->body)) return;
  }
  if (evicted->load()) {
    send_envelope(*writer, proto::record_envelope("viewer_evicted", proto::ViewerEvictedEvent{session_id}));
  }
}

}  // namespace

bool install_controller(SessionState& state, ConnWriterPtr writer, std::optional<std::string> by,
                        std::uint64_t from_seq, SteadyTime now) {
  state.controller.reset();
  const std::uint64_t generation = state.control_generation->fetch_add(1) + 1;
  auto [sender, receiver] = make_channel<Outgoing>(kControllerChannelCapacity);
  auto clock = std::make_shared<WriteClock>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::promise<void> replay_written;
  std::shared_future<void> replayed = replay_written.get_future().share();
  try {
    std::thread(output_writer, ControllerWriterArgs{state.session_id, writer, replay_chunks(state, from_seq),
                                                    std::move(receiver), state.resume_counter,
                                                    state.control_generation, generation, clock, done,
                                                    std::move(replay_written)})
        .detach();
  } catch (const std::system_error&) {
    // No thread to spare (a task limit): the session is left without a
    // controller rather than with one nothing writes to.
    set_perch_control_marks(state);
    return false;
  }
  state.controller = Controller{std::move(sender), std::move(by), now,         std::move(writer),
                                std::move(clock),  std::move(done), std::move(replayed)};
  set_perch_control_marks(state);
  return true;
}

bool add_viewer(SessionState& state, ConnWriterPtr writer, std::uint64_t from_seq) {
  auto [sender, receiver] = make_channel<Outgoing>(kViewerChannelCapacity);
  auto evicted = std::make_shared<std::atomic<bool>>(false);
  std::promise<void> replay_written;
  std::shared_future<void> replayed = replay_written.get_future().share();
  try {
    std::thread(subscriber_writer, writer, state.session_id,
                proto::SizeEvent{state.session_id, state.rows, state.cols}, replay_chunks(state, from_seq),
                std::move(receiver), evicted, std::move(replay_written))
        .detach();
  } catch (const std::system_error&) {
    return false;  // no thread to spare (a task limit)
  }
  state.viewers.emplace(state.next_viewer_id++, ViewerSlot{std::move(sender), std::move(writer), std::move(evicted), std::move(replayed)});
  return true;
}

}  // namespace kyt::daemon
