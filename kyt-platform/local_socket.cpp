#include "kyt-platform/local_socket.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "kyt-platform/listener_renewal.h"
#include "kyt-platform/runtime_dir.h"

namespace kyt::platform {

namespace fs = std::filesystem;

namespace {

PlatformResult<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof(addr.sun_path)) {
    return std::unexpected(PlatformError::make(
        PlatformErrc::InvalidInput, "socket path " + text + " is longer than " +
                                        std::to_string(sizeof(addr.sun_path) - 1) + " bytes"));
  }
  std::memcpy(addr.sun_path, text.data(), text.size());
  return addr;
}

PlatformResult<int> new_stream_socket() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(PlatformError::last_os_error("cannot create a local socket"));
  return fd;
}

PlatformResult<PeerCredentials> credentials_of(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return std::unexpected(PlatformError::last_os_error("cannot read the peer's credentials"));
  }
  return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

bool peer_is_allowed(int fd) {
  auto cred = credentials_of(fd);
  if (!cred) return false;
  const uid_t own = ::geteuid();
  return peer_uid_allowed(cred->uid, own);
}

// Milliseconds left until `deadline` for poll, rounded up; 0 when passed.
int poll_timeout(SteadyTime deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, std::numeric_limits<int>::max()));
}

// The listening sockets of this process, by descriptor, while they live:
// a listener whose socket file vanished (its folder removed under it) is
// made again at the same path under the same descriptor. Each entry holds
// the name lock the listener took, and the name lock of the socket made
// again.
struct ListedListener {
  fs::path path;
  FileLock lock;
  std::optional<FileLock> name_lock;
};

// Removes the socket file of `entry` and then its lock file (while it is
// the one held), and lets the name go.
void remove_socket_files(ListedListener& entry) {
  ::unlink(entry.path.c_str());
  if (entry.name_lock) entry.name_lock->remove();
  entry.lock.remove();
}

std::mutex& listed_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::map<int, ListedListener>& listed() {
  static std::map<int, ListedListener> table;
  return table;
}

// The inode of the socket behind `fd`; 0 when it cannot be read.
ino_t socket_inode(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// Binds and listens on a new socket at `path`: its descriptor, or the error
// (the socket file is removed again when listening fails).
PlatformResult<int> bind_and_listen(const fs::path& path) {
  auto addr = socket_address(path);
  if (!addr) return std::unexpected(addr.error());
  auto fd = new_stream_socket();
  if (!fd) return std::unexpected(fd.error());
  if (::bind(*fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    const int err = errno;
    ::close(*fd);
    return std::unexpected(PlatformError::from_errno(err, "cannot bind " + path.string()));
  }
  // The folder is private already; the socket itself is made 0600 too (a
  // link swapped in at its name is not followed). The umask is process-wide,
  // so it is not touched.
  ::fchmodat(AT_FDCWD, path.c_str(), 0600, AT_SYMLINK_NOFOLLOW);
  if (::listen(*fd, SOMAXCONN) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    ::close(*fd);
    return std::unexpected(PlatformError::from_errno(err, "cannot listen on " + path.string()));
  }
  return *fd;
}

}  // namespace

bool peer_uid_allowed(uid_t peer_uid, uid_t own_uid) { return peer_uid == own_uid || peer_uid == 0; }

// ---- LocalStream ----

PlatformResult<bool> LocalStream::wait_readable(SteadyTime until) {
  for (;;) {
    pollfd p{fd_.get(), POLLIN, 0};
    const int rc = ::poll(&p, 1, poll_timeout(until));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(PlatformError::last_os_error("cannot wait on a local socket"));
    }
    return rc > 0;
  }
}

PlatformResult<std::size_t> LocalStream::read_some(char* buf, std::size_t n) {
  for (;;) {
    // What is there already is taken at once. Otherwise the wait is a poll
    // for input, never a blocking receive: a receive asleep on the socket
    // is woken each time the peer takes in what another thread of ours
    // wrote on the same socket, while a poll wakes only for input.
    const ssize_t got = ::recv(fd_.get(), buf, n, MSG_DONTWAIT);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(PlatformError::last_os_error());
    pollfd p{fd_.get(), POLLIN, 0};
    const int rc = ::poll(&p, 1, deadline_ ? poll_timeout(*deadline_) : -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(PlatformError::last_os_error("cannot wait on a local socket"));
    }
    if (rc == 0) return std::unexpected(PlatformError::make(PlatformErrc::TimedOut, "read deadline passed"));
  }
}

PlatformResult<std::size_t> LocalStream::read_full(char* buf, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    auto got = read_some(buf + done, n - done);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    done += *got;
  }
  return done;
}

