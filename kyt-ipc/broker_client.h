#pragma once
// The client of the broker's local socket ("kyt-daemon-broker-<hash>.sock"),
// used by the brain, its pump and stream services, the command line, the
// harness and shell hosts and the terminal attach client.
//
// One client is one connection carrying one conversation at a time: a method
// sends its request and then reads frames until its answer arrives; frames of
// other kinds that arrive meanwhile are discarded (after the sequence cursors
// below have seen them). A client is used by one thread at a time and never
// reconnects: after a read or write failure the caller drops it.
//
// Sequence cursors drop repeated frames and detect lost ones:
// - "output", single-session mode (no session cursors): a seq below
//   `output_cursor` is dropped, above it fails ("output gap: got seq S want
//   W") unless `output_resync` is set, which accepts one frame at any seq;
// - "output", multi-session mode (after `resume_session_cursors` or a
//   subscribe while cursors exist): per session, older frames are dropped,
//   jumps forward are accepted;
// - "net-stream-data": per stream, older dropped, a jump fails ("stream I
//   gap: got seq S want W"); the first frame of a stream starts its cursor;
// - "net-presence-event": the first frame is accepted whatever its seq,
//   later ones as for stream data ("presence gap: ...").
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "kyt-platform/local_socket.h"
#include "kyt-proto/envelope.h"
#include "kyt-proto/ipc_error.h"
#include "kyt-proto/ipc_net_records.h"
#include "kyt-proto/ipc_pairing_records.h"
#include "kyt-proto/ipc_session_records.h"

namespace kyt::daemon {

// Failures of the client keep the IPC layer's kinds: NotFound, InvalidData,
// TimedOut, UnexpectedEof, and Io for everything else (a broker "error"
// answer is Io with the broker's message as the whole text).
using BrokerError = proto::IpcError;
template <class T>
using BrokerResult = std::expected<T, BrokerError>;

using SteadyTime = std::chrono::steady_clock::time_point;

inline constexpr std::string_view kReadDeadlineElapsed = "brain IPC read deadline elapsed";
inline constexpr std::string_view kReaderEnded = "brain IPC reader thread ended (conn closed)";

// ---- events ----

// "output": one chunk of a hosted session's output, base64 already decoded.
struct OutputFrame {
  std::uint64_t session_id = 0;
  std::uint64_t seq = 0;
  std::vector<std::uint8_t> data;
  bool operator==(const OutputFrame&) const = default;
};

// "net-stream-data": one chunk received on a network stream, decoded.
struct StreamDataFrame {
  std::uint64_t stream_id = 0;
  std::uint64_t seq = 0;
  std::vector<std::uint8_t> data;
  bool operator==(const StreamDataFrame&) const = default;
};

// "net-dial-submitted": the payload is not read.
struct NetDialSubmittedEvent {
  bool operator==(const NetDialSubmittedEvent&) const = default;
};

// Any kind the client does not decode, with its envelope untouched.
struct OtherEvent {
  proto::Envelope envelope;
};

using BrokerEvent = std::variant<OutputFrame,                // "output"
                                 proto::Spawned,             // "spawned"
                                 proto::ExitEvent,           // "exit"
                                 proto::SubscribedReply,     // "subscribed"
                                 proto::SizeEvent,           // "size"
                                 proto::DisplacedEvent,      // "displaced"
                                 proto::ViewerEvictedEvent,  // "viewer_evicted"
                                 proto::AppliedEvent,        // "applied"
                                 proto::InputProgressReply,  // "input-progress-reply"
                                 proto::NetStatusReply,      // "net-status-reply"
                                 proto::NetDialed,           // "net-dialed"
                                 NetDialSubmittedEvent,      // "net-dial-submitted"
                                 proto::NetStreamOpened,     // "net-stream-opened"
                                 proto::NetSent,             // "net-sent"
                                 proto::NetStreamsReply,     // "net-streams-reply"
                                 proto::SessionsReply,       // "sessions-reply"
                                 proto::PairJoinReply,       // "pair-joined"
                                 proto::MetMember,           // "met-member"
                                 StreamDataFrame,            // "net-stream-data"
                                 proto::NetStreamEof,        // "net-stream-eof"
                                 proto::NetPresenceEvent,    // "net-presence-event"
                                 proto::ErrorEvent,          // "error"
                                 OtherEvent>;                // anything else

// An operation id and its minter; requests carry both or neither.
struct OpTag {
  std::uint64_t op_id = 0;
  proto::Minter minter = proto::Minter::Legacy;
};

namespace detail {
struct ReaderChannel;  // broker_client.cpp
}

class BrokerClient {
 public:
  // Connects to the broker socket `socket_name` in this user's runtime
  // folder and sends the hello (role brain); no reader thread, no read
  // deadline. Fails with the connect error (NotFound when nobody serves the
  // name) or the hello's write error.
  static BrokerResult<BrokerClient> connect(std::string_view socket_name);
  // The same, then starts the "pump-ipc-reader" thread; methods that honour
  // a deadline wait at most `read_deadline` per operation. With a
  // `queue_bound`, the reader stops reading while that many frames wait to
  // be taken, so a connection that receives a long stream holds at most
  // that many frames in memory (the rest waits in the socket and the
  // broker); 0 sets no bound.
  static BrokerResult<BrokerClient> connect_with_reader(std::string_view socket_name,
                                                        std::chrono::milliseconds read_deadline,
                                                        std::size_t queue_bound = 0);
  // The two above in a given runtime folder.
  static BrokerResult<BrokerClient> connect_in(const std::filesystem::path& dir, std::string_view socket_name);
  static BrokerResult<BrokerClient> connect_with_reader_in(const std::filesystem::path& dir,
                                                           std::string_view socket_name,
                                                           std::chrono::milliseconds read_deadline,
                                                           std::size_t queue_bound = 0);
  // A client over a stream whose hello has already been sent; with a read
  // deadline a reader thread is started (the stream's clone error when it
  // cannot be shared with it), its queue bounded by `queue_bound` as above.
  static BrokerResult<BrokerClient> over_stream(platform::LocalStream stream,
                                                std::optional<std::chrono::milliseconds> read_deadline = std::nullopt,
                                                std::size_t queue_bound = 0);

