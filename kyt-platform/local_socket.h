#pragma once
// Named local sockets: Unix stream sockets whose names live in the private
// runtime folder (see runtime_dir.h).
//
// - A name is one file name: not empty, not "." or "..", no "/" and no NUL
//   (InvalidInput otherwise, before anything is created or opened).
// - The first listener of a name is exclusive: it holds a lock on
//   "<name>.lock" beside the socket for its whole life, so a second listener
//   fails with PermissionDenied while the first lives. A socket file left by
//   a dead listener is replaced. A listener that closes removes its socket
//   file and then its lock file.
// - Connecting to a name nobody serves fails at once with NotFound
//   (os error 2), whether the socket file is missing or stale.
// - Both sides check the other's uid through SO_PEERCRED: only this user
//   (effective uid) and root are accepted. A refused connection is closed
//   without a word.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kyt-platform/file_lock.h"
#include "kyt-platform/platform_error.h"
#include "kyt-platform/unique_fd.h"

namespace kyt::platform {

using SteadyTime = std::chrono::steady_clock::time_point;

// The process at the other end of a local socket.
struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// True when a peer running as `peer_uid` may talk to a process running as
// `own_uid`: the same user, or root.
bool peer_uid_allowed(uid_t peer_uid, uid_t own_uid);

// One connected, blocking, duplex byte stream.
class LocalStream {
 public:
  // Takes ownership of a connected stream socket.
  explicit LocalStream(int fd) : fd_(fd) {}
  LocalStream(LocalStream&& other) noexcept = default;
  LocalStream& operator=(LocalStream&& other) noexcept = default;
  LocalStream(const LocalStream&) = delete;
  LocalStream& operator=(const LocalStream&) = delete;
  ~LocalStream() = default;

  // Reads up to `n` bytes into `buf`. Returns the count read, 0 at the end
  // of the stream; TimedOut when the read deadline passes first.
  PlatformResult<std::size_t> read_some(char* buf, std::size_t n);
  // Reads until `n` bytes are in `buf` or the stream ends. Returns the count
  // read (less than `n` only at the end of the stream), or the read error.
  PlatformResult<std::size_t> read_full(char* buf, std::size_t n);
  // Writes all of `first` and then all of `second`, gathering both into as
  // few system calls as the kernel allows. A closed peer gives the EPIPE
  // error (no SIGPIPE is raised).
  PlatformResult<void> write_all(std::string_view first, std::string_view second = {});
  // Whether the socket's send buffer has room for `n` more bytes now, i.e.
  // the peer keeps up with what was written (false when it cannot be told).
  bool has_send_room(std::size_t n) const;
  // Asks for a send buffer of `bytes` (the system caps it at its
  // net.core.wmem_max); false when refused.
  bool set_send_buffer(int bytes);

  // Waits until a read would not block (bytes to read, or the end of the
  // stream) or `until` passes: true in the first case, false in the second.
  PlatformResult<bool> wait_readable(SteadyTime until);

  // Reads that have not finished by `deadline` fail with TimedOut; nullopt
  // removes the deadline. Writes are not affected.
  void set_read_deadline(std::optional<SteadyTime> deadline) { deadline_ = deadline; }
  std::optional<SteadyTime> read_deadline() const { return deadline_; }

  // A second handle on the same stream (for a reader and a writer thread).
  // The copy has no read deadline.
  PlatformResult<LocalStream> try_clone() const;
  // Shuts both directions down: a read blocked in another thread returns the
  // end of the stream, and the peer sees the connection close.
  void shutdown();
  // The credentials of the process at the other end.
  PlatformResult<PeerCredentials> peer() const;

  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  std::optional<SteadyTime> deadline_;
};

// A listening socket under a name; removes its socket file when destroyed.
class LocalListener {
 public:
  LocalListener(LocalListener&& other) noexcept = default;
  LocalListener& operator=(LocalListener&& other) noexcept;
  LocalListener(const LocalListener&) = delete;
  LocalListener& operator=(const LocalListener&) = delete;
  ~LocalListener();

  // Waits for the next client whose uid is allowed and returns its stream;
  // clients of other users are closed silently and skipped. Fails only on
  // an error of the listening socket itself.
  PlatformResult<LocalStream> accept();

  // accept() for a server's accept loop: a failure that comes from running
  // short of descriptors or memory (see accept_error_passes) is waited out,
  // kAcceptRetryPause at a time, for as long as `keep_going` (when given)
  // says so; those failures pass as clients close. Any other failure, or a
  // passing one once `keep_going` says no, is returned.
  PlatformResult<LocalStream> accept_retrying(const std::function<bool()>& keep_going = {});

  const std::filesystem::path& path() const { return path_; }

 private:
  friend PlatformResult<LocalListener> listen_local_socket_in(const std::filesystem::path& dir,
                                                              std::string_view name);
  // The name lock goes into this process's table of listeners, which
  // holds it while the listener lives.
  LocalListener(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  void close();

  UniqueFd fd_;
  std::filesystem::path path_;
};

// How long an accept loop pauses after a passing accept failure.
inline constexpr std::chrono::milliseconds kAcceptRetryPause{50};

// True for the accept failures that come from running short of descriptors
// or memory (EMFILE, ENFILE, ENOBUFS, ENOMEM): they pass when clients close
// and must not end a server.
bool accept_error_passes(const PlatformError& error);
// The same for a raw errno value (servers on other socket kinds).
bool accept_errno_passes(int err);

// Checks a socket name (see the header comment). InvalidInput when unusable.
PlatformResult<void> check_socket_name(std::string_view name);

// Listens on `name` in this user's runtime folder (created when missing).
// PermissionDenied when another listener holds the name.
PlatformResult<LocalListener> listen_local_socket(std::string_view name);
// listen_local_socket, tried again every 25 ms for at most `wait` while
// another listener holds the name (one on its way out lets go when its
// process ends); then that PermissionDenied.
PlatformResult<LocalListener> listen_local_socket_within(std::string_view name, std::chrono::milliseconds wait);
// Connects to `name` in this user's runtime folder. NotFound when nobody
// serves it; when the listener's queue is full the call waits.
PlatformResult<LocalStream> connect_local_socket(std::string_view name);

// The same in a given folder, which the caller has made private.
PlatformResult<LocalListener> listen_local_socket_in(const std::filesystem::path& dir, std::string_view name);
PlatformResult<LocalStream> connect_local_socket_in(const std::filesystem::path& dir, std::string_view name);

// Two connected streams (socketpair), for in-process pipelines and tests.
PlatformResult<std::pair<LocalStream, LocalStream>> local_stream_pair();

}  // namespace kyt::platform