bool LocalStream::has_send_room(std::size_t n) const {
  int size = 0, queued = 0;
  socklen_t len = sizeof size;
  if (::getsockopt(fd_.get(), SOL_SOCKET, SO_SNDBUF, &size, &len) != 0) return false;
  if (::ioctl(fd_.get(), SIOCOUTQ, &queued) != 0) return false;
  return size > queued && static_cast<std::size_t>(size - queued) >= n;
}

bool LocalStream::set_send_buffer(int bytes) {
  return ::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0;
}

PlatformResult<void> LocalStream::write_all(std::string_view first, std::string_view second) {
  iovec iov[2] = {{const_cast<char*>(first.data()), first.size()}, {const_cast<char*>(second.data()), second.size()}};
  std::size_t index = first.empty() ? 1 : 0;
  while (index < 2) {
    if (iov[index].iov_len == 0) {
      ++index;
      continue;
    }
    msghdr msg{};
    msg.msg_iov = &iov[index];
    msg.msg_iovlen = 2 - index;
    const ssize_t sent = ::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(PlatformError::last_os_error());
    }
    auto left = static_cast<std::size_t>(sent);
    while (index < 2 && left >= iov[index].iov_len) {
      left -= iov[index].iov_len;
      iov[index].iov_len = 0;
      ++index;
    }
    if (index < 2) {
      iov[index].iov_base = static_cast<char*>(iov[index].iov_base) + left;
      iov[index].iov_len -= left;
    }
  }
  return {};
}

PlatformResult<LocalStream> LocalStream::try_clone() const {
  const int fd = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(PlatformError::last_os_error("cannot duplicate a local socket"));
  return LocalStream(fd);
}

void LocalStream::shutdown() {
  if (fd_) ::shutdown(fd_.get(), SHUT_RDWR);
}

PlatformResult<PeerCredentials> LocalStream::peer() const { return credentials_of(fd_.get()); }

// ---- LocalListener ----

LocalListener& LocalListener::operator=(LocalListener&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::move(other.fd_);
    path_ = std::move(other.path_);
  }
  return *this;
}

LocalListener::~LocalListener() { close(); }

void LocalListener::close() {
  if (!fd_) return;
  std::optional<ListedListener> entry;
  {
    const std::lock_guard guard(listed_mutex());
    if (auto it = listed().find(fd_.get()); it != listed().end()) {
      entry = std::move(it->second);
      listed().erase(it);
    }
  }
  fd_.reset();
  // The socket file is ours while the name lock is held: it goes first,
  // then the lock file, then the name. A listener whose files were removed
  // already (remove_own_socket_files) has no entry left.
  if (entry) remove_socket_files(*entry);
}

PlatformResult<LocalStream> LocalListener::accept() {
  for (;;) {
    const ino_t waited_on = socket_inode(fd_.get());
    const int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // A client that gave up before it was accepted is no fault of ours.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // The socket was made again under this descriptor (listen_again_where_gone):
      // the wait goes on on the new one.
      if (errno == EINVAL && socket_inode(fd_.get()) != waited_on) continue;
      return std::unexpected(PlatformError::last_os_error("cannot accept on " + path_.string()));
    }
    if (!peer_is_allowed(fd)) {
      ::close(fd);
      continue;
    }
    return LocalStream(fd);
  }
}

PlatformResult<LocalStream> LocalListener::accept_retrying(const std::function<bool()>& keep_going) {
  for (;;) {
    auto conn = accept();
    if (conn || !accept_error_passes(conn.error()) || (keep_going && !keep_going())) return conn;
    std::this_thread::sleep_for(kAcceptRetryPause);
  }
}

bool accept_error_passes(const PlatformError& error) { return accept_errno_passes(error.os_error); }

bool accept_errno_passes(int err) {
  switch (err) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

// ---- names, listen, connect ----

PlatformResult<void> check_socket_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    std::string shown;
    for (char c : name) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
    return std::unexpected(PlatformError::make(PlatformErrc::InvalidInput, "unusable local socket name \"" + shown +
                                                                               "\" (one file name, no NUL)"));
  }
  return {};
}

