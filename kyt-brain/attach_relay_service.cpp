#include "kyt-brain/attach_relay_service.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "kyt-brain/broker_connect.h"
#include "kyt-brain/startup_resume_gate.h"
#include "kyt-brain/stream_route_checks.h"
#include "kyt-codec/base64.h"
#include "kyt-delivery/endpoint_lifecycle.h"
#include "kyt-identity/node_caption.h"
#include "kyt-identity/peer_access.h"
#include "kyt-ipc/stderr_line.h"
#include "kyt-ipc/unix_clock.h"
#include "kyt-proto/attach_record.h"
#include "kyt-proto/ipc_net_records.h"
#include "kyt-remote/stream_read.h"

namespace kyt::brain {

namespace {

using daemon::BrokerClient;
using daemon::BrokerError;
using daemon::BrokerEvent;
using daemon::BrokerResult;
using Kind = AttachEnd::Kind;
using Result = std::expected<AttachEnd, BrokerError>;
// The end of the relay a step brings, or nullopt to go on.
using Step = std::optional<Result>;

constexpr std::uint64_t kFromLatest = 18446744073709551615ull;

// How long the session's connection waits for the answer of an operation.
constexpr std::chrono::milliseconds kSessionReadDeadline{10000};
// How long, after its end, the relay still reads and drops the client's
// stream, waiting for the client to end its half: at most this long in
// all, and no longer than kDrainQuiet after the last bytes came.
constexpr std::chrono::milliseconds kDrainBound{5000};
constexpr std::chrono::milliseconds kDrainQuiet{500};
// The most of the client's waiting records the relay takes before it
// begins.
constexpr std::size_t kWaitingBound = 64 * 1024;
// How long the relay waits for the answer to input in flight when the
// session ends.
constexpr std::chrono::milliseconds kSettleBound{2000};

BrokerError other_error(std::string text) { return BrokerError{proto::IpcErrc::Io, std::move(text), 0}; }

// The broker answers a resize it refuses with an "error" event; a failed
// resize leaves the attach running, so those answers are not the end.
bool is_resize_answer(std::string_view message) { return message.starts_with("resize "); }

// One input record of the client: its op id, where it starts in the named
// input (when the request named one), and its bytes.
struct InputPiece {
  std::uint64_t op_id = 0;
  std::uint64_t at = 0;
  std::vector<std::uint8_t> bytes;
};

// The refusal of an attach to a session that is not (or no longer) here.
constexpr std::string_view kNoLiveSession = proto::kNoLiveSessionHere;

// The broker's answer to a named input offered after its program ended.
constexpr std::string_view kNoLongerTakesInput = "its program no longer takes input";
// Its answer to a piece of a named input that starts past what it has.
constexpr std::string_view kInputGap = "input gap: ";

// The broker's gap answer ("input gap: session S has H bytes of input I,
// offered bytes from A") said for a person: how much of the input the
// session has, and where this attach resumed it (`resumed_at` when the
// answer does not say).
std::string input_gap_words(std::uint64_t have, std::uint64_t resumed_at) {
  if (have == 0) return fmt::format("it has none of it, and this attach resumed it at byte {}", resumed_at);
  return fmt::format("it has its first {} bytes, and this attach resumed it at byte {}", have, resumed_at);
}
std::string input_gap_words(const std::string& message, std::uint64_t resumed_at) {
  unsigned long long session = 0, have = 0, input = 0, from = 0;
  if (std::sscanf(message.c_str(), "input gap: session %llu has %llu bytes of input %llu, offered bytes from %llu",
                  &session, &have, &input, &from) != 4)
    return fmt::format("it lacks some of the input before byte {}, where this attach resumed it", resumed_at);
  return input_gap_words(have, from);
}

class AttachRelay {
 public:
  AttachRelay(BrokerClient& stream, BrokerClient session, BrokerClient writer, std::uint64_t stream_id,
              std::string_view label, std::string_view peer_hex, bool use_resolved, std::uint64_t resolved,
              std::string_view run)
      : stream_(stream),
        conn_(std::move(session)),
        writer_(std::move(writer)),
        stream_id_(stream_id),
        label_(label),
        peer_(peer_hex),
        use_resolved_(use_resolved),
        resolved_(resolved),
        run_(run) {
    // A frame of the client's stream wakes the wait for session events, so
    // one thread follows both connections.
    stream_.on_frame_queued(conn_.waker());
  }
  ~AttachRelay() { stream_.on_frame_queued(nullptr); }
  AttachRelay(const AttachRelay&) = delete;
  AttachRelay& operator=(const AttachRelay&) = delete;

  // Relays from what the handing over already read of the client's half
  // (`received`, which the client may have finished) on. This side's half
  // of the stream is ended on every way out: after an error too, so the
  // stream finishes and the client reads what was written before it.
  Result run(std::string_view received, bool ended) {
    Result result = relay(received, ended);
    if (!half_ended_) (void)send("", true);
    drain_client_stream();
    return result;
  }

 private:
  enum class Control { Pending, Viewer, Controlling };

