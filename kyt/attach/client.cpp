#include "kyt/attach/client.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "kyt-cli/endpoint_whereabouts.h"
#include "kyt-cli/removal_notice.h"
#include "kyt-daemon/release_applied_state.h"
#include "kyt-codec/terminal_text.h"
#include "kyt-ipc/broker_client.h"
#include "kyt-ipc/broker_query.h"
#include "kyt-ipc/connect_broker.h"
#include "kyt-identity/node_caption.h"
#include "kyt-ipc/daemon_probe.h"
#include "kyt-platform/detached_thread.h"
#include "kyt-platform/signal_pipe.h"
#include "kyt-proto/addr.h"
#include "kyt-proto/endpoint_id.h"
#include "kyt-proto/ipc_net_records.h"
#include "kyt-remote/attach_dial.h"
#include "kyt-remote/remote_target.h"
#include "kyt-remote/stream_clients.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/perch_liveness.h"
#include "kyt-store/perch_store.h"
#include "kyt-term/screen.h"
#include "kyt-cli/rc_held_input.h"
#include "kyt/attach/input.h"
#include "kyt/attach/output.h"
#include "kyt/update/commands.h"

namespace kyt::cli {

namespace {

using Clock = std::chrono::steady_clock;

using daemon::BrokerClient;
using proto::AttachIntent;

// Input bytes gathered into one input record at most (about; a record
// holds what was taken before it passed this).
constexpr std::size_t kInputPiece = 16 * 1024;
// Room the connection's socket must have for more input to be taken: two
// of the largest records, so a record never waits for the broker to read.
constexpr std::size_t kInputSendRoom = 96 * 1024;
// Piped input sent and not yet confirmed by the hosting side (kept to send
// again after a lost connection) at most: past it, no more is taken.
constexpr std::size_t kHeldInputBound = std::size_t{4} << 20;
// The first wait for room once the connection had none.
constexpr std::chrono::milliseconds kHeldFirstWait{1};

// ---- connecting

struct AttachConnection {
  BrokerClient client;
  std::uint64_t stream_id = 0;
  std::unique_ptr<std::atomic<std::uint64_t>> ops;  // the operation-id counter
  std::optional<std::string> node_label;            // absent for a session on this node
  // The node's row says the endpoint is up there with no hosted session.
  bool listed_without_session = false;
};
struct DaemonDown {};
struct Notice {
  std::string text;
  LastTry kind = LastTry::Failed;  // what it tells a reconnect window
  // The endpoint's node said its daemon stopped: the sessions it hosted
  // ended with it.
  bool node_stopped = false;
};
struct ConnectError {
  std::string text;
};
using ConnectResult = std::variant<AttachConnection, DaemonDown, Notice, ConnectError>;

// A random start below 2^63 for the operation ids of one connection.
std::uint64_t random_op_start() {
  std::uint64_t value = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&value);
  std::size_t got = 0;
  while (got < sizeof value) {
    const ssize_t n = ::getrandom(bytes + got, sizeof value - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // No entropy source: the clock still keeps two attaches apart.
      value = static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  return value >> 1;
}

ConnectResult connect_attach(const std::string& id, AttachIntent intent, std::optional<remote::AttachInputPlace> input) {
  if (!daemon::probe_daemon()) return DaemonDown{};
  auto client = daemon::connect_broker();
  if (!client) return ConnectError{client.error().message};
  AttachConnection conn{std::move(*client), 0, std::make_unique<std::atomic<std::uint64_t>>(random_op_start()),
                        std::nullopt};
  // An address that names this node is the endpoint here; any other address
  // names the endpoint's node, which is asked for the endpoint by its id.
  const AttachAddress address = attach_address(id, remote::local_endpoint_of(id));
  auto session = daemon::find_endpoint_session(conn.client, address.lookup);
  if (!session) return ConnectError{fmt::format("list sessions: {}", session.error().text())};

  remote::AttachContext context;
  context.client = &conn.client;
  context.target = address.dial;
  context.intent = intent;
  context.endpoint_id = address.endpoint;
  context.input = input;
  if (*session) {
    auto dialed = conn.client.net_dial_loopback();
    if (!dialed) return ConnectError{fmt::format("loopback dial: {}", dialed.error().text())};
    context.dialed_conn = dialed->conn_id;
    context.local = true;
    context.session_id = **session;
  } else {
    // Removed from every subnet it holds, this node reaches no other.
    if (const RemovalStanding standing = removal_standing(); standing.everywhere()) {
      print_removed(standing.removed);
      return Notice{"this node was removed from every subnet it held; no other node answers it"};
    }
    const remote::NodeDialOutcome dialed = remote::dial_endpoint_node(conn.client, address.dial);
    using K = remote::NodeDialOutcome::Kind;
    switch (dialed.kind) {
      case K::Dialed: break;
      case K::NotFound:
        // Up here through a `kyt ready` of its own, with no session to
        // attach to.
        if (proto::validate_endpoint_id(address.lookup) && store::perch_is_live(store::perch_dir(address.lookup)) &&
            store::perch_held_by_listener(store::perch_dir(address.lookup)))
          return Notice{no_hosted_session_text(address.lookup), LastTry::Gone};
        return Notice{fmt::format("No live session for '{}' — not running on this node or any visible subnet.",
                                  proto::terminal_safe_line(id)),
                      LastTry::Gone};
      case K::Unreachable:
        return Notice{fmt::format("'{}' is on {}, but it is not reachable ({}).", proto::terminal_safe_line(id),
                                  proto::terminal_safe_line(dialed.name),
                                  readable_failure(proto::terminal_safe_line(dialed.text))),
                      LastTry::Unreachable, dialed.text.find(proto::kPeerStoppedText) != std::string::npos};
      case K::Ambiguous: return Notice{proto::terminal_safe_line(dialed.text)};
      case K::UnknownNode: return Notice{dialed.text};
    }
    context.dialed_conn = dialed.conn_id;
    conn.node_label = dialed.name;
    conn.listed_without_session = dialed.listed_without_session;
  }
  auto stream = remote::attach_with_retry(*conn.ops, context);
  if (!stream) return ConnectError{fmt::format("attach request: {}", stream.error().text())};
  conn.stream_id = *stream;
  if (auto subscribed = conn.client.net_stream_subscribe(conn.stream_id, 0); !subscribed) {
    return ConnectError{fmt::format("stream subscribe: {}", subscribed.error().text())};
  }
  return conn;
}

// One connect of a reconnect window, run on a thread of its own: the window
// keeps counting and ends on time however long the node takes to answer.
// An attempt the window no longer waits for ends on its own; its
// connection, if it made one, closes with the thread.
class PendingConnect {
 public:
  static std::shared_ptr<PendingConnect> start(const std::string& id, AttachIntent intent,
                                               std::optional<remote::AttachInputPlace> input) {
    auto pending = std::make_shared<PendingConnect>();
    const bool started = platform::start_detached_thread([pending, id, intent, input] {
      ConnectResult result = connect_attach(id, intent, input);
      std::lock_guard lock(pending->mutex_);
      pending->result_.emplace(std::move(result));
    });
    if (!started) pending->result_.emplace(ConnectError{"the system refused to start a thread"});
    return pending;
  }
  // The attempt's result once it finished.
  std::optional<ConnectResult> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(result_, std::nullopt);
  }

 private:
  std::mutex mutex_;
  std::optional<ConnectResult> result_;
};

// ---- the attached session

bool connection_broke(const daemon::BrokerError& error) {
  if (error.kind == proto::IpcErrc::UnexpectedEof) return true;
  return error.kind == proto::IpcErrc::Io &&
         (error.os_error == ECONNRESET || error.os_error == ECONNABORTED || error.os_error == EPIPE);
}

class AttachSession {
 public:
  AttachSession(std::string id, AttachIntent intent) : id_(std::move(id)), intent_(intent) {}