PlatformResult<LocalListener> listen_local_socket_in(const fs::path& dir, std::string_view name) {
  if (auto ok = check_socket_name(name); !ok) return std::unexpected(ok.error());
  const fs::path path = dir / std::string(name);
  auto addr = socket_address(path);
  if (!addr) return std::unexpected(addr.error());

  auto lock = FileLock::try_acquire(dir / (std::string(name) + ".lock"));
  if (!lock) return std::unexpected(lock.error());
  if (!lock->has_value()) {
    return std::unexpected(PlatformError::from_errno(EACCES, "local socket " + path.string() + " is already served"));
  }

  // Holding the name lock, whatever sits at the path was left by a listener
  // that is gone.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      return std::unexpected(PlatformError::from_errno(EISDIR, "cannot listen on " + path.string()));
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(PlatformError::last_os_error("cannot remove stale socket " + path.string()));
    }
  }

  auto fd = bind_and_listen(path);
  if (!fd) return std::unexpected(fd.error());
  {
    const std::lock_guard guard(listed_mutex());
    listed().insert_or_assign(*fd, ListedListener{path, std::move(**lock), std::nullopt});
  }
  return LocalListener(*fd, path);
}

std::vector<fs::path> listen_again_where_gone() {
  std::vector<fs::path> made;
  const std::lock_guard guard(listed_mutex());
  for (auto& [fd, entry] : listed()) {
    struct stat st {};
    if (::lstat(entry.path.c_str(), &st) == 0 || errno != ENOENT) continue;
    const fs::path name_lock = entry.path.parent_path() / (entry.path.filename().string() + ".lock");
    auto lock = FileLock::try_acquire(name_lock);
    if (!lock || !*lock) continue;
    auto fresh = bind_and_listen(entry.path);
    if (!fresh) continue;
    // The new socket takes the descriptor's place; the old one is shut, so
    // an accept waiting on it returns and waits again on the new one.
    const int old = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    const bool moved = ::dup3(*fresh, fd, O_CLOEXEC) == fd;
    ::close(*fresh);
    if (old >= 0) {
      if (moved) ::shutdown(old, SHUT_RDWR);
      ::close(old);
    }
    if (!moved) continue;
    entry.name_lock = std::move(**lock);
    made.push_back(entry.path);
  }
  return made;
}

std::size_t remove_own_socket_files() {
  const std::lock_guard guard(listed_mutex());
  const std::size_t removed = listed().size();
  for (auto& [fd, entry] : listed()) remove_socket_files(entry);
  listed().clear();
  return removed;
}

void interrupt_listener_at(const fs::path& path) {
  const std::lock_guard guard(listed_mutex());
  for (const auto& [fd, entry] : listed()) {
    if (entry.path == path) ::shutdown(fd, SHUT_RDWR);
  }
}

PlatformResult<LocalStream> connect_local_socket_in(const fs::path& dir, std::string_view name) {
  if (auto ok = check_socket_name(name); !ok) return std::unexpected(ok.error());
  const fs::path path = dir / std::string(name);
  auto addr = socket_address(path);
  if (!addr) return std::unexpected(addr.error());
  auto fd = new_stream_socket();
  if (!fd) return std::unexpected(fd.error());
  LocalStream stream(*fd);
  while (::connect(*fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    if (errno == EINTR) continue;
    // A socket file nobody listens on is as good as no socket file.
    const int err = errno == ECONNREFUSED ? ENOENT : errno;
    return std::unexpected(PlatformError::from_errno(err, "cannot connect to " + path.string()));
  }
  if (!peer_is_allowed(*fd)) {
    return std::unexpected(
        PlatformError::make(PlatformErrc::PermissionDenied, path.string() + " is served by another user"));
  }
  return stream;
}

PlatformResult<LocalListener> listen_local_socket(std::string_view name) {
  if (auto ok = check_socket_name(name); !ok) return std::unexpected(ok.error());
  auto dir = ensure_runtime_dir();
  if (!dir) return std::unexpected(dir.error());
  return listen_local_socket_in(*dir, name);
}

PlatformResult<LocalListener> listen_local_socket_within(std::string_view name, std::chrono::milliseconds wait) {
  constexpr std::chrono::milliseconds kGap{25};
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto listener = listen_local_socket(name);
    if (listener || listener.error().code != PlatformErrc::PermissionDenied ||
        std::chrono::steady_clock::now() >= deadline) {
      return listener;
    }
    std::this_thread::sleep_for(kGap);
  }
}

PlatformResult<LocalStream> connect_local_socket(std::string_view name) {
  if (auto ok = check_socket_name(name); !ok) return std::unexpected(ok.error());
  // The folder is checked (owner, mode, no symbolic link) before a client
  // trusts what listens in it.
  auto dir = ensure_runtime_dir();
  if (!dir) return std::unexpected(dir.error());
  return connect_local_socket_in(*dir, name);
}

PlatformResult<std::pair<LocalStream, LocalStream>> local_stream_pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return std::unexpected(PlatformError::last_os_error("cannot create a socket pair"));
  }
  return std::pair<LocalStream, LocalStream>(LocalStream(fds[0]), LocalStream(fds[1]));
}

}  // namespace kyt::platform