  BrokerClient(BrokerClient&&) noexcept;
  BrokerClient& operator=(BrokerClient&&) noexcept;
  BrokerClient(const BrokerClient&) = delete;
  BrokerClient& operator=(const BrokerClient&) = delete;
  // Closes the connection; a reader thread sees the end and exits.
  ~BrokerClient();

  // Writes one frame {protocol_version 1, kind, payload}. The write error.
  BrokerResult<void> send(std::string_view kind, json::Value payload = {});

  // The next event, with the cursor rules applied. `deadline` is honoured
  // only by reader clients: an already queued frame is returned even past
  // it; an empty queue past it fails TimedOut (kReadDeadlineElapsed). A
  // reader that ended with nothing queued fails UnexpectedEof (kReaderEnded).
  // A read failure, an undecodable payload (InvalidData) or a gap fails.
  BrokerResult<BrokerEvent> read_event(std::optional<SteadyTime> deadline = std::nullopt);

  // Waits until a frame (or the end of the connection) can be read, or
  // `until` passes: true in the first case, false in the second; a failure
  // of the wait itself. Takes nothing: read_event does.
  BrokerResult<bool> wait_incoming(SteadyTime until);

  // A callable that, from any thread, makes the read_event waiting on this
  // client (or the next one) return at once with TimedOut when no frame is
  // queued: a loop that waits for broker events and also takes work from
  // another thread wakes when that work arrives. Does nothing for a client
  // without a reader thread.
  std::function<void()> waker() const;

  // Has the reader thread call `hook` after each frame (or read failure)
  // it queues, outside the client's locks: a loop
  // waiting on another client's read_event learns through that client's
  // waker that a frame waits here. Nothing for a client without a reader.
  void on_frame_queued(std::function<void()> hook);

  // Whether `n` more bytes fit the connection's send buffer now: a write of
  // that size would not wait for the broker to read.
  bool has_send_room(std::size_t n) const;

  // The process id of the broker at the other end of the connection, as
  // the kernel gives it (SO_PEERCRED); nullopt when it cannot be read.
  std::optional<std::uint32_t> broker_pid() const;

  // Has every reader thread started from now on in this process write its
  // start and end lines to standard error: called once a daemon process's
  // standard error is the daemon log. Elsewhere standard error is a
  // command's, which carries its outcome lines only.
  static void log_reader_lines();

  // ---- operations (one per broker kind) ----