  std::expected<void, std::string> run(bool just_started);

 private:
  bool viewer() const { return intent_ == AttachIntent::Viewer; }
  AttachEnd attached();
  std::optional<AttachEnd> pass(ConnectionOutput& out, std::optional<platform::ConsoleSize>& sent,
                                bool& any_event, Clock::time_point connected_at);
  std::optional<AttachEnd> on_stream_data(const daemon::StreamDataFrame& frame, ConnectionOutput& out);
  std::optional<remote::AttachInputPlace> input_place() const {
    if (!input_id_) return std::nullopt;
    return remote::AttachInputPlace{*input_id_, held_.confirmed()};
  }
  // The hosting side has the input up to `have`: what was held for a
  // resume up to there is let go.
  void on_progress(const proto::AttachProgress& progress) {
    progress_seen_ = true;
    held_.on_progress(progress.have);
    written_ = std::max(written_, progress.written);
  }
  // The run of the program the input went to has ended, or its session
  // lost what it held (its broker ended): it read at least what it last
  // said was written, and may have read up to what its session may have
  // had (the hosting side's last word of what it has, and the one offer
  // it may have had in flight); nothing handed to it arrives any more.
  void run_gone() {
    run_ended_upto_ = std::max(run_ended_upto_, may_have_taken());
    unconfirmed_ = 0;
  }
  // The most of the input the hosting side may have put in the session:
  // what it said it has, and one offer more, of what was sent.
  std::uint64_t may_have_taken() const {
    return std::min<std::uint64_t>(input_at_, std::max(have_, held_.known()) + proto::kAttachInputOfferBytes);
  }
  // A lost connection whose piped input cannot be resumed ends the attach.
  std::optional<AttachEnd> unresumable_input(const AttachEnd& lost) const;
  PipedCounts input_counts() const {
    const bool ended = input_finished_at_.has_value();
    return PipedCounts{input_at_ + unsent_read_, input_at_, ended,
                       ended ? std::optional<std::uint64_t>(input_at_) : input_size_, written_,
                       std::max(held_.known(), have_), unconfirmed_, run_ended_upto_};
  }
  // Takes, without waiting, the input read and not sent when the attach
  // ended, so that its failure counts all of the input read.
  void count_unsent_input();
  // The count of piped input a failure closes its line with.
  std::string piped_failure_count() const;
  std::optional<AttachEnd> reconnect(const AttachEnd& lost);
  void send_size(std::optional<platform::ConsoleSize>& sent, bool always);
  void send_finish() { (void)conn_->client.net_stream_send(conn_->stream_id, {}, std::nullopt, true); }
  // Sends `bytes` as one input record on this connection.
  std::optional<AttachEnd> send_input(std::string_view bytes) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    auto sent = remote::send_attach_input(conn_->client, conn_->stream_id, std::span(data, bytes.size()),
                                          conn_->ops->fetch_add(1));
    if (!sent) return EndFailed{fmt::format("send input: {}", sent.error().text())};
    sent_bytes_ += bytes.size();
    return std::nullopt;
  }
  bool signalled();
  bool detach_typed();
  bool start_input_thread();

