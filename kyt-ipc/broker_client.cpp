/*
 * Exchanges framed envelopes with the broker over a local socket and turns what arrives into typed
 * events. A client reads the socket itself or, when opened with a read deadline, lets a detached
 * thread read frames into a shared, mutex-guarded queue. Frames pass from next_frame through
 * decode, where sequence cursors drop repeats and report gaps, to read_event. Operations that
 * expect a reply send their request and then read until it or an error arrives. The functions at
 * the end read one peer stream within a time budget.
 */
#include "kyt-ipc/broker_client.h"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "kyt-codec/base64.h"
#include "kyt-platform/broken_pipe.h"
#include "kyt-proto/ipc_frame.h"
#include "kyt-proto/ipc_handshake.h"
#include "kyt-proto/ipc_kinds.h"
#include "kyt-proto/ipc_socket_names.h"
#include "kyt-proto/net_stream_frame.h"

namespace kyt::daemon {

namespace detail {

// What the reader thread hands the client: frames and the read failure that
// ended it, in the connection's order.
struct ReaderChannel {
  // Guards every member below except bound, which is set before the reader thread starts and not
  // changed afterwards, so the reader may test it without the lock.
  std::mutex mutex;
  std::condition_variable ready;
  std::condition_variable room;  // a frame was taken, or the client is gone
  // A failed read is queued like a frame, so the client takes everything that came before it first
  // and then gets the failure itself.
  std::deque<proto::IpcResult<std::variant<proto::Envelope, StreamDataFrame>>> queue;
  std::size_t bound = 0;          // frames queued at most before the reader waits (0: no bound)
  bool closed = false;            // the reader has ended
  bool receiver_dropped = false;  // the client is gone
  bool woken = false;             // a waker asked the waiting read to return
  std::function<void()> on_frame;  // called (outside the lock) after each frame is queued
};

}  // namespace detail

namespace {

// Gives an error the broker reported as text the kind Io, which keeps it apart from TimedOut, the
// kind next_frame uses for an elapsed deadline or a wake.
BrokerError other_error(std::string text) { return BrokerError{proto::IpcErrc::Io, std::move(text), 0}; }

// The reader threads' start and end lines are diagnostics for the daemon
// log: a command's standard error carries its outcome lines only.
std::atomic<bool> g_reader_lines_logged{false};

// The line end is appended first so that text and newline go out in a single write_stderr call.
void stderr_line(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  platform::write_stderr(text);
}

// Reads one frame. A stream's data, the bulk of what a client receives, in
// the exact form the broker writes it is decoded straight from the body
// (no value tree, no copy of its text); every other frame, and data that
// does not decode as it stands, is read as an envelope.
proto::IpcResult<std::variant<proto::Envelope, StreamDataFrame>> read_client_frame(platform::LocalStream& stream) {
  auto body = proto::read_frame_body(stream);
  if (!body) return std::unexpected(body.error());
  if (auto view = proto::read_net_stream_data_view(*body)) {
    // A failed base64 decode is not reported here: control falls through to the envelope path, and
    // decode() then reports the bad payload.
    if (auto bytes = proto::base64_decode(view->data_b64))
      return StreamDataFrame{view->stream_id, view->seq, std::move(*bytes)};
  }
  auto envelope = proto::Envelope::deserialize(*body);
  if (!envelope) return std::unexpected(proto::IpcError::invalid_data(envelope.error().to_string()));
  return std::move(*envelope);
}

// Body of the reader thread. It ends after queueing the first failed read, or without queueing
// anything once the client is gone. It owns its stream and a share of the channel, so both outlive
// the client for as long as the thread still runs.
void run_reader(platform::LocalStream stream, std::shared_ptr<detail::ReaderChannel> channel, bool logged) {
  if (logged) stderr_line("PUMP_IPC_READER: spawned");
  for (;;) {
    if (channel->bound > 0) {
      // A full queue leaves the next frames in the socket: the broker then
      // holds back what it sends to this connection.
      std::unique_lock lock(channel->mutex);
      // With a bound of 4, the reader waits here while 4 frames are queued and goes on when
      // next_frame takes one. It is the only thread that adds frames, so the room it finds is
      // still there when it queues the frame it reads next.
      channel->room.wait(lock, [&] { return channel->receiver_dropped || channel->queue.size() < channel->bound; });
      if (channel->receiver_dropped) break;
    }
    auto frame = read_client_frame(stream);
    // Noted before the frame is moved into the queue, because the loop needs the outcome after the
    // move.
    const bool failed = !frame.has_value();
    std::function<void()> on_frame;
    {
      std::lock_guard lock(channel->mutex);
      // close() may have run while the read was blocked. It sets this flag before shutting the
      // socket down, so the read failure that causes is dropped here and not queued for nobody.
      if (channel->receiver_dropped) break;
      channel->queue.push_back(std::move(frame));
      // Copied under the lock and called after it is released, so the hook may itself use the
      // client without deadlocking on this mutex. A hook being replaced at that moment can
      // therefore still run once more.
      on_frame = channel->on_frame;
    }
    channel->ready.notify_one();
    if (on_frame) on_frame();
    if (failed) break;
  }
  {
    std::lock_guard lock(channel->mutex);
    // Set only after the last item was queued. A client that finds the queue empty and this flag
    // set knows that nothing more will come.
    channel->closed = true;
  }
  channel->ready.notify_all();
  if (logged) stderr_line("PUMP_IPC_READER: exited");
}

template <class T>
BrokerResult<T> decode_payload(const json::Value& payload) {
  return proto::read_payload<T>(payload);
}

// Applies a "drop, accept or gap" cursor for stream data and presence.
enum class CursorStep { Accept, Drop, Gap };
// The cursor holds the next sequence number expected. With a cursor of 5, seq 4 is a repeat and is
// dropped, seq 7 is a gap, and seq 5 is accepted and moves the cursor to 6. A drop or a gap leaves
// the cursor where it was.
CursorStep strict_step(std::uint64_t& cursor, std::uint64_t seq) {
  if (seq < cursor) return CursorStep::Drop;
  if (seq > cursor) return CursorStep::Gap;
  cursor = seq + 1;
  return CursorStep::Accept;
}

BrokerResult<std::vector<std::uint8_t>> decode_b64(const std::string& text) {
  auto bytes = proto::base64_decode(text);
  if (!bytes) return std::unexpected(BrokerError::invalid_data("invalid base64 in data_b64"));
  return std::move(*bytes);
}

}  // namespace

// ---- connection ----

BrokerResult<BrokerClient> BrokerClient::over_stream(platform::LocalStream stream,
                                                     std::optional<std::chrono::milliseconds> read_deadline,
                                                     std::size_t queue_bound) {
  BrokerClient client;
  // The read deadline decides the mode: without one there is no thread and no channel, and
  // queue_bound has no effect.
  if (read_deadline) {
    // The thread reads from its own handle while the client writes through the original, so a
    // blocked read does not hold up a send.
    auto reader_side = stream.try_clone();
    if (!reader_side) return std::unexpected(BrokerError::from_platform(reader_side.error()));
    auto channel = std::make_shared<detail::ReaderChannel>();
    // Must be set before the thread starts, since the reader tests it without the lock.
    channel->bound = queue_bound;
    try {
      // Read once here and passed by value, so a reader that logs its start also logs its end,
      // even if log_reader_lines() is called in between.
      const bool logged = g_reader_lines_logged.load();
      std::thread thread([s = std::move(*reader_side), channel, logged]() mutable {
        ::pthread_setname_np(::pthread_self(), "pump-ipc-reader");
        run_reader(std::move(s), std::move(channel), logged);
      });
      // Nobody joins the thread. close() makes it end by flag and socket shutdown, and its share
      // of the channel keeps the memory valid until it does.
      thread.detach();
    } catch (const std::system_error&) {
      // A client without its reader could not keep its deadlines, so a thread that cannot be
      // started ends the process.
      stderr_line("spawn pump-ipc-reader thread");
      std::abort();
    }
    client.channel_ = std::move(channel);
    client.read_deadline_ = read_deadline;
  }
  client.stream_.emplace(std::move(stream));
  return client;
}

// The returned function holds its own share of the channel, so it may be called from any thread,
// and also after the client was closed or destroyed. It ends a wait in next_frame, which then
// reports TimedOut; wait_incoming does not look at the flag. Without a reader thread it does
// nothing.
std::function<void()> BrokerClient::waker() const {
  if (!channel_) return [] {};
  return [channel = channel_] {
    {
      std::lock_guard lock(channel->mutex);
      channel->woken = true;
    }
    channel->ready.notify_all();
  };
}

// The hook runs on the reader thread, also for the failed read that ends it. Frames queued before
// the hook was set do not trigger it, so a caller should check for waiting frames once after
// setting it.
void BrokerClient::on_frame_queued(std::function<void()> hook) {
  if (!channel_) return;
  std::lock_guard lock(channel_->mutex);
  channel_->on_frame = std::move(hook);
}

bool BrokerClient::has_send_room(std::size_t n) const { return stream_ && stream_->has_send_room(n); }

// Takes the process id from the socket's peer facts, not from anything the broker says in a frame;
// an unknown or non-positive id gives nullopt.
std::optional<std::uint32_t> BrokerClient::broker_pid() const {
  if (!stream_) return std::nullopt;
  auto peer = stream_->peer();
  if (!peer || peer->pid <= 0) return std::nullopt;
  return static_cast<std::uint32_t>(peer->pid);
}

// Affects readers started after this call; one that is already running keeps the setting it was
// started with.
void BrokerClient::log_reader_lines() { g_reader_lines_logged.store(true); }

// Opens a client without a reader thread, so its reads block on the socket and the deadlines given
// to them do not apply. Use connect_with_reader where a read must be able to time out.
BrokerResult<BrokerClient> BrokerClient::connect(std::string_view socket_name) {
  auto stream = proto::connect_ipc(socket_name);
  if (!stream) return std::unexpected(stream.error());
  return over_stream(std::move(*stream));
}

BrokerResult<BrokerClient> BrokerClient::connect_with_reader(std::string_view socket_name,
                                                             std::chrono::milliseconds read_deadline,
                                                             std::size_t queue_bound) {
  auto stream = proto::connect_ipc(socket_name);
  if (!stream) return std::unexpected(stream.error());
  return over_stream(std::move(*stream), read_deadline, queue_bound);
}

BrokerResult<BrokerClient> BrokerClient::connect_in(const std::filesystem::path& dir, std::string_view socket_name) {
  auto stream = proto::connect_ipc_in(dir, socket_name);
  if (!stream) return std::unexpected(stream.error());
  return over_stream(std::move(*stream));
}

BrokerResult<BrokerClient> BrokerClient::connect_with_reader_in(const std::filesystem::path& dir,
                                                                std::string_view socket_name,
                                                                std::chrono::milliseconds read_deadline,
                                                                std::size_t queue_bound) {
  auto stream = proto::connect_ipc_in(dir, socket_name);
  if (!stream) return std::unexpected(stream.error());
  return over_stream(std::move(*stream), read_deadline, queue_bound);
}

BrokerClient::BrokerClient(BrokerClient&&) noexcept = default;

BrokerClient& BrokerClient::operator=(BrokerClient&& other) noexcept {
  if (this != &other) {
    // Closing first ends the reader of the old connection; overwriting channel_ alone would leave
    // that thread blocked on a socket nobody shuts down.
    close();
    stream_ = std::move(other.stream_);
    channel_ = std::move(other.channel_);
    // The cursors belong to the connection being taken over and must move with it. Mixed with
    // those of the old connection, they would drop valid frames or report gaps that are not there.
    read_deadline_ = other.read_deadline_;
    active_session_ = other.active_session_;
    presence_cursor_ = other.presence_cursor_;
    stream_cursors_ = std::move(other.stream_cursors_);
    session_cursors_ = std::move(other.session_cursors_);
    output_cursor_ = other.output_cursor_;
    output_resync_ = other.output_resync_;
  }
  return *this;
}

BrokerClient::~BrokerClient() { close(); }

// Can be called repeatedly: the second call finds no channel and no stream. Frames still queued
// are discarded, and later sends and reads fail with an unexpected end of file.
void BrokerClient::close() {
  if (channel_) {
    {
      std::lock_guard lock(channel_->mutex);
      // Set before the notify and the shutdown, so that the reader, whether it waits for room or
      // in a read, finds it on waking and leaves.
      channel_->receiver_dropped = true;
      channel_->queue.clear();
    }
    channel_->room.notify_all();
    // The reader holds its own handle on the socket: shutting the socket down
    // ends its read at once, so the broker sees the connection close now.
    if (stream_ && stream_->fd() >= 0) stream_->shutdown();
    channel_.reset();
  }
  stream_.reset();
}

BrokerResult<void> BrokerClient::send(std::string_view kind, json::Value payload) {
  if (!stream_) return std::unexpected(BrokerError::unexpected_eof());
  return proto::write_ipc_frame(*stream_, proto::Envelope::make(std::string(kind), std::move(payload)));
}

// ---- reading ----

BrokerResult<bool> BrokerClient::wait_incoming(SteadyTime until) {
  // Without a reader the socket itself is polled; this says only that bytes are there, so reading
  // the whole frame afterwards may still block.
  if (!channel_) {
    if (!stream_) return std::unexpected(BrokerError::unexpected_eof());
    auto readable = stream_->wait_readable(until);
    if (!readable) return std::unexpected(BrokerError::from_platform(readable.error()));
    return *readable;
  }
  std::unique_lock lock(channel_->mutex);
  // Also true once the reader has ended, since the next read then returns at once with the failure
  // or the end. False means that the time ran out.
  return channel_->ready.wait_until(lock, until, [&] { return !channel_->queue.empty() || channel_->closed; });
}

// Takes the next frame in arrival order. The deadline counts only with a reader thread; without
// one the call reads the socket and blocks until a frame or a failure comes. With no deadline, the
// wait ends on a frame, the reader's end or a wake.
BrokerResult<BrokerClient::Frame> BrokerClient::next_frame(std::optional<SteadyTime> deadline) {
  if (!channel_) {
    if (!stream_) return std::unexpected(BrokerError::unexpected_eof());
    return read_client_frame(*stream_);
  }
  std::unique_lock lock(channel_->mutex);
  const auto has_item = [&] { return !channel_->queue.empty() || channel_->closed || channel_->woken; };
  const auto timed_out = [] {
    return std::unexpected(BrokerError{proto::IpcErrc::TimedOut, std::string(kReadDeadlineElapsed), 0});
  };
  if (deadline) {
    if (!channel_->ready.wait_until(lock, *deadline, has_item)) return timed_out();
  } else {
    channel_->ready.wait(lock, has_item);
  }
  // Each wake is used up by one read. If a frame is queued as well, the frame is returned and the
  // wake is gone; otherwise the read ends as timed out, unless the reader has ended.
  const bool woken = std::exchange(channel_->woken, false);
  if (channel_->queue.empty() && woken && !channel_->closed) return timed_out();
  // Reached with an empty queue only after the reader ended and its queued failure was already
  // taken, so repeated reads keep returning this end of file.
  if (channel_->queue.empty()) {
    return std::unexpected(BrokerError{proto::IpcErrc::UnexpectedEof, std::string(kReaderEnded), 0});
  }
  auto item = std::move(channel_->queue.front());
  channel_->queue.pop_front();
  // Only a bounded reader ever waits for room. The lock is released first so that the woken thread
  // does not block on it straight away.
  if (channel_->bound > 0) {
    lock.unlock();
    channel_->room.notify_one();
  }
  return item;
}

BrokerResult<std::optional<BrokerEvent>> BrokerClient::take_stream_data(StreamDataFrame data) {
  // A stream without a cursor starts at the first number seen, so that frame is accepted whatever
  // its seq. After net_stream_subscribe a cursor already exists, and the first frame must match
  // it.
  auto [it, fresh] = stream_cursors_.try_emplace(data.stream_id, data.seq);
  // Saved before strict_step so that the gap message can name the number expected.
  const std::uint64_t want = it->second;
  switch (strict_step(it->second, data.seq)) {
    case CursorStep::Drop:
      return std::optional<BrokerEvent>{};
    case CursorStep::Gap:
      return std::unexpected(BrokerError::invalid_data(
          fmt::format("stream {} gap: got seq {} want {}", data.stream_id, data.seq, want)));
    case CursorStep::Accept:
      break;
  }
  return std::optional<BrokerEvent>(std::move(data));
}

// Turns one frame into an event. An empty optional means a repeat that the caller should skip, not
// an end; an error is a gap or a payload that does not decode. Only output, stream data and
// presence carry cursors; the other kinds are converted without an order check.
BrokerResult<std::optional<BrokerEvent>> BrokerClient::decode(Frame frame) {
  if (auto* data = std::get_if<StreamDataFrame>(&frame)) return take_stream_data(std::move(*data));
  proto::Envelope envelope = std::move(std::get<proto::Envelope>(frame));
  namespace k = proto::kind;
  const std::string& kind = envelope.kind;
  const json::Value& p = envelope.payload;
  using Out = BrokerResult<std::optional<BrokerEvent>>;
  const auto wrap = [](auto&& record) -> Out {
    if (!record) return std::unexpected(record.error());
    return std::optional<BrokerEvent>(BrokerEvent(std::move(*record)));
  };

  if (kind == k::output) {
    auto rec = decode_payload<proto::OutputEvent>(p);
    if (!rec) return std::unexpected(rec.error());
    // Output is tracked in one of two ways. With any per-session cursor present, each session is
    // followed by its own; otherwise one cursor covers all output on the connection.
    if (!session_cursors_.empty()) {
      auto [it, fresh] = session_cursors_.try_emplace(rec->session_id, rec->seq);
      // Only repeats are dropped here, and a jump forward is accepted: with a cursor of 10, seq 9
      // is dropped while seq 15 passes and moves the cursor to 16. A session not seen before
      // starts at its first frame.
      if (rec->seq < it->second) return std::optional<BrokerEvent>{};
      it->second = rec->seq + 1;
    } else if (output_resync_) {
      // The first output after a resync sets the position whatever its number: seq 50 makes 51 the
      // next one expected, and from then on the strict check below applies.
      output_resync_ = false;
      output_cursor_ = rec->seq + 1;
    } else {
      // The single cursor is strict: expecting 10, seq 9 is dropped, seq 12 is an error and seq 10
      // moves it to 11.
      if (rec->seq < output_cursor_) return std::optional<BrokerEvent>{};
      if (rec->seq > output_cursor_) {
        return std::unexpected(
            BrokerError::invalid_data(fmt::format("output gap: got seq {} want {}", rec->seq, output_cursor_)));
      }
      output_cursor_ = rec->seq + 1;
    }
    auto bytes = decode_b64(rec->data_b64);
    if (!bytes) return std::unexpected(bytes.error());
    return std::optional<BrokerEvent>(OutputFrame{rec->session_id, rec->seq, std::move(*bytes)});
  }
  if (kind == k::net_stream_data) {
    auto rec = decode_payload<proto::NetStreamData>(p);
    if (!rec) return std::unexpected(rec.error());
    // The cursor is checked with empty data first, so a repeated frame is dropped without decoding
    // its base64 text. The bytes are filled into the accepted event afterwards.
    auto step = take_stream_data({rec->stream_id, rec->seq, {}});
    if (!step || !*step) return step;
    auto bytes = decode_b64(rec->data_b64);
    if (!bytes) return std::unexpected(bytes.error());
    std::get<StreamDataFrame>(**step).data = std::move(*bytes);
    return step;
  }
  if (kind == k::net_presence_event) {
    auto rec = decode_payload<proto::NetPresenceEvent>(p);
    if (!rec) return std::unexpected(rec.error());
    // The first presence event fixes the starting point, since the client cannot know how many
    // came before it connected; later ones must follow without a gap.
    if (!presence_cursor_) {
      presence_cursor_ = rec->seq + 1;
    } else {
      const std::uint64_t want = *presence_cursor_;
      switch (strict_step(*presence_cursor_, rec->seq)) {
        case CursorStep::Drop:
          return std::optional<BrokerEvent>{};
        case CursorStep::Gap:
          return std::unexpected(
              BrokerError::invalid_data(fmt::format("presence gap: got seq {} want {}", rec->seq, want)));
        case CursorStep::Accept:
          break;
      }
    }
    return std::optional<BrokerEvent>(std::move(*rec));
  }
  if (kind == k::spawned) return wrap(decode_payload<proto::Spawned>(p));
  if (kind == k::exit) return wrap(decode_payload<proto::ExitEvent>(p));
  if (kind == k::subscribed) return wrap(decode_payload<proto::SubscribedReply>(p));
  if (kind == k::size) return wrap(decode_payload<proto::SizeEvent>(p));
  if (kind == k::displaced) return wrap(decode_payload<proto::DisplacedEvent>(p));
  if (kind == k::viewer_evicted) return wrap(decode_payload<proto::ViewerEvictedEvent>(p));
  if (kind == k::applied) return wrap(decode_payload<proto::AppliedEvent>(p));
  if (kind == k::input_progress_reply) return wrap(decode_payload<proto::InputProgressReply>(p));
  if (kind == k::net_status_reply) return wrap(decode_payload<proto::NetStatusReply>(p));
  if (kind == k::net_dialed) return wrap(decode_payload<proto::NetDialed>(p));
  if (kind == k::net_dial_submitted) return std::optional<BrokerEvent>(NetDialSubmittedEvent{});
  if (kind == k::net_stream_opened) return wrap(decode_payload<proto::NetStreamOpened>(p));
  if (kind == k::net_sent) return wrap(decode_payload<proto::NetSent>(p));
  if (kind == k::net_streams_reply) return wrap(decode_payload<proto::NetStreamsReply>(p));
  if (kind == k::sessions_reply) return wrap(decode_payload<proto::SessionsReply>(p));
  if (kind == k::pair_joined) return wrap(decode_payload<proto::PairJoinReply>(p));
  if (kind == k::met_member) return wrap(decode_payload<proto::MetMember>(p));
  if (kind == k::net_stream_eof) return wrap(decode_payload<proto::NetStreamEof>(p));
  if (kind == k::error) return wrap(decode_payload<proto::ErrorEvent>(p));
  // A kind without an event type is passed on whole. await_other relies on this to pick replies
  // such as endpoint_injected and brain_restarted by name.
  return std::optional<BrokerEvent>(OtherEvent{std::move(envelope)});
}

BrokerResult<BrokerEvent> BrokerClient::read_event(std::optional<SteadyTime> deadline) {
  for (;;) {
    auto frame = next_frame(deadline);
    if (!frame) return std::unexpected(std::move(frame.error()));
    auto event = decode(std::move(*frame));
    if (!event) return std::unexpected(std::move(event.error()));
    // The deadline is a point in time, so a run of repeated frames cannot extend the wait.
    if (*event) return std::move(**event);
    // A repeated frame: dropped; read on with the same deadline.
  }
}

// The value is the next sequence number expected, one past the last output accepted. A session
// that is not tracked gives nullopt, which differs from a cursor of 0.
std::optional<std::uint64_t> BrokerClient::session_cursor(std::uint64_t session_id) const {
  auto it = session_cursors_.find(session_id);
  if (it == session_cursors_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::uint64_t> BrokerClient::stream_cursor(std::uint64_t stream_id) const {
  auto it = stream_cursors_.find(stream_id);
  if (it == stream_cursors_.end()) return std::nullopt;
  return it->second;
}

// ---- the waiting patterns ----

std::optional<SteadyTime> BrokerClient::op_deadline() const {
  if (!read_deadline_) return std::nullopt;
  return std::chrono::steady_clock::now() + *read_deadline_;
}

// Reads until an event of type T arrives. Any ErrorEvent ends the wait, whichever request it
// answers, and events of other types are discarded although their cursors have moved on. Callers
// that need stream data or output must therefore not expect it again after an operation that
// waits.
template <class T>
BrokerResult<T> BrokerClient::await(std::optional<SteadyTime> deadline) {
  for (;;) {
    auto event = read_event(deadline);
    if (!event) return std::unexpected(std::move(event.error()));
    if (auto* hit = std::get_if<T>(&*event)) return std::move(*hit);
    if (auto* err = std::get_if<proto::ErrorEvent>(&*event)) return std::unexpected(other_error(err->message));
  }
}

BrokerResult<json::Value> BrokerClient::await_other(std::string_view kind, std::optional<SteadyTime> deadline) {
  for (;;) {
    auto event = read_event(deadline);
    if (!event) return std::unexpected(std::move(event.error()));
    // The reply is matched by kind name alone, so only kinds that decode() leaves as OtherEvent
    // can be found this way.
    if (auto* other = std::get_if<OtherEvent>(&*event); other && other->envelope.kind == kind) {
      return std::move(other->envelope.payload);
    }
    if (auto* err = std::get_if<proto::ErrorEvent>(&*event)) return std::unexpected(other_error(err->message));
  }
}

// Works on frames before decode(), so it can match any kind by name and moves no cursor. Frames of
// other kinds are passed over, and there is no deadline: only a match, a wake or a failed read
// ends it.
BrokerResult<proto::Envelope> BrokerClient::await_raw(std::initializer_list<std::string_view> kinds) {
  for (;;) {
    auto frame = next_frame(std::nullopt);
    if (!frame) return std::unexpected(std::move(frame.error()));
    proto::Envelope envelope;
    // A stream frame was already decoded to bytes, so its envelope is rebuilt to let it be matched
    // by kind like the others.
    if (auto* data = std::get_if<StreamDataFrame>(&*frame))
      envelope = proto::net_stream_data_envelope(data->stream_id, data->seq, data->data);
    else
      envelope = std::move(std::get<proto::Envelope>(*frame));
    if (std::find(kinds.begin(), kinds.end(), envelope.kind) != kinds.end()) return envelope;
  }
}

// ---- operations ----

namespace k = proto::kind;

// Waits without a deadline, even on a client that has a read deadline. On success the new session
// becomes the active one, which input, named_input, input_progress and resize address; on failure
// the previous one stays.
BrokerResult<proto::Spawned> BrokerClient::spawn(const proto::SpawnReq& request) {
  if (auto sent = send(k::spawn, json::to_value(request)); !sent) return std::unexpected(sent.error());
  auto spawned = await<proto::Spawned>(std::nullopt);
  if (spawned) active_session_ = spawned->session_id;
  return spawned;
}

BrokerResult<void> BrokerClient::subscribe(const proto::SubscribeReq& request) {
  // Done only when sessions are already tracked one by one. Adding the first entry here would
  // switch decode() from the single output cursor to per-session cursors. The entry is set before
  // the send so that it is in place for the first frame.
  if (!session_cursors_.empty()) session_cursors_[request.session_id] = request.from_seq;
  return send(k::subscribe, json::to_value(request));
}

BrokerResult<void> BrokerClient::unsubscribe(std::uint64_t session_id) {
  return send(k::unsubscribe, json::to_value(proto::UnsubscribeReq{session_id}));
}

BrokerResult<void> BrokerClient::input(std::span<const std::uint8_t> bytes, std::optional<OpTag> op, bool ack) {
  // Fails before anything is sent, as no session id could be put into the request.
  if (!active_session_) return std::unexpected(BrokerError{proto::IpcErrc::NotFound, "no active session", 0});
  proto::InputReq request;
  request.session_id = *active_session_;
  request.data_b64 = proto::base64_encode(bytes);
  if (op) {
    request.op_id = op->op_id;
    request.minter = op->minter;
  }
  request.ack = ack;
  return send(k::input, json::to_value(request));
}

// Unlike input(), the operation tag is required, and the request also carries an input id and a
// position. It returns once the frame is written; nothing is read here.
BrokerResult<void> BrokerClient::named_input(std::span<const std::uint8_t> bytes, OpTag op, std::uint64_t input_id,
                                             std::uint64_t at) {
  if (!active_session_) return std::unexpected(BrokerError{proto::IpcErrc::NotFound, "no active session", 0});
  proto::InputReq request;
  request.session_id = *active_session_;
  request.data_b64 = proto::base64_encode(bytes);
  request.op_id = op.op_id;
  request.minter = op.minter;
  request.input_id = input_id;
  request.at = at;
  return send(k::input, json::to_value(request));
}

BrokerResult<void> BrokerClient::input_progress(std::uint64_t input_id, bool open) {
  if (!active_session_) return std::unexpected(BrokerError{proto::IpcErrc::NotFound, "no active session", 0});
  return send(k::input_progress, json::to_value(proto::InputProgressReq{*active_session_, input_id, open}));
}

BrokerResult<void> BrokerClient::resize(std::uint16_t rows, std::uint16_t cols) {
  if (!active_session_) return std::unexpected(BrokerError{proto::IpcErrc::NotFound, "no active session", 0});
  return send(k::resize, json::to_value(proto::ResizeReq{*active_session_, rows, cols}));
}

BrokerResult<std::vector<proto::SessionInfo>> BrokerClient::sessions() {
  // Taken before the send, so a client with a 5 second read deadline spends at most 5 seconds from
  // here until its wait for the reply gives up.
  const auto deadline = op_deadline();
  if (auto sent = send(k::sessions); !sent) return std::unexpected(sent.error());
  auto reply = await<proto::SessionsReply>(deadline);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return std::move(reply->sessions);
}

BrokerResult<proto::EndpointInjected> BrokerClient::endpoint_input(std::string_view endpoint,
                                                                   std::span<const std::uint8_t> bytes, bool native) {
  proto::EndpointInputReq request{std::string(endpoint), proto::base64_encode(bytes), native};
  const auto deadline = op_deadline();
  if (auto sent = send(k::endpoint_input, json::to_value(request)); !sent) return std::unexpected(sent.error());
  auto payload = await_other(k::endpoint_injected, deadline);
  if (!payload) return std::unexpected(std::move(payload.error()));
  return decode_payload<proto::EndpointInjected>(*payload);
}

BrokerResult<void> BrokerClient::adapter_apply(const proto::AdapterApplyReq& request) {
  if (auto sent = send(k::adapter_apply, json::to_value(request)); !sent) return std::unexpected(sent.error());
  // Both possible answers are matched as raw envelopes, so the refusal's own text can be read
  // below, with a fixed text as fallback when its payload does not decode.
  auto frame = await_raw({k::applied, k::error});
  if (!frame) return std::unexpected(std::move(frame.error()));
  if (frame->kind == k::applied) return {};
  auto err = json::from_value<proto::ErrorEvent>(frame->payload);
  return std::unexpected(other_error(err ? err->message : "adapter apply failed"));
}

BrokerResult<std::optional<proto::StallEvictsReply>> BrokerClient::stall_evicts() {
  if (auto sent = send(k::stall_evicts); !sent) return std::unexpected(sent.error());
  auto frame = await_raw({k::stall_evicts_reply, k::error});
  if (!frame) return std::unexpected(std::move(frame.error()));
  // An error reply is not treated as a failure: the caller gets an empty optional, while a broken
  // connection or an unreadable reply is still returned as an error.
  if (frame->kind == k::error) return std::optional<proto::StallEvictsReply>{};
  auto reply = decode_payload<proto::StallEvictsReply>(frame->payload);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return std::optional<proto::StallEvictsReply>(*reply);
}

BrokerResult<std::optional<std::string>> BrokerClient::broker_image() {
  if (auto sent = send(k::broker_image); !sent) return std::unexpected(sent.error());
  auto frame = await_raw({k::broker_image_reply, k::error});
  if (!frame) return std::unexpected(std::move(frame.error()));
  // As in stall_evicts, an error reply means that there is no answer to give and yields an empty
  // optional, so callers have three outcomes to tell apart.
  if (frame->kind == k::error) return std::optional<std::string>{};
  auto reply = decode_payload<proto::BrokerImageReply>(frame->payload);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return std::optional<std::string>(std::move(reply->version));
}

BrokerResult<bool> BrokerClient::brain_restart() {
  if (auto sent = send(k::brain_restart); !sent) return std::unexpected(sent.error());
  auto payload = await_other(k::brain_restarted, std::nullopt);
  if (!payload) return std::unexpected(std::move(payload.error()));
  auto reply = decode_payload<proto::BrainRestarted>(*payload);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // Success of the call only means that the broker answered; whether it agreed to the restart is
  // this value.
  return reply->honored;
}

BrokerResult<proto::NetStatusReply> BrokerClient::net_status() {
  if (auto sent = send(k::net_status); !sent) return std::unexpected(sent.error());
  return await<proto::NetStatusReply>(std::nullopt);
}

BrokerResult<std::vector<proto::NetStreamInfo>> BrokerClient::net_streams() {
  if (auto sent = send(k::net_streams); !sent) return std::unexpected(sent.error());
  auto reply = await<proto::NetStreamsReply>(std::nullopt);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return std::move(reply->streams);
}

BrokerResult<proto::NetDialed> BrokerClient::net_dial(const json::Value& addr, std::optional<OpTag> op) {
  proto::NetDialReq request{addr, std::nullopt, std::nullopt};
  if (op) {
    request.op_id = op->op_id;
    request.minter = op->minter;
  }
  const auto deadline = op_deadline();
  if (auto sent = send(k::net_dial, json::to_value(request)); !sent) return std::unexpected(sent.error());
  return await<proto::NetDialed>(deadline);
}

// Waits only for the broker to confirm that it took the request, not for the connection itself;
// net_dial waits for the NetDialed result.
BrokerResult<void> BrokerClient::net_dial_submit(const json::Value& addr) {
  const auto deadline = op_deadline();
  if (auto sent = send(k::net_dial_submit, json::to_value(proto::NetDialReq{addr, std::nullopt, std::nullopt}));
      !sent) {
    return std::unexpected(sent.error());
  }
  auto done = await<NetDialSubmittedEvent>(deadline);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

BrokerResult<proto::NetDialed> BrokerClient::net_dial_loopback() {
  const auto deadline = op_deadline();
  if (auto sent = send(k::net_dial_loopback); !sent) return std::unexpected(sent.error());
  return await<proto::NetDialed>(deadline);
}

BrokerResult<proto::NetStreamOpened> BrokerClient::net_stream_open(std::uint64_t conn_id, std::optional<OpTag> op) {
  proto::NetStreamOpenReq request{conn_id, std::nullopt, std::nullopt};
  if (op) {
    request.op_id = op->op_id;
    request.minter = op->minter;
  }
  const auto deadline = op_deadline();
  if (auto sent = send(k::net_stream_open, json::to_value(request)); !sent) return std::unexpected(sent.error());
  return await<proto::NetStreamOpened>(deadline);
}

// Without an operation tag the call returns an empty optional as soon as the frame is written.
// With one it waits for the NetSent that carries the same op_id, so an empty result never stands
// for a failed send.
BrokerResult<std::optional<proto::NetSent>> BrokerClient::net_stream_send(std::uint64_t stream_id,
                                                                          std::span<const std::uint8_t> bytes,
                                                                          std::optional<OpTag> op, bool finish) {
  proto::NetStreamSendReq request;
  request.stream_id = stream_id;
  if (op) {
    request.op_id = op->op_id;
    request.minter = op->minter;
  }
  request.finish = finish;
  const auto deadline = op_deadline();
  // The piece's base64 text goes straight into the frame body.
  if (!stream_) return std::unexpected(BrokerError::unexpected_eof());
  if (auto sent = proto::write_frame_body(*stream_, proto::net_stream_send_body(request, bytes)); !sent)
    return std::unexpected(sent.error());
  if (!op) return std::optional<proto::NetSent>{};
  for (;;) {
    auto sent = await<proto::NetSent>(deadline);
    if (!sent) return std::unexpected(std::move(sent.error()));
    // A NetSent for another operation is skipped. The deadline was fixed before the send, so such
    // skipped replies do not prolong the wait.
    if (sent->op_id == op->op_id) return std::optional<proto::NetSent>(*sent);
  }
}

BrokerResult<void> BrokerClient::net_stream_subscribe(std::uint64_t stream_id, std::uint64_t from_seq) {
  // Set before the request goes out and overwrites any earlier cursor, so a new subscription from
  // 0 expects seq 0 again and does not drop the replayed frames as repeats.
  stream_cursors_[stream_id] = from_seq;
  return send(k::net_stream_subscribe, json::to_value(proto::NetStreamSubscribeReq{stream_id, from_seq}));
}

BrokerResult<std::variant<proto::MetMember, proto::PairJoinReply>> BrokerClient::pair_meet(
    const proto::PairMeetReq& request) {
  if (auto sent = send(k::pair_meet, json::to_value(request)); !sent) return std::unexpected(sent.error());
  // Either reply is a valid outcome and the first to arrive decides. await() looks for a single
  // type, hence the loop of its own. There is no deadline here, so the wait lasts until a reply,
  // an error or a wake.
  for (;;) {
    auto event = read_event(std::nullopt);
    if (!event) return std::unexpected(std::move(event.error()));
    if (auto* met = std::get_if<proto::MetMember>(&*event)) return std::move(*met);
    if (auto* joined = std::get_if<proto::PairJoinReply>(&*event)) return std::move(*joined);
    if (auto* err = std::get_if<proto::ErrorEvent>(&*event)) return std::unexpected(other_error(err->message));
  }
}

BrokerResult<proto::PairJoinReply> BrokerClient::pair_join(const proto::PairJoinReq& request) {
  if (auto sent = send(k::pair_join, json::to_value(request)); !sent) return std::unexpected(sent.error());
  return await<proto::PairJoinReply>(std::nullopt);
}

BrokerResult<proto::PairJoinReply> BrokerClient::pair_code_submit(const proto::PairCodeSubmit& request) {
  if (auto sent = send(k::pair_code_submit, json::to_value(request)); !sent) return std::unexpected(sent.error());
  return await<proto::PairJoinReply>(std::nullopt);
}

// ---- free functions ----

BrokerResult<std::vector<std::uint64_t>> resume_session_cursors(BrokerClient& client) {
  auto sessions = client.sessions();
  if (!sessions) return std::unexpected(std::move(sessions.error()));
  std::vector<std::uint64_t> ids;
  ids.reserve(sessions->size());
  for (const proto::SessionInfo& info : *sessions) {
    // Gives the client each session's resume_seq, and the ids are returned in the broker's order.
    // Nothing is subscribed here; that is left to the caller.
    client.set_session_cursor(info.session_id, info.resume_seq);
    ids.push_back(info.session_id);
  }
  return ids;
}

std::optional<SteadyTime> peer_read_deadline(const BrokerClient& client) {
  const auto budget = client.read_deadline();
  if (!budget) return std::nullopt;
  // The client's budget is capped at 10 seconds: a budget of 30 seconds gives a deadline 10
  // seconds from now, one of 3 seconds stays at 3.
  return std::chrono::steady_clock::now() + std::min<std::chrono::milliseconds>(*budget, std::chrono::seconds(10));
}

BrokerResult<BrokerEvent> read_event_within_budget(BrokerClient& client, std::optional<SteadyTime> deadline) {
  auto event = client.read_event(deadline);
  // Only a timeout is reworded, and its kind changes from TimedOut to Io, so callers further up
  // can no longer recognise it by kind. Other errors pass through unchanged.
  if (!event && event.error().kind == proto::IpcErrc::TimedOut) {
    return std::unexpected(other_error(
        fmt::format("peer reply-read: no progress within budget \u2014 dropping peer ({})", event.error().message)));
  }
  return event;
}

BrokerResult<std::uint64_t> open_subscribed_stream(BrokerClient& client, std::uint64_t conn_id, OpTag op) {
  auto opened = client.net_stream_open(conn_id, op);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // Subscribing from 0 sets the stream's cursor to 0, so the first data frame read must be seq 0
  // and no early bytes can go missing unnoticed. If this fails, the opened stream is not closed
  // here.
  if (auto subscribed = client.net_stream_subscribe(opened->stream_id, 0); !subscribed)
    return std::unexpected(std::move(subscribed.error()));
  return opened->stream_id;
}

PeerStreamReader::PeerStreamReader(BrokerClient& client, std::uint64_t stream_id, std::string eof_text)
    : client_(client), stream_id_(stream_id), eof_text_(std::move(eof_text)), deadline_(peer_read_deadline(client)) {}

// Returns the next piece of this stream's data and discards events of other streams and kinds. The
// view points into last_, so it is valid only until the next call or the reader's end.
BrokerResult<std::string_view> PeerStreamReader::next() {
  for (;;) {
    auto event = read_event_within_budget(client_, deadline_);
    if (!event) return std::unexpected(std::move(event.error()));
    if (auto* eof = std::get_if<proto::NetStreamEof>(&*event)) {
      // The end of the awaited stream is an error carrying the caller's text, so a caller must
      // know from the data itself when it has read enough.
      if (eof->stream_id == stream_id_) return std::unexpected(other_error(eof_text_));
      continue;
    }
    if (auto* error = std::get_if<proto::ErrorEvent>(&*event)) return std::unexpected(other_error(error->message));
    auto* data = std::get_if<StreamDataFrame>(&*event);
    if (data == nullptr || data->stream_id != stream_id_) continue;
    // Only data of this stream renews the deadline. With a 10 second budget, a peer that sends a
    // piece every 8 seconds is read on without limit, while traffic on other streams does not keep
    // a silent peer alive.
    deadline_ = peer_read_deadline(client_);
    last_ = std::move(*data);
    return std::string_view(reinterpret_cast<const char*>(last_.data.data()), last_.data.size());
  }
}

BrokerResult<std::string> broker_socket_name_here() {
  auto name = proto::broker_socket_name();
  if (!name) return std::unexpected(other_error(name.error().message()));
  return std::move(*name);
}

}  // namespace kyt::daemon
