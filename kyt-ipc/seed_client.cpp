#include "kyt-ipc/seed_client.h"

#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <future>
#include <memory>
#include <thread>

#include "kyt-ipc/stop_wait.h"
#include "kyt-ipc/thread_roster.h"
#include "kyt-platform/detached_thread.h"
#include "kyt-platform/process_facts.h"
#include "kyt-platform/process_signal.h"
#include "kyt-proto/ipc_frame.h"
#include "kyt-proto/ipc_kinds.h"

namespace kyt::daemon {

namespace {

using proto::Envelope;
using proto::IpcErrc;
using proto::IpcError;
using proto::IpcResult;

// Connects, sends one request and reads one reply frame.
IpcResult<Envelope> exchange(const SocketAddr& seed_socket, const Envelope& request) {
  auto conn = seed_socket.connect_ipc();
  if (!conn) return std::unexpected(conn.error());
  if (auto sent = proto::write_ipc_frame(*conn, request); !sent) return std::unexpected(sent.error());
  return proto::read_ipc_frame(*conn);
}

// Runs `call` on a detached worker thread and waits at most `bound` for its
// result. nullopt when the bound passed first (or no thread could be
// started); a result that arrives later is dropped with the worker.
template <class T, class Call>
std::optional<T> run_bounded(std::chrono::milliseconds bound, Call call) {
  auto slot = std::make_shared<std::promise<T>>();
  std::future<T> result = slot->get_future();
  if (!platform::start_detached_thread([slot, call]() mutable { slot->set_value(call()); })) return std::nullopt;
  if (result.wait_for(bound) != std::future_status::ready) return std::nullopt;
  return result.get();
}

}  // namespace

std::optional<std::size_t> live_processes_below(std::uint32_t pid) {
  if (!platform::pid_alive(pid)) return std::nullopt;
  std::size_t n = 0;
  for (platform::Pid below : platform::descendant_pids(pid)) n += platform::pid_alive(below) ? 1 : 0;
  return n;
}

IpcResult<void> seed_ping(const SocketAddr& seed_socket) {
  auto reply = exchange(seed_socket, Envelope::make(std::string(proto::kind::ping)));
  if (!reply) return std::unexpected(reply.error());
  if (reply->kind != proto::kind::pong) return std::unexpected(IpcError::invalid_data("expected pong"));
  return {};
}

IpcResult<std::optional<std::uint32_t>> seed_ping_from(const SocketAddr& seed_socket) {
  auto conn = seed_socket.connect_ipc();
  if (!conn) return std::unexpected(conn.error());
  std::optional<std::uint32_t> answered_by;
  if (auto peer = conn->peer(); peer && peer->pid > 0) answered_by = static_cast<std::uint32_t>(peer->pid);
  if (auto sent = proto::write_ipc_frame(*conn, Envelope::make(std::string(proto::kind::ping))); !sent) {
    return std::unexpected(sent.error());
  }
  auto reply = proto::read_ipc_frame(*conn);
  if (!reply) return std::unexpected(reply.error());
  if (reply->kind != proto::kind::pong) return std::unexpected(IpcError::invalid_data("expected pong"));
  return answered_by;
}

IpcResult<void> seed_put(const SocketAddr& seed_socket, const proto::Seed& seed) {
  auto reply = exchange(seed_socket, proto::record_envelope(std::string(proto::kind::seed_put), seed));
  if (!reply) return std::unexpected(reply.error());
  return {};
}

IpcResult<std::optional<proto::Seed>> seed_take(const SocketAddr& seed_socket, std::uint32_t parent_pid) {
  auto reply = exchange(seed_socket,
                        proto::record_envelope(std::string(proto::kind::seed_take), proto::TakeReq{parent_pid}));
  if (!reply) return std::unexpected(reply.error());
  auto result = proto::read_payload<proto::SeedResult>(reply->payload);
  if (!result) return std::unexpected(result.error());
  return std::move(result->seed);
}

IpcResult<void> stop_daemon(const SocketAddr& seed_socket, const StopBounds& bounds) {
  using Conn = IpcResult<std::shared_ptr<platform::LocalStream>>;
  auto connected = run_bounded<Conn>(bounds.connect, [seed_socket]() -> Conn {
    auto conn = seed_socket.connect_ipc();
    if (!conn) return std::unexpected(conn.error());
    return std::make_shared<platform::LocalStream>(std::move(*conn));
  });
  if (!connected) {
    return std::unexpected(IpcError{IpcErrc::TimedOut,
                                    "seed stop-path connect exceeded the bound (busy-name teardown window)", 0});
  }
  if (!*connected) return std::unexpected(connected->error());
  // The daemon's process, as the kernel recorded it when it accepted; a
  // server in this very process has no process of its own to end.
  std::optional<pid_t> daemon_pid;
  if (auto peer = (*connected)->get()->peer(); peer && peer->pid > 0 && peer->pid != ::getpid()) {
    daemon_pid = peer->pid;
  }
  {
    platform::LocalStream& conn = ***connected;
    if (auto sent = proto::write_ipc_frame(conn, Envelope::make(std::string(proto::kind::stop))); !sent) {
      return std::unexpected(sent.error());
    }
    auto ack = proto::read_ipc_frame(conn);
    if (!ack) return std::unexpected(ack.error());
    if (ack->kind != proto::kind::stopping) {
      return std::unexpected(IpcError::invalid_data("expected stopping ack"));
    }
  }
  connected->value().reset();

  // Stopped means gone: the seed socket no longer answers and the daemon's
  // process (which holds the broker socket and the instance lock until it
  // ends) has ended, so a start right after finds everything free. The
  // daemon answers until it has ended all it ran, so the wait follows that
  // work rather than a fixed time.
  DaemonEnd end;
  end.pid = daemon_pid ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*daemon_pid)) : std::nullopt;
  end.answers = [seed_socket, bounds, pid = end.pid] {
    using Pinged = IpcResult<std::optional<std::uint32_t>>;
    auto pinged = run_bounded<Pinged>(bounds.ping, [seed_socket] { return seed_ping_from(seed_socket); });
    if (!pinged) return true;  // past its bound: still there
    if (!*pinged) return pinged->error().kind == IpcErrc::TimedOut;
    // A daemon started after this stop may serve the name already (a
    // command that needed one started it): only the stopped one's answer
    // counts.
    return !(pid && **pinged && ***pinged != *pid);
  };
  end.running = [pid = end.pid] { return pid && platform::pid_alive(static_cast<platform::Pid>(*pid)); };
  return await_daemon_end(end, bounds);
}