  Result relay(std::string_view received, bool ended) {
    // What the client sent while its stream waited to be served is taken
    // first, so a client that already left is known before anything joins.
    std::string first(received);
    std::optional<BrokerEvent> next;
    if (!ended) ended = take_waiting(first, next, std::nullopt);
    // The end of a terminal's client that left just before its stream was
    // served may still be on its way to this connection: the broker, which
    // read that end, is asked, and the end is then waited for.
    if (!ended && !next && terminal_control_request(first) && client_half_finished())
      ended = take_waiting(first, next, std::chrono::steady_clock::now() + kDrainBound);
    left_before_served_ = ended && !holds_input(first);
    if (!first.empty())
      if (Step step = on_stream_bytes(first)) return std::move(*step);
    if (ended) {
      stream_ended_ = true;
      if (Step step = on_stream_end()) return std::move(*step);
    }
    if (next)
      if (Step step = on_stream_event(*next)) return std::move(*step);
    for (;;) {
      if (Step step = take_client_stream()) return std::move(*step);
      // Input the session had no room for is offered again once the pause
      // passed without an event to handle first.
      if (retry_at_ && std::chrono::steady_clock::now() >= *retry_at_) {
        retry_at_.reset();
        if (Step step = failed(offer_input())) return std::move(*step);
        continue;
      }
      if (progress_at_ && std::chrono::steady_clock::now() >= *progress_at_) {
        progress_at_.reset();
        if (Step step = failed(conn_.input_progress(*input_id_, false))) return std::move(*step);
        continue;
      }
      // The broker may write a controller's replay before its "subscribed"
      // reply, so a skip is caught up from the control request on.
      const bool recovering =
          subscribed_ && intent_ != proto::AttachIntent::Viewer && control_ != Control::Viewer;
      const std::optional<std::chrono::steady_clock::time_point> until = wait_until();
      auto event = recovering ? read_with_gap_recovery(until) : conn_.read_event(until);
      if (!event && event.error().kind == proto::IpcErrc::TimedOut) continue;  // the pause passed, or a stream frame came
      if (!event) return recovering ? end_after_recovery(std::move(event.error())) : std::unexpected(event.error());
      if (Step step = on_event(*event)) return std::move(*step);
    }
  }

  // ---- taking the client's stream ----
  // Whether the client's records in `bytes` carry input to deliver.
  static bool holds_input(std::string_view bytes) {
    proto::AttachLineReader reader;
    for (const proto::AttachRecord& record : reader.feed(bytes))
      if (const auto* input = std::get_if<proto::AttachInput>(&record); input && !input->data_b64.empty()) return true;
    return false;
  }
  // Whether the client's records in `bytes` begin with a request for control
  // from a terminal (one naming no input), which joins nothing once its
  // client left.
  static bool terminal_control_request(std::string_view bytes) {
    proto::AttachLineReader reader;
    const std::vector<proto::AttachRecord> records = reader.feed(bytes);
    if (records.empty()) return false;
    const auto* request = std::get_if<proto::AttachRequest>(&records.front());
    return request && !request->input_id && request->intent != proto::AttachIntent::Viewer;
  }
  // Appends to `bytes` the client's records already waiting on the stream
  // connection (with `until`, those that come until then), up to a bound;
  // true when its half's end is among them. Another event, read
  // meanwhile, is left in `next`.
  bool take_waiting(std::string& bytes, std::optional<BrokerEvent>& next,
                    std::optional<std::chrono::steady_clock::time_point> until) {
    if (until && !stream_.read_deadline()) return false;  // its reads would not end at `until`
    while (bytes.size() < kWaitingBound) {
      if (!until) {
        auto ready = stream_.wait_incoming(std::chrono::steady_clock::now());
        if (!ready || !*ready) return false;
      }
      auto event = stream_.read_event(until.value_or(std::chrono::steady_clock::now()));
      if (!event) return false;
      if (auto* data = std::get_if<daemon::StreamDataFrame>(&*event); data && data->stream_id == stream_id_) {
        bytes.append(reinterpret_cast<const char*>(data->data.data()), data->data.size());
        continue;
      }
      if (auto* eof = std::get_if<proto::NetStreamEof>(&*event); eof && eof->stream_id == stream_id_) return true;
      if (std::holds_alternative<proto::ErrorEvent>(*event)) next = std::move(*event);
      if (next) return false;
    }
    return false;
  }
  // Whether the broker read the end of the client's half of the stream.
  bool client_half_finished() {
    auto streams = writer_.net_streams();
    if (!streams) return false;
    return std::ranges::any_of(*streams, [&](const proto::NetStreamInfo& row) {
      return row.stream_id == stream_id_ && row.finished;
    });
  }
  // Whether the relay takes more of the client's stream now. While the
  // input it holds is at its bound (the program does not read, so the
  // session's queue is full), it takes none: the stream's bytes wait in the
  // broker, whose reader stops, and the transport holds the client back
  // until the program reads again.
  bool takes_client_stream() const {
    if (stream_ended_) return false;
    if (!handled_) return true;
    switch (control_) {
      case Control::Pending: return pending_bytes_ < kMaxPendingInput;
      case Control::Viewer: return true;
      case Control::Controlling: return queued_bytes_ < kMaxQueuedInput;
    }
    return true;
  }
  // Handles the client's records that wait on the stream connection, as
  // long as the relay takes them.
  Step take_client_stream() {
    while (takes_client_stream()) {
      auto ready = stream_.wait_incoming(std::chrono::steady_clock::now());
      if (!ready) return std::unexpected(ready.error());
      if (!*ready) return std::nullopt;
      auto event = stream_.read_event(std::chrono::steady_clock::now());
      if (!event) {
        if (event.error().kind == proto::IpcErrc::TimedOut) return std::nullopt;
        return std::unexpected(event.error());
      }
      if (Step step = on_stream_event(*event)) return step;
    }
    return std::nullopt;
  }
  Step on_stream_event(BrokerEvent& event) {
    if (auto* data = std::get_if<daemon::StreamDataFrame>(&event)) {
      if (data->stream_id != stream_id_) return std::nullopt;
      return on_stream_bytes(std::string_view(reinterpret_cast<const char*>(data->data.data()), data->data.size()));
    }
    if (auto* eof = std::get_if<proto::NetStreamEof>(&event)) {
      if (eof->stream_id != stream_id_) return std::nullopt;
      stream_ended_ = true;
      return on_stream_end();
    }
    if (auto* error = std::get_if<proto::ErrorEvent>(&event)) {
      if (control_ == Control::Controlling) mark_attach_ended();
      return std::unexpected(other_error(error->message));
    }
    return std::nullopt;
  }
  // How long the wait for a session event may last: until the pause before
  // offering input again, or a little while for a stream connection whose
  // frames wake no one (it has no reader thread).
  std::optional<std::chrono::steady_clock::time_point> wait_until() const {
    std::optional<std::chrono::steady_clock::time_point> until = retry_at_;
    if (progress_at_ && (!until || *progress_at_ < *until)) until = progress_at_;
    if (!stream_.read_deadline() && takes_client_stream()) {
      const auto poll = std::chrono::steady_clock::now() + kInputRetry;
      if (!until || poll < *until) until = poll;
    }
    return until;
  }
  // After the end, the rest of the client's stream (input it sent before
  // it read that end) is read and dropped until the client ends its half,
  // for a while at most: left unread it would stay in the broker.
  void drain_client_stream() {
    if (!stream_.read_deadline()) return;  // its reads would not end at a deadline
    const auto until = std::chrono::steady_clock::now() + kDrainBound;
    while (!stream_ended_) {
      auto event = stream_.read_event(std::min(until, std::chrono::steady_clock::now() + kDrainQuiet));
      if (!event) return;
      if (auto* eof = std::get_if<proto::NetStreamEof>(&*event); eof && eof->stream_id == stream_id_) return;
    }
  }