  // "spawn" → the Spawned answer; also makes it the active session.
  BrokerResult<proto::Spawned> spawn(const proto::SpawnReq& request);
  // "subscribe", send only; records from_seq as the session's cursor when
  // session cursors exist.
  BrokerResult<void> subscribe(const proto::SubscribeReq& request);
  // "unsubscribe", send only.
  BrokerResult<void> unsubscribe(std::uint64_t session_id);
  // "input" to the active session, send only. NotFound "no active session"
  // (nothing sent) when there is none.
  BrokerResult<void> input(std::span<const std::uint8_t> bytes, std::optional<OpTag> op = std::nullopt,
                           bool ack = true);
  // "input" of the piece of named input `input_id` that starts at its byte
  // `at`, to the active session, acknowledged, send only; "no active
  // session" as input.
  BrokerResult<void> named_input(std::span<const std::uint8_t> bytes, OpTag op, std::uint64_t input_id,
                                 std::uint64_t at);
  // "input-progress" of named input `input_id` in the active session, send
  // only: the answer comes as an event.
  BrokerResult<void> input_progress(std::uint64_t input_id, bool open);
  // "resize" of the active session, send only; "no active session" as input.
  BrokerResult<void> resize(std::uint16_t rows, std::uint16_t cols);
  // "sessions" → the hosted sessions in the broker's order (deadline).
  BrokerResult<std::vector<proto::SessionInfo>> sessions();
  // "endpoint-input" → the "endpoint-injected" answer (deadline).
  BrokerResult<proto::EndpointInjected> endpoint_input(std::string_view endpoint, std::span<const std::uint8_t> bytes,
                                                       bool native);
  // "adapter-apply" → success on "applied"; "error" fails with its message
  // ("adapter apply failed" when it does not decode). Reads raw frames.
  BrokerResult<void> adapter_apply(const proto::AdapterApplyReq& request);
  // "stall-evicts" → the reply, or nullopt when the broker answered "error".
  BrokerResult<std::optional<proto::StallEvictsReply>> stall_evicts();
  // "broker-image" → the version text, or nullopt on "error".
  BrokerResult<std::optional<std::string>> broker_image();
  // "brain-restart" → whether the broker honoured it.
  BrokerResult<bool> brain_restart();
  // "net-status" → the network status.
  BrokerResult<proto::NetStatusReply> net_status();
  // "net-streams" → the whole stream table.
  BrokerResult<std::vector<proto::NetStreamInfo>> net_streams();
  // "net-dial" → the first "net-dialed" (deadline).
  BrokerResult<proto::NetDialed> net_dial(const json::Value& addr, std::optional<OpTag> op = std::nullopt);
  // "net-dial-submit" → success once submitted (deadline).
  BrokerResult<void> net_dial_submit(const json::Value& addr);
  // "net-dial-loopback" → a connection from this node to itself (deadline).
  BrokerResult<proto::NetDialed> net_dial_loopback();
  // "net-stream-open" → the first "net-stream-opened" (deadline).
  BrokerResult<proto::NetStreamOpened> net_stream_open(std::uint64_t conn_id, std::optional<OpTag> op = std::nullopt);
  // "net-stream-send": with an op, waits for the "net-sent" carrying that
  // op_id (deadline); without one returns nullopt as soon as it is written.
  BrokerResult<std::optional<proto::NetSent>> net_stream_send(std::uint64_t stream_id,
                                                              std::span<const std::uint8_t> bytes,
                                                              std::optional<OpTag> op = std::nullopt,
                                                              bool finish = false);
  // "net-stream-subscribe", send only; first records from_seq as the
  // stream's cursor.
  BrokerResult<void> net_stream_subscribe(std::uint64_t stream_id, std::uint64_t from_seq);
  // "pair-meet" → "met-member" or "pair-joined", whichever comes first.
  BrokerResult<std::variant<proto::MetMember, proto::PairJoinReply>> pair_meet(const proto::PairMeetReq& request);
  // "pair-join" / "pair-code-submit" → the "pair-joined" answer.
  BrokerResult<proto::PairJoinReply> pair_join(const proto::PairJoinReq& request);
  BrokerResult<proto::PairJoinReply> pair_code_submit(const proto::PairCodeSubmit& request);

