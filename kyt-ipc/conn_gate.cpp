/*
 * Counts the connections a server has open and decides whether one more may be served. Admission
 * hands out a ticket whose destruction gives the slot back, so callers never decrement the count
 * themselves. One mutex guards the counters, the exemption and the two run states, while log lines
 * are built under it and written after it is released. The bound itself comes from the process's
 * soft limit on open files.
 */
#include "kyt-ipc/conn_gate.h"

#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>

#include "kyt-ipc/stderr_line.h"
#include "kyt-platform/detached_thread.h"

namespace kyt::daemon {

namespace {

// Descriptors kept out of the servers' share: logs, journal, databases,
// the brain's pipes and a few hosted sessions.
constexpr std::uint64_t kReservedFiles = 64;
// Descriptors per admitted connection, both servers together: two for a
// broker connection (its read and write halves), one for a seed connection,
// one to spare.
constexpr std::uint64_t kFilesPerBoundUnit = 4;
constexpr std::size_t kMinBound = 8;
constexpr std::size_t kMaxBound = 1024;

}  // namespace

std::size_t connection_bound_for(std::uint64_t open_files) {
  if (open_files == 0) return kMaxBound;
  // The comparison keeps the unsigned subtraction from wrapping. With 200 files the share is (200
  // - 64) / 4 = 34; with 20 it is 0, which the clamp below raises to 8.
  const std::uint64_t share = open_files > kReservedFiles ? (open_files - kReservedFiles) / kFilesPerBoundUnit : 0;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(share, kMinBound, kMaxBound));
}

std::size_t connection_bound_for_open_files() {
  rlimit limit{};
  // A failed call and an unlimited process both pass 0, which yields the largest bound, 1024.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return connection_bound_for(0);
  return connection_bound_for(static_cast<std::uint64_t>(limit.rlim_cur));
}

std::shared_ptr<ConnGate> ConnGate::make(std::string name, std::size_t bound, Emit emit) {
  return std::shared_ptr<ConnGate>(new ConnGate(std::move(name), bound, std::move(emit)));
}

void ConnGate::set_exempt(Exempt exempt) {
  std::lock_guard lock(mutex_);
  exempt_ = std::move(exempt);
}

void ConnGate::emit(const std::string& line) const {
  if (emit_) {
    emit_(line);
  } else {
    write_stderr_line(line);
  }
}

std::shared_ptr<void> ConnGate::admit(const platform::LocalStream& conn) {
  std::string line;
  bool admitted = false;
  {
    std::lock_guard lock(mutex_);
    admitted = active_ < bound_;
    // The exemption is asked just when the gate is full. It runs with the mutex held, so it must
    // not call back into this gate.
    if (!admitted && exempt_) {
      auto peer = conn.peer();
      admitted = peer && exempt_(*peer);
    }
    if (admitted) {
      ++active_;
      // The count already includes this connection. An exempt one let in past the bound (the third
      // at a bound of 2) therefore leaves the run of refusals open.
      if (refused_in_run_ > 0 && active_ <= bound_) {
        line = fmt::format("CONN_LIMIT_EASED: {} serves again; {} connection(s) were refused at the bound of {}", name_,
                           refused_in_run_, bound_);
        refused_in_run_ = 0;
      }
    } else {
      ++refused_;
      if (refused_in_run_++ == 0) {
        line = fmt::format("CONN_LIMIT: {} serves {} connections at once, its bound — refusing new ones until some close",
                           name_, bound_);
      }
    }
  }
  if (!line.empty()) emit(line);
  if (!admitted) return nullptr;
  auto self = shared_from_this();
  // The ticket owns no object of its own: its deleter returns the slot, and the captured pointer
  // keeps the gate alive until the last ticket is gone.
  return std::shared_ptr<void>(self.get(), [self](void*) { self->release(); });
}

void ConnGate::release() {
  std::lock_guard lock(mutex_);
  if (active_ > 0) --active_;
}

bool ConnGate::start_thread(ThreadBody body) {
  // Stays outside the lock: a body destroyed unrun drops its ticket, and release() takes the same
  // mutex.
  const bool started = platform::start_detached_thread(std::move(body));
  std::string line;
  {
    std::lock_guard lock(mutex_);
    if (started) {
      thread_refusing_ = false;
    } else {
      // Counted in the total but not in the bound's run, so the CONN_LIMIT_EASED line leaves
      // thread refusals out.
      ++refused_;
      if (!thread_refusing_) {
        thread_refusing_ = true;
        line = fmt::format("CONN_THREAD_REFUSED: {} could not start a thread for a connection — refusing connections "
                           "until threads can be started again",
                           name_);
      }
    }
  }
  if (!line.empty()) emit(line);
  return started;
}

std::string ConnGate::refusal_text() const {
  return fmt::format("{}: {} serves {} connections at once", kRefusedAtLimit, name_, bound_);
}

std::size_t ConnGate::active() const {
  std::lock_guard lock(mutex_);
  return active_;
}

std::uint64_t ConnGate::refused() const {
  std::lock_guard lock(mutex_);
  return refused_;
}

ConnGate::Exempt peer_in_process_groups(std::function<bool(pid_t pgid)> is_brain_group) {
  return [is_brain_group = std::move(is_brain_group)](const platform::PeerCredentials& peer) {
    // getpgid(0) would answer with this process's own group, so a peer without a usable pid is
    // turned down first.
    if (peer.pid <= 0) return false;
    const pid_t group = ::getpgid(peer.pid);
    return group > 0 && is_brain_group(group);
  };
}

}  // namespace kyt::daemon
