/*
 * Accepts connections on a background thread, checks who owns each sender's socket and queues the
 * ones let through for another thread to collect with take(). The thread waits for room in the
 * queue, polls the listening socket, then accepts until nothing is pending or the queue is full.
 * mu_ guards the queue and stopping_, while two eventfds carry wake-ups: ready_ to the taker,
 * stop_ to the thread. The listening socket must stay open until the destructor has joined the
 * thread.
 */
#include "kyt-delivery/sender_acceptor.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "kyt-delivery/agent_listener.h"
#include "kyt-platform/local_socket.h"

namespace kyt::daemon {

SenderAcceptor::SenderAcceptor(int listen_fd, SocketOwnerOf owner_of, std::size_t max_waiting)
    : listen_fd_(listen_fd), owner_of_(std::move(owner_of)), max_waiting_(max_waiting),
      ready_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!ready_ || !stop_) {
    ready_.reset();
    return;
  }
  thread_ = std::thread([this] { run(); });
}

SenderAcceptor::~SenderAcceptor() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  // The thread may be asleep in room_ or in poll(), so both are woken. Setting stopping_ under mu_
  // keeps the wait from testing the flag and then missing this notification.
  room_.notify_all();
  const std::uint64_t one = 1;
  (void)!::write(stop_.get(), &one, sizeof one);
  thread_.join();
}

std::vector<SenderAcceptor::Accepted> SenderAcceptor::take(std::size_t max) {
  // Clearing the counter comes before reading the queue: done afterwards, it could wipe out the
  // signal of a connection queued in between.
  std::uint64_t count = 0;
  (void)!::read(ready_.get(), &count, sizeof count);
  std::vector<Accepted> out;
  bool left = false;
  {
    std::lock_guard lock(mu_);
    while (!waiting_.empty() && out.size() < max) {
      out.push_back(std::move(waiting_.front()));
      waiting_.pop_front();
    }
    left = !waiting_.empty();
  }
  if (!out.empty()) room_.notify_one();
  if (left) signal_ready();
  return out;
}

void SenderAcceptor::signal_ready() {
  const std::uint64_t one = 1;
  (void)!::write(ready_.get(), &one, sizeof one);
}

void SenderAcceptor::run() {
  for (;;) {
    {
      // Full: the connections behind wait in the kernel's queue.
      std::unique_lock lock(mu_);
      room_.wait(lock, [&] { return stopping_ || waiting_.size() < max_waiting_; });
      if (stopping_) return;
    }
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
    if (fds[0].revents != 0) accept_all();
  }
}

void SenderAcceptor::accept_all() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      // Only this thread adds to the queue, so room seen here still exists at the push below,
      // although mu_ is released meanwhile.
      if (stopping_ || waiting_.size() >= max_waiting_) return;
    }
    platform::UniqueFd conn(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!conn) {
      if (errno == EINTR) continue;
      // The connection not accepted keeps listen_fd_ readable, so without a pause run() would poll
      // and fail again in a tight loop.
      if (platform::accept_errno_passes(errno)) {
        // Out of descriptors or memory for a moment: try again shortly,
        // unless told to end meanwhile.
        pollfd stop{stop_.get(), POLLIN, 0};
        (void)::poll(&stop, 1, static_cast<int>(platform::kAcceptRetryPause.count()));
      }
      return;
    }
    // Asked before anything else: the sender may be closing right now.
    sockaddr_in peer{}, local{};
    socklen_t pl = sizeof peer, ll = sizeof local;
    if (::getpeername(conn.get(), reinterpret_cast<sockaddr*>(&peer), &pl) != 0 || peer.sin_family != AF_INET ||
        ::getsockname(conn.get(), reinterpret_cast<sockaddr*>(&local), &ll) != 0)
      continue;
    const std::optional<uid_t> owner = owner_of_(peer, local);
    // With an effective uid of 1000, owner 1001 is dropped, 1000 and 0 are queued as identified,
    // and an unknown owner is queued with identified false.
    if (owner && *owner != ::geteuid() && *owner != 0) continue;  // another user's: closed unread
    {
      std::lock_guard lock(mu_);
      waiting_.push_back(Accepted{std::move(conn), ntohs(peer.sin_port), owner.has_value()});
    }
    signal_ready();
  }
}

SocketOwnerOf kernel_socket_owner() {
  // Not in the accept thread: there a probe would hold up the look-ups of
  // the first senders.
  SocketOwnerLookup::prepare();
  // Shared ownership lets copies of the returned function use the same look-up.
  auto lookup = std::make_shared<SocketOwnerLookup>();
  return [lookup](const sockaddr_in& from, const sockaddr_in& to) {
    return lookup->owner(from.sin_addr.s_addr, ntohs(from.sin_port), to.sin_addr.s_addr, ntohs(to.sin_port));
  };
}

}  // namespace kyt::daemon
