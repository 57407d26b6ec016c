#pragma once
// The door of one of the daemon's servers: a bound on the connections it
// serves at once, and the start of each connection's thread.
//
// Every served connection holds a ticket for its whole life; past the bound
// a new connection is closed unserved (its client sees the end of the
// stream), unless its process is one the server must always let in (the
// supervised brain and what it runs). Refusals are counted; the first of a
// run of refusals writes one line, and the run's end (a connection admitted
// again) writes one more with the count. A client turned away at the bound
// is told so in one error frame before the close. A thread the system refuses drops
// that one connection the same way, with the same one line per run, and the
// server keeps serving.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "kyt-ipc/thread_roster.h"
#include "kyt-platform/local_socket.h"

namespace kyt::daemon {

// The first words of the error a client gets when a server turned its
// connection away at the bound.
inline constexpr std::string_view kRefusedAtLimit = "refused at the connection limit";

// The per-socket bound the daemon uses: derived from this process's limit
// on open files (each connection holds up to two descriptors and the daemon
// runs two servers), so that a full server still leaves descriptors for the
// brain, the hosted sessions and the daemon's own files.
std::size_t connection_bound_for_open_files();

// The bound for a soft limit of `open_files` descriptors (0: no limit).
std::size_t connection_bound_for(std::uint64_t open_files);

class ConnGate : public std::enable_shared_from_this<ConnGate> {
 public:
  // Whether a peer is always let in, bound or not.
  using Exempt = std::function<bool(const platform::PeerCredentials& peer)>;
  using Emit = std::function<void(std::string_view line)>;

  // `name` names the socket in the lines; `emit` writes one line (standard
  // error when empty).
  static std::shared_ptr<ConnGate> make(std::string name, std::size_t bound, Emit emit = {});

  // Sets the exemption (replacing an earlier one); none at first.
  void set_exempt(Exempt exempt);

  // A ticket for `conn` to hold while it is served, or null when it is
  // refused.
  std::shared_ptr<void> admit(const platform::LocalStream& conn);

  // Runs `body` on a detached thread; false (the body, and with it the
  // connection and ticket it holds, destroyed unrun) when the system
  // refuses the thread.
  bool start_thread(ThreadBody body);

  // "refused at the connection limit: <name> serves <bound> connections at
  // once", written to a client turned away at the bound before it is closed.
  std::string refusal_text() const;

  std::size_t bound() const { return bound_; }
  std::size_t active() const;
  // Connections refused since the gate was made (bound and thread refusals).
  std::uint64_t refused() const;

 private:
  ConnGate(std::string name, std::size_t bound, Emit emit)
      : name_(std::move(name)), bound_(bound), emit_(std::move(emit)) {}
  void release();
  void emit(const std::string& line) const;

  const std::string name_;
  const std::size_t bound_;
  const Emit emit_;
  mutable std::mutex mutex_;
  Exempt exempt_;
  std::size_t active_ = 0;
  std::uint64_t refused_ = 0;
  std::uint64_t refused_in_run_ = 0;  // refusals since the run began; 0: none running
  bool thread_refusing_ = false;
};

// The exemption of the daemon's servers: a peer whose process belongs to a
// process group for which `is_brain_group` holds (each supervised brain leads
// its own group, so this lets in the brain and whatever it started). The
// peer's pid is the one the kernel recorded when it connected.
ConnGate::Exempt peer_in_process_groups(std::function<bool(pid_t pgid)> is_brain_group);

}  // namespace kyt::daemon