IpcResult<void> await_daemon_end(const DaemonEnd& end, const StopBounds& bounds) {
  const auto count = [&]() -> std::optional<std::size_t> {
    if (!end.pid || !bounds.processes_below) return std::nullopt;
    return bounds.processes_below(*end.pid);
  };
  const auto acked = bounds.now();
  StopWait wait(acked, count(), StopWait::Bounds{bounds.barrier, bounds.per_process});
  auto counted = acked;
  bool answering = true;
  for (;;) {
    if (answering) answering = end.answers && end.answers();
    StopWait::Look look{answering, end.running(), {}};
    const auto now = bounds.now();
    if (now - counted >= bounds.count_gap) {
      look.processes = count();
      counted = now;
    }
    switch (wait.judge(now, look)) {
      case StopWait::Verdict::Done:
        return {};
      case StopWait::Verdict::Stuck:
        if (answering) {
          return std::unexpected(IpcError{
              IpcErrc::TimedOut, fmt::format("daemon {} but kept answering past the stop barrier", end.asked), 0});
        }
        return std::unexpected(IpcError{
            IpcErrc::TimedOut,
            fmt::format("daemon {} but its process {} was still running past the stop barrier", end.asked,
                        end.pid.value_or(0)),
            0});
      case StopWait::Verdict::Wait:
        break;
    }
    if (auto line = wait.waiting_line(now); line && bounds.waiting) bounds.waiting(*line);
    std::this_thread::sleep_for(bounds.ping_gap);
  }
}

IpcResult<void> stop_by_signal(std::uint32_t pid, std::uint64_t start_ticks, const StopBounds& bounds) {
  const auto same = [pid, start_ticks] {
    return platform::pid_alive(pid) && platform::process_start_ticks(pid) == start_ticks;
  };
  if (auto signalled = platform::signal_process_started_at(pid, start_ticks, SIGTERM); !signalled) {
    if (!same()) return {};
    return std::unexpected(IpcError::from_platform(signalled.error()));
  }
  DaemonEnd end;
  end.pid = pid;
  end.running = same;
  end.asked = "was sent SIGTERM (its sockets cannot be reached)";
  return await_daemon_end(end, bounds);
}

}  // namespace kyt::daemon