  // ---- writes to the client ----
  // Every write to the stream, through the writer connection; one that
  // ends the half is its only end, whether or not it went through.
  BrokerResult<void> send(std::string_view bytes, bool finish) {
    if (finish) half_ended_ = true;
    if (!finish)
      if (auto taken = client_takes_output(); !taken) return taken;
    return remote::send_on_stream(writer_, stream_id_, bytes, finish);
  }
  // The broker answers a write on the writer connection only when it
  // failed: the stream had no room within the broker's bound, because the
  // client stopped reading (suspended, wedged). Its output is being lost,
  // so the attach ends: its place in the session, and what the relay and
  // the broker hold for it, go back instead of piling up.
  BrokerResult<void> client_takes_output() {
    auto ready = writer_.wait_incoming(std::chrono::steady_clock::now());
    if (!ready || !*ready) return {};
    auto event = writer_.read_event();
    if (!event) return std::unexpected(event.error());
    if (const auto* error = std::get_if<proto::ErrorEvent>(&*event))
      return std::unexpected(other_error(fmt::format("the client does not take its output: {}", error->message)));
    return {};
  }
  BrokerResult<void> write(const proto::AttachRecord& record, bool finish) {
    return send(json::ndjson_encode(record), finish);
  }
  // Ends the attach with a refusal the client can tell from a detach: one
  // refused record (with how much of its input was delivered, when it sent
  // any), then the end of this side's half.
  Step refuse(std::string reason) {
    if (auto sent = report_progress(); !sent) return std::unexpected(sent.error());
    std::optional<std::uint64_t> delivered;
    if (input_seen_) delivered = delivered_;
    if (auto sent = write(proto::AttachRefused{std::move(reason), delivered}, true); !sent)
      return std::unexpected(sent.error());
    if (control_ == Control::Controlling) mark_attach_ended();
    if (subscribed_) (void)conn_.unsubscribe(session_);
    return AttachEnd{Kind::Refused, std::nullopt};
  }
  void mark_attach_ended() {
    (void)daemon::transition_endpoint_state(label_, proto::RestEvent::Detach, daemon::unix_now_ms(), std::nullopt);
  }

