#pragma once
// Takes each connection to a listener's socket the moment the kernel has
// it, in a thread of its own, and looks up at once who made it.
//
// A loopback TCP connection carries no credentials, so a sender is known
// only by the owner the kernel lists for its socket. A sender that writes
// its frame and closes without waiting for the ack is listed with its owner
// only until the listener's side acknowledges the close (a delayed ack, some
// 40 ms after it); its socket then shrinks to a time-wait entry that names
// nobody, and nothing else in the kernel tells who it was. Looking up from
// this thread, which does nothing else, makes the look-up independent of how
// long the listener's owner spends on other work (printing the previous
// frame, a full pipe): only this thread must run within that time.
#include <netinet/in.h>
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "kyt-platform/unique_fd.h"

namespace kyt::daemon {

// The owner of the socket whose local end is `from` and remote end `to`;
// nullopt when the kernel names none.
using SocketOwnerOf = std::function<std::optional<uid_t>(const sockaddr_in& from, const sockaddr_in& to)>;

class SenderAcceptor {
 public:
  // A connection of this user's or root's (identified), or one whose owner
  // could not be found (its sender's socket had gone already).
  struct Accepted {
    platform::UniqueFd fd;
    std::uint16_t sender_port = 0;
    bool identified = false;
  };

  // Starts accepting on the listening socket `listen_fd` (non-blocking; it
  // stays the caller's) and asking `owner_of` for each connection. At most
  // `max_waiting` connections wait to be taken; more wait in the kernel's
  // queue. A connection of another user is closed at once.
  SenderAcceptor(int listen_fd, SocketOwnerOf owner_of, std::size_t max_waiting);
  SenderAcceptor(const SenderAcceptor&) = delete;
  SenderAcceptor& operator=(const SenderAcceptor&) = delete;
  // Stops the thread; connections not taken are closed.
  ~SenderAcceptor();

  // Readable while accepted connections wait to be taken; -1 when the
  // acceptor could not start (then nothing is ever accepted).
  int ready_fd() const { return ready_.get(); }
  // Up to `max` waiting connections, oldest first.
  std::vector<Accepted> take(std::size_t max);

 private:
  void run();
  void accept_all();
  void signal_ready();

  int listen_fd_;
  SocketOwnerOf owner_of_;
  std::size_t max_waiting_;
  platform::UniqueFd ready_;  // eventfd: connections are waiting
  platform::UniqueFd stop_;   // eventfd: the thread is to end
  std::mutex mu_;
  std::condition_variable room_;
  std::deque<Accepted> waiting_;
  bool stopping_ = false;
  std::thread thread_;
};

// The owner_of of a listener: the kernel's socket tables, asked through one
// kept look-up (SocketOwnerLookup) that only the acceptor's thread uses.
SocketOwnerOf kernel_socket_owner();

}  // namespace kyt::daemon
