// The life of a hosted session: "spawn" starts a program under a
// pseudo-terminal with its input writer, output reader and exit watcher;
// "kill" ends it; "resize" changes its terminal size; the exit watcher
// announces the end and removes the session from the table.
#include <fmt/format.h>

#include <system_error>
#include <thread>

#include "kyt-broker/broker_ops.h"
#include "kyt-broker/translation_worker.h"
#include "kyt-ipc/thread_roster.h"
#include "kyt-platform/broken_pipe.h"
#include "kyt-platform/detached_thread.h"
#include "kyt-proto/ipc_frame.h"
#include "kyt-proto/ipc_session_records.h"
#include "kyt-term/reader.h"
#include "kyt-term/winprog.h"

namespace kyt::daemon {
namespace {

constexpr auto kSingleFlightWait = std::chrono::seconds(2);
constexpr auto kSingleFlightPoll = std::chrono::milliseconds(50);

// Removes its endpoint from the spawning set when it goes away.
class SpawnGuard {
 public:
  SpawnGuard(SpawningSet& set, std::string endpoint) : set_(&set), endpoint_(std::move(endpoint)) {}
  SpawnGuard(SpawnGuard&& other) noexcept
      : set_(std::exchange(other.set_, nullptr)), endpoint_(std::move(other.endpoint_)) {}
  SpawnGuard(const SpawnGuard&) = delete;
  SpawnGuard& operator=(const SpawnGuard&) = delete;
  SpawnGuard& operator=(SpawnGuard&&) = delete;
  ~SpawnGuard() { release(); }
  void release() {
    if (!set_) return;
    std::lock_guard lock(set_->mutex);
    set_->endpoints.erase(endpoint_);
    set_ = nullptr;
  }