  // ---- broker events ----
  Step on_event(BrokerEvent& event) {
    if (auto* out = std::get_if<daemon::OutputFrame>(&event)) {
      if (!handled_) return std::nullopt;
      last_seq_ = out->seq;
      return failed(write(proto::AttachOutput{out->seq, proto::base64_encode(out->data)}, false));
    }
    if (auto* size = std::get_if<proto::SizeEvent>(&event)) {
      if (!handled_) return std::nullopt;
      return failed(write(proto::AttachSize{size->rows, size->cols}, false));
    }
    if (auto* exit = std::get_if<proto::ExitEvent>(&event)) {
      if (!handled_) return std::nullopt;
      // With the count of input the session took, the answer to input in
      // flight included, so a client whose input was cut short can say
      // exactly how much went in.
      std::optional<std::uint64_t> delivered;
      if (input_seen_ && control_ == Control::Controlling) {
        settle_input_in_flight();
        delivered = delivered_;
      }
      if (auto sent = write(proto::AttachExit{exit->code, delivered, written_at_exit(*exit)}, true); !sent)
        return std::unexpected(sent.error());
      if (control_ == Control::Controlling) mark_attach_ended();
      return AttachEnd{Kind::Exited, exit->code};
    }
    if (auto* displaced = std::get_if<proto::DisplacedEvent>(&event)) {
      if (!handled_) return std::nullopt;
      if (auto sent = write(proto::AttachDisplaced{displaced->by}, true); !sent) return std::unexpected(sent.error());
      return AttachEnd{Kind::Displaced, std::nullopt};
    }
    if (auto* evicted = std::get_if<proto::ViewerEvictedEvent>(&event)) {
      if (!handled_ || !subscribed_ || evicted->session_id != session_) return std::nullopt;
      subscription_stands_ = false;
      // The output that did not fit is lost to this viewer; it hears so under
      // the seq of the first of it, which it never got.
      const std::uint64_t skipped_at = last_seq_ ? *last_seq_ + 1 : 0;
      if (Step step = failed(write(proto::AttachOutput{skipped_at, proto::base64_encode(kViewerSkippedNotice)}, false)))
        return step;
      return failed(rejoin_as_viewer());
    }
    if (auto* reply = std::get_if<proto::SubscribedReply>(&event)) return on_outcome(reply->outcome);
    if (auto* applied = std::get_if<proto::AppliedEvent>(&event)) return on_applied(*applied);
    if (auto* progress = std::get_if<proto::InputProgressReply>(&event)) return on_progress(*progress);
    if (auto* error = std::get_if<proto::ErrorEvent>(&event)) {
      if (is_resize_answer(error->message)) return std::nullopt;
      if (in_flight_ && error->message.starts_with(kInputGap)) {
        // The session lacks input from before where this attach resumed
        // it: what was lost in between cannot be made up here.
        in_flight_ = false;
        return refuse(fmt::format("the session does not have the input up to where this attach resumed it: {}",
                                  input_gap_words(error->message, queue_.empty() ? start_at_ : queue_.front().at)));
      }
      if (in_flight_ && error->message.find(kNoLongerTakesInput) != std::string::npos) {
        // The program ended: its exit follows, and says how much of the
        // input was written to it.
        in_flight_ = false;
        input_closed_ = true;
        return std::nullopt;
      }
      if (subscribed_ && error->message == fmt::format("no such session {}", session_)) {
        // A subscribe that finds no session (the program ended before it
        // was answered) is told no exit: none follows, so the attach ends
        // here.
        if (!subscription_stands_) return on_session_gone();
        // The program ended between a request of this side and its exit:
        // the broker takes the session off its table before it writes the
        // exit to its subscribers, this one among them, so the exit follows
        // on this connection and says how much of the input was written to
        // the program.
        in_flight_ = false;
        input_closed_ = true;
        progress_at_.reset();
        return std::nullopt;
      }
      if (in_flight_ && error->message.starts_with(kInputQueueFull)) {
        // No room in the session's input queue: the same operation is
        // offered again after a pause, and later input waits behind it.
        in_flight_ = false;
        retry_pause_ = std::min(retry_pause_ == std::chrono::milliseconds::zero() ? kInputRetryFirst : retry_pause_ * 2,
                                kInputRetry);
        retry_at_ = std::chrono::steady_clock::now() + retry_pause_;
        return std::nullopt;
      }
      if (control_ == Control::Controlling) mark_attach_ended();
      return std::unexpected(other_error(error->message));
    }
    return std::nullopt;
  }

  // ---- the client's half of the stream ----
  Step on_stream_bytes(std::string_view bytes) {
    for (proto::AttachRecord& record : reader_.feed(bytes))
      if (Step step = on_record(record)) return step;
    return std::nullopt;
  }
  Step on_stream_end() {
    // Input held before control was granted, or waiting for room in the
    // session's input queue, goes to the session before the attach ends:
    // the end of this side's half tells the client that all of it did.
    if (handled_ && ((control_ == Control::Pending && !pending_.empty()) || !queue_.empty())) {
      client_ended_ = true;
      return std::nullopt;
    }
    if (input_dropped_) return refuse("controlled by another client, so its input was not delivered");
    return detach_once_written();
  }
  // A named input that ended is confirmed by the end of this side's half
  // only once the session wrote all of it to the program: until then the
  // relay asks the session how far it is, and a program that ends first
  // ends the attach with its exit instead.
  Step detach_once_written() {
    if (!input_id_ || control_ != Control::Controlling || written_ >= next_at_) return detach();
    client_ended_ = true;
    if (!progress_at_) schedule_progress();
    return std::nullopt;
  }
  Step on_progress(const proto::InputProgressReply& reply) {
    if (!input_id_ || reply.session_id != session_ || reply.tally.input_id != *input_id_) return std::nullopt;
    // An input the session does not know (it began none under this id, or
    // let go of its counts) cannot be confirmed.
    if (!reply.known && next_at_ > 0)
      return refuse("the session no longer knows how much of the input was written to the program");
    const bool more = reply.tally.written > written_;
    take_tally(reply.tally);
    if (Step step = failed(report_progress())) return step;
    if (!client_ended_ || !queue_.empty() || in_flight_) {
      follow_written();
      return std::nullopt;
    }
    if (written_ >= next_at_) return detach();
    if (more) progress_pause_ = std::chrono::milliseconds::zero();
    schedule_progress();
    return std::nullopt;
  }
  // While the session has input it has not yet written to the program,
  // the relay asks how far it got, so the client's count of what was
  // written follows the program and does not stop at the last "applied"
  // (a hosting side that goes away then leaves the client the truest
  // count it can have).
  void follow_written() {
    if (!input_id_ || control_ != Control::Controlling || progress_at_ || written_ >= have_) return;
    schedule_progress();
  }
  void schedule_progress() {
    progress_pause_ = progress_pause_ == std::chrono::milliseconds::zero() ? kProgressPauseFirst
                                                                          : std::min(progress_pause_ * 2, kProgressPause);
    progress_at_ = std::chrono::steady_clock::now() + progress_pause_;
  }
  void take_tally(const proto::InputTally& tally) {
    written_ = std::max(written_, tally.written);
    have_ = std::max(have_, tally.have);
  }
  // Tells the client how far the session has its input, so that it lets go
  // of what it held for a resume, and how much of it was written to the
  // program, so that a failure counts what went in.
  BrokerResult<void> report_progress() {
    if (!input_id_ || (have_ <= reported_have_ && written_ <= reported_written_)) return {};
    reported_have_ = have_;
    reported_written_ = written_;
    return write(proto::AttachProgress{have_, written_}, false);
  }
  // What the exit says was written of the named input: its count, or none
  // of it when the session never began it and this relay started it.
  std::optional<std::uint64_t> written_at_exit(const proto::ExitEvent& exit) const {
    if (!input_id_) return std::nullopt;
    for (const proto::InputTally& tally : exit.inputs)
      if (tally.input_id == *input_id_) return tally.written;
    if (start_at_ == 0) return 0;
    return std::nullopt;
  }
  Step detach() {
    if (auto sent = send("", true); !sent) return std::unexpected(sent.error());
    if (control_ == Control::Controlling) mark_attach_ended();
    if (subscribed_) (void)conn_.unsubscribe(session_);
    return AttachEnd{Kind::Detached, std::nullopt};
  }