  // ---- state ----
  std::optional<std::uint64_t> active_session() const { return active_session_; }
  void set_active_session(std::optional<std::uint64_t> id) { active_session_ = id; }
  std::uint64_t output_cursor() const { return output_cursor_; }
  void set_output_cursor(std::uint64_t seq) { output_cursor_ = seq; }
  bool output_resync() const { return output_resync_; }
  void set_output_resync(bool on) { output_resync_ = on; }
  std::optional<std::uint64_t> presence_cursor() const { return presence_cursor_; }
  // The next expected seq of a session's output / a stream's data.
  std::optional<std::uint64_t> session_cursor(std::uint64_t session_id) const;
  std::optional<std::uint64_t> stream_cursor(std::uint64_t stream_id) const;
  void set_session_cursor(std::uint64_t session_id, std::uint64_t seq) { session_cursors_[session_id] = seq; }
  bool multi_session() const { return !session_cursors_.empty(); }
  // The per-operation read budget of a reader client; nullopt otherwise.
  std::optional<std::chrono::milliseconds> read_deadline() const { return read_deadline_; }

 private:
  BrokerClient() = default;
  // One frame as read: an envelope, or a stream's data decoded straight
  // from its body.
  using Frame = std::variant<proto::Envelope, StreamDataFrame>;
  BrokerResult<Frame> next_frame(std::optional<SteadyTime> deadline);
  BrokerResult<std::optional<BrokerEvent>> decode(Frame frame);
  BrokerResult<std::optional<BrokerEvent>> take_stream_data(StreamDataFrame data);
  std::optional<SteadyTime> op_deadline() const;
  template <class T>
  BrokerResult<T> await(std::optional<SteadyTime> deadline);
  BrokerResult<json::Value> await_other(std::string_view kind, std::optional<SteadyTime> deadline);
  BrokerResult<proto::Envelope> await_raw(std::initializer_list<std::string_view> kinds);
  void close();

  std::optional<platform::LocalStream> stream_;     // the write side (and the read side when direct)
  std::shared_ptr<detail::ReaderChannel> channel_;  // set for reader clients
  std::optional<std::chrono::milliseconds> read_deadline_;
  std::optional<std::uint64_t> active_session_;
  std::optional<std::uint64_t> presence_cursor_;
  std::unordered_map<std::uint64_t, std::uint64_t> stream_cursors_;
  std::unordered_map<std::uint64_t, std::uint64_t> session_cursors_;
  std::uint64_t output_cursor_ = 0;
  bool output_resync_ = false;
};

// Asks the broker for its sessions and makes each one's resume_seq the
// client's cursor for it (multi-session mode once one exists). Returns the
// session ids in reply order, or the failure of "sessions" (nothing
// recorded).
BrokerResult<std::vector<std::uint64_t>> resume_session_cursors(BrokerClient& client);

// nullopt for a client without a read deadline, else now + the smaller of
// its deadline and 10 s.
std::optional<SteadyTime> peer_read_deadline(const BrokerClient& client);

// `client.read_event(deadline)`, except that a time-out becomes an Io
// failure "peer reply-read: no progress within budget — dropping peer (...)".
BrokerResult<BrokerEvent> read_event_within_budget(BrokerClient& client, std::optional<SteadyTime> deadline);

// Opens a stream on `conn_id` under `op` and subscribes to it from its first
// byte. The new stream's id, or the failure of the open or the subscribe.
BrokerResult<std::uint64_t> open_subscribed_stream(BrokerClient& client, std::uint64_t conn_id, OpTag op);

// Reads the data of one peer stream within the per-peer read budget
// (`peer_read_deadline`), which starts at construction and is renewed by
// every data chunk of the stream.
class PeerStreamReader {
 public:
  // `eof_text` is the failure when the peer finishes the stream.
  PeerStreamReader(BrokerClient& client, std::uint64_t stream_id, std::string eof_text);

  // The stream's next data bytes, valid until the next call. Events of other
  // streams and other kinds are dropped. Fails with `eof_text` at the end of
  // the stream, with the message of an "error" event, and as
  // read_event_within_budget when the budget passes or the read fails.
  BrokerResult<std::string_view> next();

 private:
  BrokerClient& client_;
  std::uint64_t stream_id_ = 0;
  std::string eof_text_;
  std::optional<SteadyTime> deadline_;
  StreamDataFrame last_;
};

// The broker socket name of this process's data home, or the data home's
// error as an Io failure.
BrokerResult<std::string> broker_socket_name_here();

}  // namespace kyt::daemon