 private:
  SpawningSet* set_;
  std::string endpoint_;
};

struct LiveSession {
  std::uint64_t id;
  std::optional<std::uint32_t> pid;
};

// One endpoint, one live session: waits (up to 2 s) while another spawn of
// the endpoint is in progress. Returns the live session when there is one;
// otherwise puts the endpoint into the spawning set and returns its guard.
std::variant<LiveSession, SpawnGuard> single_flight(BrokerState& state, const std::string& endpoint) {
  const auto deadline = std::chrono::steady_clock::now() + kSingleFlightWait;
  for (;;) {
    {
      std::lock_guard table_lock(state.sessions->mutex);
      std::lock_guard set_lock(state.spawning.mutex);
      for (const auto& [id, slot] : state.sessions->slots) {
        if (slot.endpoint == endpoint) return LiveSession{id, slot.surface->process_id()};
      }
      if (!state.spawning.endpoints.contains(endpoint) || std::chrono::steady_clock::now() >= deadline) {
        state.spawning.endpoints.insert(endpoint);
        return SpawnGuard(state.spawning, endpoint);
      }
    }
    std::this_thread::sleep_for(kSingleFlightPoll);
  }
}

// Starts the command of a spawn request under a new pseudo-terminal of
// rows x cols.
term::SurfaceResult<std::shared_ptr<term::PtySurface>> build_pty_command(const proto::SpawnReq& req,
                                                                         std::uint16_t rows, std::uint16_t cols) {
  term::ResolvedProgram resolved = term::resolve_program(req.program);
  term::PtyCommand command(resolved.program);
  for (const std::string& word : resolved.leading_args) command.arg(word);
  for (const std::string& arg : req.args) command.arg(arg);
  if (req.cwd) command.cwd(*req.cwd);
  for (const auto& [name, value] : req.env) command.env(name, value);
  // A hosted shell is fed whole signed lines, which can be far longer than
  // a terminal's line buffer, and bytes that must not become signals.
  if (req.endpoint.find("/shells/") != std::string::npos) command.raw_input();
  term::TerminalSize size;
  size.rows = rows;
  size.cols = cols;
  return term::spawn_under_pty(command, size);
}

// Starts the reader thread, which hands every piece of output to the
// session.
term::SurfaceResult<PtyReaderHandle> start_pty_reader(term::PtySurface& surface,
                                                      std::shared_ptr<HostedSession> session) {
  auto reader = surface.take_reader();
  if (!reader) return std::unexpected(reader.error());
  PtyReaderHandle handle{std::make_shared<std::atomic<bool>>(false),
                         std::make_shared<std::atomic<std::uint64_t>>(0),
                         std::make_shared<std::atomic<std::uint64_t>>(0)};
  try {
    std::thread(term::pty_reader_loop, std::move(*reader), handle.stop, surface.writer_handle(), handle.cursor_answers,
                std::shared_ptr<term::OutputSink>(std::move(session)), handle.bytes)
        .detach();
  } catch (const std::system_error& e) {
    // A task limit: the spawn fails and its caller takes back what it set up.
    return std::unexpected(term::SurfaceError::io_other(fmt::format("cannot start the reader thread: {}", e.what())));
  }
  return handle;
}

// The exit watcher: waits for the program, clears the perch marks, removes
// the session from the table and then tells every subscriber its exit code.
// The exit is written last so that a subscriber whose connection has stopped
// reading (and so blocks this write) cannot keep an ended session listed.
void watch_session_exit(std::shared_ptr<term::PtySurface> surface, std::shared_ptr<HostedSession> session,
                        std::shared_ptr<SessionTable> table, std::uint64_t session_id) {
  auto exit = surface->wait();
  std::vector<ConnWriterPtr> writers;
  {
    auto state = lock_output_ring(*session);
    if (exit) writers = session_writers(*state);
    clear_perch_control_marks(*state);
  }
  SessionSlot removed;
  {
    std::lock_guard lock(table->mutex);
    auto it = table->slots.find(session_id);
    if (it != table->slots.end()) {
      removed = std::move(it->second);
      table->slots.erase(it);
      note_hosted_sessions(*table);
    }
  }
  // What of each named input was written before the program ended; the
  // count stops here, as bytes written after the end never reach it.
  std::vector<proto::InputTally> inputs;
  if (removed.input) inputs = stop_tracked_inputs(*removed.input);
  // Let go of the slot (its input handle and the rest) outside the table lock.
  removed = SessionSlot{};
  if (!exit) return;
  const auto body = proto::record_envelope("exit", proto::ExitEvent{session_id, static_cast<std::int32_t>(exit->code),
                                                                    std::move(inputs)})
                        .serialize();
  for (const auto& writer : writers) (void)writer->send_body(body);
}

}  // namespace

void op_spawn(BrokerState& state, BrokerConn& conn, const proto::SpawnReq& req) {

  std::optional<SpawnGuard> guard;
  if (!req.endpoint.empty()) {
    auto flight = single_flight(state, req.endpoint);
    if (auto* live = std::get_if<LiveSession>(&flight)) {
      platform::write_stderr(fmt::format(
          "SPAWN_DEDUP:{}: endpoint already has a live session {} \u2014 single-flight wake no-op ack "
          "[REQ-SPAWN-COLLISION-GUARD-LIVE-DUP]\n",
          req.endpoint, live->id));
      send_envelope(*conn.writer, proto::record_envelope("spawned", proto::Spawned{live->id, live->pid}));
      conn.sessions.push_back(live->id);
      return;
    }
    guard.emplace(std::move(std::get<SpawnGuard>(flight)));
  }

  // The program's terminal is the size the session's screen keeps: a size
  // past the screen's cap is cut to it, so nothing is drawn where the screen
  // cannot hold it.
  const auto [rows, cols] = term::Screen::kept_size(req.rows, req.cols);
  auto surface = build_pty_command(req, rows, cols);
  if (!surface) return send_error_event(*conn.writer, fmt::format("spawn failed: {}", surface.error().text()));
  const std::uint64_t id = state.next_session_id.fetch_add(1);

  // Letting go of the surface ends the program, so a spawn that cannot be
  // finished (the system refused a thread) leaves nothing running.
  const std::string_view no_thread = "spawn failed: the broker could not start a thread for the program";
  auto [input_tx, input_rx] = make_channel<InputChunk>(input_queue_depth());
  auto queued = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto written = std::make_shared<WrittenInput>();
  try {
    std::thread(pty_input_writer, *surface, std::move(input_rx), queued, written).detach();
  } catch (const std::system_error&) {
    return send_error_event(*conn.writer, std::string(no_thread));
  }
  auto input = std::make_shared<InputHandle>(std::move(input_tx), req.endpoint, std::move(queued), std::move(written));

  auto session = std::make_shared<HostedSession>(id, req.endpoint, rows, cols, state.ring_capacity);
  bool controlled = false;
  {
    auto locked = lock_output_ring(*session);
    controlled = install_controller(*locked, conn.writer, std::nullopt, 0);
  }
  if (!controlled) {
    clear_perch_control_marks(*lock_output_ring(*session));
    return send_error_event(*conn.writer, std::string(no_thread));
  }

  auto reader = start_pty_reader(**surface, session);
  if (!reader) {
    // Never listed: take back the marks the controller wrote. Letting go of
    // the surface ends the program.
    clear_perch_control_marks(*lock_output_ring(*session));
    return send_error_event(*conn.writer, fmt::format("drain failed: {}", reader.error().text()));
  }

  // The slot goes into the table before the exit watcher starts, so a
  // program that ends at once is still removed by its watcher.
  auto respawn_count = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::shared_ptr<TranslationWorker> translation;
  if (req.translation_binary) {
    translation = start_translation_session(*req.translation_binary, req.endpoint, input, respawn_count, session);
  }
  {
    std::lock_guard lock(state.sessions->mutex);
    state.sessions->slots.insert_or_assign(id, SessionSlot{req.endpoint, req.adapter, req.translation_binary,
                                                           req.install_dir, *surface, input, *reader, session,
                                                           std::move(respawn_count), std::move(translation)});
    note_hosted_sessions(*state.sessions);
  }
  if (!platform::start_detached_thread([s = *surface, session, table = state.sessions, id] {
        watch_session_exit(s, session, table, id);
      })) {
    // No watcher could be started (a task limit): the session must not stay
    // listed without one. Take it back out and end its program.
    {
      std::lock_guard lock(state.sessions->mutex);
      state.sessions->slots.erase(id);
      note_hosted_sessions(*state.sessions);
    }
    (void)(*surface)->kill();
    clear_perch_control_marks(*lock_output_ring(*session));
    return send_error_event(*conn.writer, "spawn failed: cannot start the session's exit watcher");
  }

  send_envelope(*conn.writer, proto::record_envelope("spawned", proto::Spawned{id, (*surface)->process_id()}));
  guard.reset();
  conn.sessions.push_back(id);
}

void op_kill(BrokerState& state, BrokerConn& conn, const proto::KillReq& req) {
  std::optional<std::string> failure;
  {
    std::lock_guard lock(state.sessions->mutex);
    auto it = state.sessions->slots.find(req.session_id);
    if (it == state.sessions->slots.end()) {
      failure = fmt::format("no such session {}", req.session_id);
    } else if (auto killed = it->second.surface->kill_tree(); !killed) {
      // The program with all it started, also what left its process group.
      failure = fmt::format("kill failed: {}", killed.error().text());
    }
  }
  if (failure) send_error_event(*conn.writer, *failure);
}

void op_resize(BrokerState& state, BrokerConn& conn, const proto::ResizeReq& req) {
  std::shared_ptr<term::PtySurface> surface;
  std::shared_ptr<HostedSession> session;
  {
    std::lock_guard lock(state.sessions->mutex);
    auto it = state.sessions->slots.find(req.session_id);
    if (it == state.sessions->slots.end()) return answer_no_such_session(conn, req.session_id);
    surface = it->second.surface;
    session = it->second.session;
  }
  bool is_controller = false;
  {
    auto locked = lock_output_ring(*session);
    is_controller = locked->controller && locked->controller->writer.get() == conn.writer.get();
  }
  if (!is_controller) {
    return send_error_event(*conn.writer, "resize is controller-exclusive: only the interactive controller may resize");
  }
  // Cut to what the screen keeps, like the size at spawn.
  const auto [rows, cols] = term::Screen::kept_size(req.rows, req.cols);
  if (auto resized = surface->resize(rows, cols); !resized) {
    return send_error_event(*conn.writer, fmt::format("resize failed: {}", resized.error().text()));
  }
  auto locked = lock_output_ring(*session);
  locked->rows = rows;
  locked->cols = cols;
  locked->screen.resize(rows, cols);
  if (locked->viewers.empty()) return;
  auto body = std::make_shared<const std::string>(
      proto::record_envelope("size", proto::SizeEvent{req.session_id, rows, cols}).serialize());
  if (hand_to_viewers(*locked, body) > 0) set_perch_viewer_count(*locked);
}

}  // namespace kyt::daemon