  // The session ended before this side's subscribe reached it, so its
  // exit went to others only. An attach that was never answered is refused
  // as one made a moment later would be; a viewer that was re-joining after
  // it fell behind ends with the program, whose code it did not hear.
  Step on_session_gone() {
    in_flight_ = false;
    input_closed_ = true;
    progress_at_.reset();
    if (control_ == Control::Pending) return refuse(std::string(kNoLiveSession));
    if (auto sent = write(proto::AttachExit{std::nullopt, std::nullopt, std::nullopt}, true); !sent)
      return std::unexpected(sent.error());
    return AttachEnd{Kind::Exited, std::nullopt};
  }

  static Step failed(BrokerResult<void> done) {
    if (!done) return std::unexpected(std::move(done.error()));
    return std::nullopt;
  }

  // ---- records from the client ----
  Step on_record(proto::AttachRecord& record) {
    if (auto* request = std::get_if<proto::AttachRequest>(&record)) return on_request(*request);
    if (auto* input = std::get_if<proto::AttachInput>(&record)) return on_input(*input);
    if (auto* resize = std::get_if<proto::AttachResize>(&record)) {
      // A size of zero is never applied, like a resize the broker refuses.
      if (!handled_ || intent_ == proto::AttachIntent::Viewer || resize->rows == 0 || resize->cols == 0)
        return std::nullopt;
      (void)conn_.resize(resize->rows, resize->cols);
    }
    return std::nullopt;  // the client's output, size, exit and displaced change nothing
  }

  Step on_request(const proto::AttachRequest& request) {
    // The dispatcher checked the session of the first request only; a
    // later one could name another session.
    if (handled_) return std::nullopt;
    if (store::peer_denied_access(label_, peer_, false))
      return refuse("this node is not on its access list");
    // A terminal's attach whose client ended its half, with no input to
    // deliver, before the stream was served has left (killed, or gone with
    // its daemon's connection): it joins nothing, so it never takes control
    // from an attach made after it. Piped input ends the half once all of it
    // was sent, and still goes in.
    if (left_before_served_ && !request.input_id) {
      handled_ = true;
      return detach();
    }
    session_ = use_resolved_ ? resolved_ : request.session_id;
    conn_.set_active_session(session_);
    handled_ = true;
    intent_ = request.intent;
    // Before any output: the session's events are read only after this.
    if (!run_.empty())
      if (auto sent = write(proto::AttachSession{run_}, false); !sent) return std::unexpected(sent.error());
    // An attach that resumes its input is refused before it joins, when the
    // session lacks that input up to where it resumes (its program was
    // started again meanwhile): refused, it takes control from no one.
    if (request.input_id && request.input_at.value_or(0) > 0 && request.intent != proto::AttachIntent::Viewer)
      if (Step step = refuse_resume_gap(*request.input_id, *request.input_at)) return step;
    conn_.set_output_cursor(request.from_seq);
    if (request.intent != proto::AttachIntent::Viewer) conn_.set_output_resync(request.from_seq == 0);
    if (auto sent = conn_.subscribe(proto::SubscribeReq{session_, request.from_seq, request.intent, peer_}); !sent)
      return std::unexpected(sent.error());
    if (request.intent == proto::AttachIntent::Viewer) conn_.set_session_cursor(session_, request.from_seq);
    subscribed_ = true;
    if (request.input_id && request.intent != proto::AttachIntent::Viewer) {
      input_id_ = request.input_id;
      start_at_ = request.input_at.value_or(0);
      next_at_ = start_at_;
      written_ = 0;
      // The first progress tells the client that this side can resume its
      // input after a lost connection.
      return failed(write(proto::AttachProgress{start_at_, 0}, false));
    }
    return std::nullopt;
  }