  std::string id_;
  AttachIntent intent_;
  std::optional<AttachConnection> conn_;
  std::optional<platform::SignalPipe> signals_;
  std::shared_ptr<MouseModes> mouse_ = std::make_shared<MouseModes>();
  std::shared_ptr<InputChannel> input_;
  TerminalModes modes_;
  // What this attach wrote to the screen since its first reconnect status,
  // as the terminal shows it, and the row the restart notice went on.
  std::optional<term::Screen> screen_model_;
  std::optional<std::size_t> notice_row_;
  ConsoleWrite write_ = [this, write = stdout_writer()](std::string_view text) {
    auto written = write(text);
    if (screen_model_) screen_model_->feed(text);
    return written;
  };
  // Erases the restart notice where the screen still shows it on its row
  // (neither overwritten nor scrolled away, nor on an alternate screen
  // since left), so that it goes with the rest of the attach's screen.
  void erase_restart_notice() {
    if (!notice_row_ || !screen_model_) return;
    const auto console = platform::console_size();
    if (!console || console->rows != screen_model_->rows() || console->cols != screen_model_->cols() ||
        *notice_row_ > screen_model_->rows() || screen_model_->alternate_active())
      return;
    if (screen_model_->row_text(*notice_row_ - 1) == restarted_session_text(id_)) (void)write_(erased_row(*notice_row_));
  }
  // When the hosting side last wrote on this connection (its start before).
  Clock::time_point last_heard_{};
  // When piped input ended and this connection's half was finished.
  std::optional<Clock::time_point> input_finished_at_;
  // Input bytes sent on this connection.
  std::uint64_t sent_bytes_ = 0;
  // The byte of the piped input this connection resumed it at.
  std::uint64_t resumed_at_ = 0;
  // Standard input is no terminal: its bytes are piped input, one named
  // input of the session.
  bool piped_input_ = false;
  std::optional<std::uint64_t> input_id_;
  // The bytes of the input sent (on every connection), and its size when
  // known before it ended (a file).
  std::uint64_t input_at_ = 0;
  std::optional<std::uint64_t> input_size_;
  // The input's bytes sent and not yet known to be in the session, kept to
  // send again after a lost connection. A host that never says what it has
  // (built before progress records) leaves the input not resumable.
  HeldInput held_;
  // The most of the piped input the hosting side said was written to the
  // program, and (from a refusal) that the session has.
  std::uint64_t written_ = 0;
  std::uint64_t have_ = 0;
  // Piped input read and never sent, counted once the attach ended.
  std::uint64_t unsent_read_ = 0;
  bool read_to_end_ = false;
  // What can still become of the input sent, as the attach's end tells.
  InputFate fate_ = InputFate::Unknown;
  // The input up to here was handed to a hosting side that went away
  // before it confirmed it.
  std::uint64_t unconfirmed_ = 0;
  // Up to here the input may have reached a run of the program that ended.
  std::uint64_t run_ended_upto_ = 0;
  bool progress_seen_ = false;
  // The hosting side sent a record other than its run and its progress.
  bool host_output_seen_ = false;
  bool resumable_ = true;
  // The reconnect status was drawn, which leaves the cursor mid-row.
  bool mid_row_ = false;
  // How long the loop waits while the connection has no room for input.
  Clock::duration held_wait_ = Clock::duration::zero();
  // Session output was written to the terminal (on any connection).
  bool wrote_output_ = false;
  // The reconnect found the endpoint's program started again: the next
  // output is followed by the line that says so.
  bool announce_new_session_ = false;
  // The run of the program the hosting side last said this attach reached;
  // none from a hosting side built before it told one.
  std::optional<std::string> run_;
};

bool AttachSession::signalled() {
  if (!signals_) return false;
  pollfd p{signals_->fd(), POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  return !signals_->drain().empty();
}

// Whether a detach waits among the typed input; bytes typed meanwhile go
// nowhere.
bool AttachSession::detach_typed() {
  if (viewer()) return false;
  bool closed = false;
  while (auto message = input_->try_take(closed))
    if (std::holds_alternative<InputDetach>(*message)) return true;
  return false;
}

bool AttachSession::start_input_thread() {
  input_ = std::make_shared<InputChannel>();
  input_->set_waker(conn_->client.waker());
  if (!piped_input_) {
    return platform::start_detached_thread([channel = input_, mouse = mouse_] { rc_event_thread(channel, mouse); });
  }
  return platform::start_detached_thread([channel = input_] { rc_stdin_pump(channel, STDIN_FILENO); });
}

void AttachSession::send_size(std::optional<platform::ConsoleSize>& sent, bool always) {
  const auto size = platform::console_size();
  if (!size || (!always && sent == size)) return;
  sent = size;
  (void)remote::send_attach_resize(conn_->client, conn_->stream_id, size->rows, size->cols);
}

std::optional<AttachEnd> AttachSession::on_stream_data(const daemon::StreamDataFrame& frame, ConnectionOutput& out) {
  const std::string_view bytes(reinterpret_cast<const char*>(frame.data.data()), frame.data.size());
  for (const proto::AttachRecord& record : read_attach_record(out.lines, bytes)) {
    if (!std::holds_alternative<proto::AttachSession>(record) && !std::holds_alternative<proto::AttachProgress>(record))
      host_output_seen_ = true;
    if (const auto* output = std::get_if<proto::AttachOutput>(&record)) {
      if (auto written = write_output_record(*output, out, *mouse_, modes_, write_); !written) {
        return EndFailed{written.error()};
      }
      wrote_output_ = true;
      if (std::exchange(announce_new_session_, false)) {
        const auto console = platform::console_size();
        (void)write_(restarted_session_line(id_, console));
        notice_row_ = restarted_session_row(console);
      }
    } else if (const auto* session = std::get_if<proto::AttachSession>(&record)) {
      // A reconnect can reach a new run without seeing the node go down
      // (its stop and start both fell within one connect attempt).
      if (run_ && *run_ != session->run) {
        announce_new_session_ = true;
        run_gone();
      }
      run_ = session->run;
    } else if (const auto* size = std::get_if<proto::AttachSize>(&record)) {
      on_size_record(*size, out, platform::console_size(), write_);
    } else if (const auto* progress = std::get_if<proto::AttachProgress>(&record)) {
      on_progress(*progress);
    } else if (const auto* exit = std::get_if<proto::AttachExit>(&record); exit && piped_input_) {
      fate_ = InputFate::Lost;
      written_ = std::max(written_, written_at_exit(*exit).value_or(0));
      if (std::optional<AttachEnd> end = end_of_piped_exit(*exit, input_counts())) return end;
      return EndExited{exit->code};
    } else if (const auto* refused = std::get_if<proto::AttachRefused>(&record); refused && piped_input_) {
      // The session took this connection's input up to what the refusal
      // says it delivered, counted from where the connection resumed it.
      fate_ = InputFate::Queued;
      if (refused->delivered.value_or(0) > 0) have_ = std::max(have_, resumed_at_ + *refused->delivered);
      return end_of_record(record, 0);
    } else if (std::optional<AttachEnd> end = end_of_record(record, sent_bytes_)) {
      if (auto* displaced = std::get_if<EndDisplaced>(&*end)) displaced->by = store::node_for_people(displaced->by);
      return end;
    }
  }
  return std::nullopt;
}

std::optional<AttachEnd> AttachSession::pass(ConnectionOutput& out, std::optional<platform::ConsoleSize>& sent,
                                             bool& any_event, Clock::time_point connected_at) {
  if (signalled()) {
    send_finish();
    return end_of_interrupt(piped_input_, input_finished_at_.has_value(), false);
  }
  if (!viewer()) {
    send_size(sent, false);
    bool closed = false;
    // Input is taken only while the connection has room for it: a broker
    // that holds it back (the program does not read) fills the socket, and
    // then the input waits in the channel and in standard input, while
    // this loop goes on showing the session's output.
    std::string piece;
    const auto send_piece = [&]() -> std::optional<AttachEnd> {
      if (piece.empty()) return std::nullopt;
      if (auto failed = send_input(piece)) return failed;
      input_at_ += piece.size();
      if (piped_input_ && resumable_) held_.sent(piece);
      piece.clear();
      return std::nullopt;
    };
    bool held = false;
    // After a reconnect, what the session was not known to have goes again.
    while (held_.resending()) {
      if (!conn_->client.has_send_room(kInputSendRoom)) {
        held = true;
        break;
      }
      const std::string_view again = held_.to_resend(kInputPiece);
      if (auto failed = send_input(again)) return failed;
      held_.resent(again.size());
    }
    for (;;) {
      if (held || !conn_->client.has_send_room(kInputSendRoom)) {
        held = true;
        break;
      }
      if (piped_input_ && resumable_ && held_.size() >= kHeldInputBound) {
        // A host that reports progress does so before any output: one
        // that has not spoken yet (busy) is waited for, not given up on.
        if (progress_seen_ || !host_output_seen_) {
          held = true;
          break;
        }
        // A host that never reports progress cannot resume the input:
        // nothing is kept for it.
        resumable_ = false;
        held_.clear();
      }
      auto message = input_->try_take(closed);
      if (!message) break;
      if (const auto* bytes = std::get_if<InputBytes>(&*message)) {
        piece += bytes->bytes;
        if (piece.size() >= kInputPiece)
          if (auto failed = send_piece()) return *failed;
        continue;
      }
      if (auto failed = send_piece()) return *failed;
      send_finish();
      return EndDetached{};
    }
    if (auto failed = send_piece()) return *failed;
    // While the broker holds the input back, the room it makes as it
    // takes more is looked for soon again, less often the longer it holds.
    held_wait_ = held ? std::min(held_wait_ == Clock::duration::zero() ? kHeldFirstWait : held_wait_ * 2,
                                 std::chrono::duration_cast<Clock::duration>(kAttachPoll))
                      : Clock::duration::zero();
    // The hosting side ends its half once every byte sent before this end
    // is in the session's input queue, however long the program takes to
    // make room; or it refuses, saying how much went in.
    if (closed && !input_finished_at_ && !held_.resending() && !held) {
      send_finish();
      input_finished_at_ = Clock::now();
    }
  }
  auto event = conn_->client.read_event(Clock::now() + (held_wait_ == Clock::duration::zero() ? kAttachPoll : held_wait_));
  if (!event) {
    const daemon::BrokerError& error = event.error();
    if (error.kind == proto::IpcErrc::TimedOut) {
      // Input on its way keeps a quiet session's attach open.
      if (!any_event && sent_bytes_ == 0 && !input_finished_at_ && Clock::now() - connected_at >= kNoOutputLimit)
        return EndNoOutput{};
      return std::nullopt;
    }
    // Also once all of the piped input was sent: the reconnect finds out
    // how much of it the session has, and sends the rest again.
    if (connection_broke(error)) return EndDaemonDropped{};
    return EndFailed{fmt::format("read event: {}", error.text())};
  }
  std::optional<AttachEnd> end;
  if (const auto* data = std::get_if<daemon::StreamDataFrame>(&*event)) {
    if (data->stream_id == conn_->stream_id) {
      last_heard_ = Clock::now();
      end = on_stream_data(*data, out);
    }
  } else if (const auto* eof = std::get_if<proto::NetStreamEof>(&*event)) {
    if (eof->stream_id == conn_->stream_id) {
      end = end_of_stream(eof->error.has_value(), input_finished_at_.has_value(), out.output_seen);
    }
  } else if (const auto* error = std::get_if<proto::ErrorEvent>(&*event)) {
    end = end_of_error_event(*error, piped_input_);
  }
  if (!end) any_event = true;
  return end;
}

AttachEnd AttachSession::attached() {
  for (;;) {
    ConnectionOutput out;
    std::optional<platform::ConsoleSize> sent;
    bool any_event = false;
    input_finished_at_.reset();
    sent_bytes_ = 0;
    resumed_at_ = held_.confirmed();
    const Clock::time_point connected_at = Clock::now();
    last_heard_ = connected_at;
    if (!viewer()) send_size(sent, true);
    std::optional<AttachEnd> end;
    while (!end) end = pass(out, sent, any_event, connected_at);
    if (!std::holds_alternative<EndDaemonDropped>(*end) && !std::holds_alternative<EndSevered>(*end)) return *end;
    // What went out on the lost connection may have reached the program:
    // when this machine's daemon dropped it, only what the session may
    // have had (the daemon's own hold went with it); else all of it. A
    // session this daemon hosted lost its input queue with it: what it
    // had not written no longer arrives.
    const bool daemon_dropped = std::holds_alternative<EndDaemonDropped>(*end);
    if (daemon_dropped && !conn_->node_label) {
      run_gone();
    } else {
      unconfirmed_ = std::max(unconfirmed_, daemon_dropped ? may_have_taken() : input_at_);
    }
    if (auto failed = unresumable_input(*end)) return *failed;
    if (daemon_dropped) fate_ = InputFate::Severed;
    if (auto final_end = reconnect(*end)) return *final_end;
    fate_ = InputFate::Unknown;
    held_.restart();
  }
}

namespace {

// The longest trial of a new build the reconnect waits for: three early
// exits with their back-off, or a 30 s wait for readiness, and slack.
constexpr std::chrono::seconds kLongestTrial{90};

// Whether this data home's daemon is trying a new build: its record holds
// a swap not yet judged.
bool daemon_tries_update() {
  const auto record = daemon::read_applied_state(releases_folder());
  return record && std::holds_alternative<daemon::AppliedPending>(*record);
}

}  // namespace

// The reconnect window: nullopt once connected again (the loop starts over),
// else how the attach ends. The window is measured on the steady clock and
// its status counts down whole seconds while an attempt waits on the node.
std::optional<AttachEnd> AttachSession::reconnect(const AttachEnd& lost) {
  const bool local = !conn_->node_label;
  const std::string node = local ? std::string("local daemon") : *conn_->node_label;
  const Clock::time_point start = Clock::now();
  const std::string reason =
      lost_reason(std::holds_alternative<EndDaemonDropped>(lost),
                  std::chrono::duration_cast<std::chrono::milliseconds>(start - last_heard_), node);
  std::shared_ptr<PendingConnect> attempt;
  Clock::time_point next_try = start;
  LastTry last = LastTry::None;
  std::string last_text;
  std::string drawn;
  // The hosting daemon was found down: the session left ended with it, and
  // one found now is a new run of the endpoint's program.
  bool session_ended = false;
  // This machine's daemon restarted onto a new build (`kyt update apply
  // --finish`) brings its sessions back once the build's trial is decided,
  // which can take as long as the window or longer: while the trial lasts
  // (looked at every second, for at most kLongestTrial), the window starts
  // again, so it ends a whole window after the verdict.
  Clock::time_point window_start = start;
  Clock::time_point trial_look = start;
  const Clock::time_point trial_limit = start + kLongestTrial;
  bool on_trial = false;
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (local && now >= trial_look && now < trial_limit) {
      trial_look = now + std::chrono::seconds(1);
      on_trial = daemon_tries_update();
      if (on_trial) window_start = now;
    }
    if (now - window_start >= kReconnectWindow) {
      if (local && !daemon::probe_daemon()) return EndReconnectFailed{reason, true, LastTry::DaemonDown, ""};
      return EndReconnectFailed{reason, false, last, last_text};
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - window_start);
    const std::string waiting_on = on_trial ? node + " (it is trying an update and comes back after its trial)" : node;
    // From the status on, which clears the screen and places the cursor,
    // what this attach writes is followed on a model of the screen.
    if (!screen_model_ && platform::is_console(STDOUT_FILENO))
      if (const auto console = platform::console_size(); console && console->rows > 0 && console->cols > 0)
        screen_model_.emplace(console->rows, console->cols);
    if (std::string status = reconnect_status(waiting_on, elapsed, platform::console_size()); status != drawn) {
      (void)write_(status);
      drawn = std::move(status);
      // The status ends mid-row: a closing line starts below it.
      mid_row_ = true;
    }
    // Keys typed meanwhile go nowhere; piped input waits where it is, to
    // go on where the session has it.
    if (signalled()) return end_of_interrupt(piped_input_, input_finished_at_.has_value(), true);
    if (!piped_input_ && detach_typed()) return EndDetached{};
    if (!attempt && now >= next_try) attempt = PendingConnect::start(id_, intent_, input_place());
    if (attempt) {
      if (std::optional<ConnectResult> result = attempt->take()) {
        attempt.reset();
        if (auto* conn = std::get_if<AttachConnection>(&*result)) {
          conn_.emplace(std::move(*conn));
          if (input_) input_->set_waker(conn_->client.waker());
          // Said once the new session's first output is on the screen,
          // which that output may clear first.
          announce_new_session_ = session_ended;
          if (session_ended) run_gone();
          return std::nullopt;
        }
        if (std::holds_alternative<DaemonDown>(*result)) {
          last = LastTry::DaemonDown;
          last_text.clear();
          session_ended = true;
        } else if (const auto* notice = std::get_if<Notice>(&*result)) {
          last = notice->kind;
          last_text = notice->text;
          session_ended = session_ended || notice->node_stopped || notice->kind == LastTry::Gone;
        } else if (const auto* error = std::get_if<ConnectError>(&*result)) {
          last = LastTry::Failed;
          last_text = error->text;
        }
        // Also an attach that ends within the window counts so.
        if (session_ended) run_gone();
        next_try = Clock::now() + std::chrono::seconds(1);
      }
    }
    std::this_thread::sleep_for(kAttachPoll);
  }
}

std::optional<AttachEnd> AttachSession::unresumable_input(const AttachEnd& lost) const {
  if (!piped_input_ || (resumable_ && progress_seen_) || sent_bytes_ == 0) return std::nullopt;
  const std::string how = std::holds_alternative<EndDaemonDropped>(lost) ? "the daemon connection dropped"
                                                                         : "the connection was severed";
  return EndFailed{fmt::format("piped input: {}, and the hosting side does not say how much of the input reached "
                               "the program",
                               how)};
}

void AttachSession::count_unsent_input() {
  if (!input_ || read_to_end_) return;
  // The input thread may go on reading while this takes: what the channel
  // held when the attach ended is taken, no more.
  std::uint64_t taken = 0;
  bool closed = false;
  while (taken < kInputChannelBound + kInputPiece) {
    std::optional<AttachInput> message = input_->try_take(closed);
    if (!message) break;
    if (const auto* bytes = std::get_if<InputBytes>(&*message)) taken += bytes->bytes.size();
  }
  unsent_read_ += taken;
  if (closed) read_to_end_ = true;
}

std::string AttachSession::piped_failure_count() const {
  PipedCounts counts = input_counts();
  if (read_to_end_) counts.size = counts.read;
  return piped_input_text(counts, fate_);
}

std::expected<void, std::string> AttachSession::run(bool just_started) {
  if (auto invalid = invalid_address(id_)) return std::unexpected(*invalid);
  std::optional<store::InfoJson> info;
  if (proto::validate_endpoint_id(id_)) info = store::read_info_json(store::perch_dir(id_));
  if (info && info->driven_by) info->driven_by = store::node_for_people(*info->driven_by);
  // A soft stop marks the record offline and leaves the program running:
  // while its session lives here, the attach reaches it.
  const bool hosted = info && info->status == "offline" && daemon::endpoint_hosted_here(id_);
  // An id stopped here that another machine runs now is attached there: the
  // record left here says nothing of it.
  if (info && !hosted && !moved_to(id_).empty()) info.reset();
  if (auto refusal = precheck_lines(id_, intent_, just_started, info, hosted)) return std::unexpected(*refusal);
  // Piped input is one named input of the session, so that the hosting side
  // can tell how much of it was written to the program.
  if (!viewer() && !platform::is_console(STDIN_FILENO)) {
    piped_input_ = true;
    input_id_ = random_op_start();
    input_size_ = piped_input_size();
  }
  ConnectResult first = connect_attach(id_, intent_, input_place());
  if (std::holds_alternative<DaemonDown>(first)) {
    return std::unexpected(fmt::format("The kyt daemon isn't running — nothing to attach to. Start it with `kyt "
                                       "daemon start`, then `kyt rc {}`.",
                                       proto::terminal_safe_line(id_)));
  }
  if (const auto* notice = std::get_if<Notice>(&first)) return std::unexpected(notice->text);
  if (const auto* error = std::get_if<ConnectError>(&first)) return std::unexpected(readable_failure(error->text));
  conn_.emplace(std::move(std::get<AttachConnection>(first)));

  if (auto signals = platform::SignalPipe::open({SIGINT, SIGTERM, SIGHUP})) signals_.emplace(std::move(*signals));
  ConsoleModes console = set_up_console(viewer(), modes_, write_);
  AttachEnd end = EndDetached{};
  if (!viewer() && !start_input_thread()) {
    end = EndFailed{"input thread: the system refused to start a thread"};
  } else {
    end = attached();
  }
  restore_console(console, modes_, write_);
  erase_restart_notice();
  Closing closing = closing_for(end, id_, conn_->node_label);
  // The node has no session of an id its rows list as up there without one:
  // it was refused before any input was taken, in the words said of such an
  // endpoint here.
  const auto* refused = std::get_if<EndRefused>(&end);
  const bool listener_there = refused && refused->reason == proto::kNoLiveSessionHere &&
                              conn_->listed_without_session && conn_->node_label;
  if (listener_there) closing = Closing{"", no_hosted_session_text(id_, *conn_->node_label)};
  // Every failure with piped input says what became of it.
  if (closing.error && piped_input_ && !listener_there) {
    count_unsent_input();
    *closing.error += " — " + piped_failure_count();
  }
  if (input_) input_->drop_receiver();
  if (!closing.printed.empty()) (void)write_(closing.printed);
  // The error line the caller prints starts a line of its own.
  if (closing.error && (wrote_output_ || mid_row_)) (void)write_("\r\n");
  signals_.reset();
  if (closing.error) return std::unexpected(*closing.error);
  return {};
}

}  // namespace

std::expected<void, std::string> run_rc_attach(const std::string& id, std::string_view intent, bool just_started) {
  const std::optional<AttachIntent> parsed = intent_from_text(intent);
  if (!parsed) return std::unexpected(fmt::format("unknown attach intent '{}'", intent));
  AttachSession session(id, *parsed);
  return session.run(just_started);
}

}  // namespace kyt::cli