  // Asks the session how much of input `input_id` it has: the refusal when
  // it has less than `resume_at`, or no session lives any more; nullopt to
  // go on.
  Step refuse_resume_gap(std::uint64_t input_id, std::uint64_t resume_at) {
    if (auto sent = conn_.input_progress(input_id, false); !sent) return std::unexpected(sent.error());
    const auto until = std::chrono::steady_clock::now() + kSessionReadDeadline;
    for (;;) {
      auto event = conn_.read_event(until);
      // A frame of the client's stream cuts the wait short.
      if (!event && event.error().kind == proto::IpcErrc::TimedOut && std::chrono::steady_clock::now() < until)
        continue;
      if (!event) return std::unexpected(event.error());
      if (const auto* reply = std::get_if<proto::InputProgressReply>(&*event);
          reply && reply->session_id == session_ && reply->tally.input_id == input_id) {
        const std::uint64_t have = reply->known ? reply->tally.have : 0;
        if (have >= resume_at) return std::nullopt;
        return refuse(fmt::format("the session does not have the input up to where this attach resumed it: {}",
                                  input_gap_words(have, resume_at)));
      }
      if (const auto* error = std::get_if<proto::ErrorEvent>(&*event)) {
        if (error->message == fmt::format("no such session {}", session_)) return refuse(std::string(kNoLiveSession));
        return std::unexpected(other_error(error->message));
      }
    }
  }

  Step on_input(const proto::AttachInput& input) {
    if (!handled_ || intent_ == proto::AttachIntent::Viewer) return std::nullopt;
    auto bytes = proto::base64_decode(input.data_b64);
    if (!bytes)
      return std::unexpected(BrokerError::invalid_data(proto::base64_error_text(input.data_b64).value_or("bad base64")));
    input_seen_ = true;
    switch (control_) {
      case Control::Pending:
        pending_bytes_ += bytes->size();
        pending_.push_back(next_piece(input.op_id, std::move(*bytes)));
        return std::nullopt;
      case Control::Viewer:
        if (!bytes->empty()) input_dropped_ = true;
        return std::nullopt;
      case Control::Controlling:
        queued_bytes_ += bytes->size();
        queue_.push_back(next_piece(input.op_id, std::move(*bytes)));
        return failed(offer_input());
    }
    return std::nullopt;
  }

  InputPiece next_piece(std::uint64_t op_id, std::vector<std::uint8_t> bytes) {
    InputPiece piece{op_id, next_at_, std::move(bytes)};
    next_at_ += piece.bytes.size();
    return piece;
  }

  // Offers the oldest queued input to the session, one operation at a time
  // and acknowledged, so that input the session has no room for is offered
  // again rather than lost, and the order stays. One operation carries the
  // oldest pieces up to kInputOfferBytes, under the first one's op id; an
  // operation offered again carries the same pieces.
  BrokerResult<void> offer_input() {
    if (in_flight_ || retry_at_ || input_closed_ || queue_.empty()) return {};
    if (offered_pieces_ == 0) {
      std::size_t size = 0;
      for (const InputPiece& piece : queue_) {
        if (offered_pieces_ > 0 && size + piece.bytes.size() > kInputOfferBytes) break;
        size += piece.bytes.size();
        ++offered_pieces_;
      }
    }
    in_flight_ = true;
    const daemon::OpTag op{queue_.front().op_id, proto::Minter::Rc};
    const auto offer = [&](std::span<const std::uint8_t> bytes) {
      if (input_id_) return conn_.named_input(bytes, op, *input_id_, queue_.front().at);
      return conn_.input(bytes, op, true);
    };
    if (offered_pieces_ == 1) return offer(queue_.front().bytes);
    std::vector<std::uint8_t> joined;
    for (std::size_t i = 0; i < offered_pieces_; ++i)
      joined.insert(joined.end(), queue_[i].bytes.begin(), queue_[i].bytes.end());
    return offer(joined);
  }

  // Waits a little for the answer to the input operation in flight; an
  // "applied" counts its bytes as delivered.
  void settle_input_in_flight() {
    const auto until = std::chrono::steady_clock::now() + kSettleBound;
    while (in_flight_) {
      auto event = conn_.read_event(until);
      if (!event) {
        if (event.error().kind == proto::IpcErrc::TimedOut && std::chrono::steady_clock::now() < until) continue;
        return;
      }
      if (const auto* applied = std::get_if<proto::AppliedEvent>(&*event)) {
        (void)take_applied(*applied);
      } else if (const auto* error = std::get_if<proto::ErrorEvent>(&*event); error && !is_resize_answer(error->message)) {
        in_flight_ = false;
      }
    }
  }

  // Counts the operation in flight as delivered when `applied` answers it.
  bool take_applied(const proto::AppliedEvent& applied) {
    if (!in_flight_ || queue_.empty() || applied.session_id != session_ || applied.op_id != queue_.front().op_id)
      return false;
    in_flight_ = false;
    retry_pause_ = std::chrono::milliseconds::zero();
    if (applied.tally) take_tally(*applied.tally);
    for (; offered_pieces_ > 0; --offered_pieces_) {
      delivered_ += queue_.front().bytes.size();
      queued_bytes_ -= queue_.front().bytes.size();
      queue_.pop_front();
    }
    return true;
  }

  Step on_applied(const proto::AppliedEvent& applied) {
    if (!take_applied(applied)) return std::nullopt;
    if (Step step = failed(report_progress())) return step;
    progress_pause_ = std::chrono::milliseconds::zero();
    follow_written();
    if (queue_.empty()) {
      if (client_ended_) return detach_once_written();
      return std::nullopt;
    }
    return failed(offer_input());
  }

  Step on_outcome(const proto::SubscribeOutcome& outcome) {
    if (const auto* busy = std::get_if<proto::SubscribeBusyControlled>(&outcome)) {
      if (intent_ == proto::AttachIntent::Viewer) return refuse("the viewer cap is reached");
      return refuse(fmt::format("controlled by {}", store::node_for_people(busy->by)));
    }
    subscription_stands_ = true;
    if (std::holds_alternative<proto::SubscribeViewer>(outcome)) {
      // Watching only, the held input cannot be delivered: the client hears
      // so, now if its input has ended, else when it ends.
      if (!pending_.empty()) input_dropped_ = true;
      pending_.clear();
      pending_bytes_ = 0;
      control_ = Control::Viewer;
      if (client_ended_) return on_stream_end();
      return std::nullopt;
    }
    // controller or took_control
    (void)daemon::transition_endpoint_state(label_, proto::RestEvent::Wake, daemon::unix_now_ms(), std::nullopt);
    control_ = Control::Controlling;
    for (auto& piece : pending_) {
      queued_bytes_ += piece.bytes.size();
      queue_.push_back(std::move(piece));
    }
    pending_.clear();
    pending_bytes_ = 0;
    if (auto sent = offer_input(); !sent) return std::unexpected(sent.error());
    if (client_ended_ && queue_.empty()) return detach_once_written();
    return std::nullopt;
  }

  BrokerResult<void> rejoin_as_viewer() {
    const auto wait = pacer_.wait_at(RejoinPacer::Clock::now());
    if (wait > RejoinPacer::Clock::duration::zero()) std::this_thread::sleep_for(wait);
    conn_.set_active_session(session_);
    if (auto sent = conn_.subscribe(proto::SubscribeReq{session_, kFromLatest, proto::AttachIntent::Viewer, peer_});
        !sent)
      return sent;
    conn_.set_session_cursor(session_, 0);
    conn_.set_output_cursor(0);
    pacer_.rejoined(RejoinPacer::Clock::now());
    subscribed_ = true;
    return {};
  }

  // ---- a controller whose output skipped ahead ----
  // A wait cut short (TimedOut) keeps the recovery's state for the next
  // call; any other way out ends it.
  BrokerResult<BrokerEvent> read_with_gap_recovery(std::optional<std::chrono::steady_clock::time_point> until) {
    std::optional<std::uint64_t>& resubscribed_at = resubscribed_at_;
    bool& dropped_reply = dropped_reply_;
    for (;;) {
      auto event = conn_.read_event(until);
      if (event) {
        if (const auto* reply = std::get_if<proto::SubscribedReply>(&*event);
            reply && resubscribed_at && !dropped_reply) {
          dropped_reply = true;
          // Control went to another attach meanwhile (this one was
          // displaced): the refusal ends this relay, it takes nothing back.
          if (!std::holds_alternative<proto::SubscribeBusyControlled>(reply->outcome)) continue;
          resubscribed_at.reset();
          dropped_reply = false;
          return event;
        }
        resubscribed_at.reset();
        dropped_reply = false;
        return event;
      }
      const BrokerError& error = event.error();
      if (error.kind == proto::IpcErrc::TimedOut) return event;
      if (error.kind != proto::IpcErrc::InvalidData || error.message.find("output gap") == std::string::npos)
        return event;
      const std::uint64_t wanted = conn_.output_cursor();
      if (resubscribed_at == wanted) {
        fell_behind_at_ = wanted;
        return std::unexpected(other_error(fell_behind_text(wanted)));
      }
      conn_.set_output_resync(wanted == 0);
      conn_.set_active_session(session_);
      if (auto sent = conn_.subscribe(proto::SubscribeReq{session_, wanted, proto::AttachIntent::Control, peer_});
          !sent)
        return std::unexpected(sent.error());
      resubscribed_at = wanted;
    }
  }

  Result end_after_recovery(BrokerError error) {
    if (fell_behind_at_) {
      const std::string_view notice = kFellBehindNotice;
      (void)write(proto::AttachOutput{*fell_behind_at_, proto::base64_encode(notice)}, true);
    }
    if (control_ == Control::Controlling) mark_attach_ended();
    return std::unexpected(std::move(error));
  }

  BrokerClient& stream_;  // subscribed to the client's stream only
  BrokerClient conn_;     // the session's subscription, input and answers
  BrokerClient writer_;
  std::uint64_t stream_id_;
  std::string label_;
  std::string peer_;
  bool use_resolved_;
  std::uint64_t resolved_;
  std::string run_;

  std::uint64_t session_ = 0;
  bool handled_ = false;
  bool subscribed_ = false;
  // The broker granted a subscription that it has not dropped since, so the
  // session's exit comes on this connection.
  bool subscription_stands_ = false;
  proto::AttachIntent intent_ = proto::AttachIntent::Control;
  Control control_ = Control::Pending;
  std::vector<InputPiece> pending_;  // held while the outcome is pending
  std::size_t pending_bytes_ = 0;
  std::deque<InputPiece> queue_;  // a controller's input not yet in the session's queue
  std::size_t queued_bytes_ = 0;
  bool in_flight_ = false;  // the front of queue_ was offered and not yet answered
  std::size_t offered_pieces_ = 0;  // the pieces of queue_ the operation offered carries
  std::chrono::milliseconds retry_pause_{0};  // the last pause before offering again
  std::optional<std::chrono::steady_clock::time_point> retry_at_;  // when to offer it again
  std::uint64_t delivered_ = 0;  // input bytes the session's queue took
  bool input_seen_ = false;      // the client sent input
  bool input_dropped_ = false;   // input was lost to a viewer outcome
  RejoinPacer pacer_;
  std::optional<std::uint64_t> fell_behind_at_;
  std::optional<std::uint64_t> resubscribed_at_;  // a gap recovery's re-subscription, while it lasts
  bool dropped_reply_ = false;                    // its "subscribed" reply was dropped
  std::optional<std::uint64_t> last_seq_;  // of the last output written to the client
  bool half_ended_ = false;    // a write ended this side's half
  bool client_ended_ = false;  // the client's half ended while its input was held or being written
  // The client's named input, when its request named one: where this
  // connection's records started in it, where the next one starts, and
  // how much of it the session last said was written to the program.
  std::optional<std::uint64_t> input_id_;
  std::uint64_t start_at_ = 0;
  std::uint64_t next_at_ = 0;
  std::uint64_t written_ = 0;
  std::uint64_t have_ = 0;
  std::uint64_t reported_have_ = 0;  // the last progress record's
  std::uint64_t reported_written_ = 0;
  // When to ask the session how much of the input it wrote.
  std::optional<std::chrono::steady_clock::time_point> progress_at_;
  std::chrono::milliseconds progress_pause_{0};
  bool input_closed_ = false;  // the session's program no longer takes input
  bool stream_ended_ = false;  // the end of the client's half was read
  bool left_before_served_ = false;  // it was read before the relay began
  proto::AttachLineReader reader_;
};

}  // namespace

RejoinPacer::Clock::duration RejoinPacer::wait_at(Clock::time_point now) const {
  if (!last_ || now - *last_ >= kGap) return Clock::duration::zero();
  return *last_ + kGap - now;
}

std::string attach_end_debug(const AttachEnd& end) {
  switch (end.kind) {
    case Kind::Exited: return end.code ? fmt::format("Exited({})", *end.code) : std::string("Exited(none)");
    case Kind::Refused: return "Refused";
    case Kind::Detached: return "Detached";
    case Kind::Displaced: return "Displaced";
  }
  return "Detached";
}

std::string fell_behind_text(std::uint64_t wanted_seq) {
  return fmt::format("controller fell irrecoverably behind the live ring at seq {} (dropped frames rolled out of the ring)",
                     wanted_seq);
}

std::expected<AttachEnd, BrokerError> relay_attach_session(HandedStream& stream, BrokerClient session,
                                                           BrokerClient writer, std::string_view label,
                                                           std::string_view peer_hex, bool use_resolved_session,
                                                           std::uint64_t resolved_session, std::string_view run) {
  AttachRelay relay(stream.client, std::move(session), std::move(writer), stream.stream_id, label, peer_hex,
                    use_resolved_session, resolved_session, run);
  const std::string received = std::exchange(stream.received, {});
  return relay.run(received, stream.ended);
}

StreamOutcome serve_attach_route(HandedStream& stream, const ServeInput& input, const json::Value& first) {
  // The stream's own connection is subscribed to it: the question which
  // session is meant, and the relay's writes, go through a second one.
  auto writer = connect_broker_retrying(input.broker_socket);
  if (!writer) return StreamFailed{std::move(writer.error().message)};
  auto target = identify_attach_session(*writer, first);
  // A daemon just started may not have brought the endpoint's program back
  // yet: its attach (a reconnect of one that was live before the stop)
  // waits for that rather than being told no session lives here.
  if (!target && !startup_resume_gate().settled()) {
    daemon::write_stderr_line(fmt::format("ATTACH_AWAITS_RESUME:{} (from {}): no session yet \u2014 waiting for "
                                          "this start to bring back what the last one hosted",
                                          input.stream_id, input.peer_hex));
    if (startup_resume_gate().wait_settled(kStartupResumeWait)) target = identify_attach_session(*writer, first);
  }
  if (!target) {
    // Told in a record, so a client whose input already ended does not read
    // the bare end as the confirmation of its input.
    (void)remote::send_on_stream(
        stream.client, input.stream_id,
        json::ndjson_encode(proto::AttachRecord{proto::AttachRefused{std::string(kNoLiveSession), std::nullopt}}),
        true);
    return StreamServed{std::string(kAttachRefused)};
  }
  // The session is followed on a connection of its own, so the relay can
  // leave the client's stream unread while the program does not read and
  // still pass on the session's output.
  BrokerConnectRetry retry;
  retry.read_deadline = kSessionReadDeadline;
  retry.reader_queue_bound = kHandedQueueFrames;
  auto session = connect_broker_retrying(input.broker_socket, {}, retry);
  if (!session) return StreamFailed{std::move(session.error().message)};
  auto end = relay_attach_session(stream, std::move(*session), std::move(*writer), target->label, input.peer_hex,
                                  target->endpoint_named, target->session_id, target->run);
  if (!end) return StreamFailed{std::move(end.error().message)};
  return StreamServed{"attach: " + attach_end_debug(*end)};
}

}  // namespace kyt::brain
