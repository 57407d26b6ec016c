/*
 * Relays UDP between one client and one server while applying configurable faults. The constructor
 * binds one socket facing the client and one facing the server, then starts a single thread that
 * does all the relaying. That thread reads datagrams, decides whether to drop or duplicate them,
 * and queues the survivors by due time until they are sent out of the opposite socket. Setters on
 * other threads reach it through a mutex or atomics, and the destructor wakes it through an
 * eventfd and joins it.
 */
#include "test-support/lossy_udp_forwarder.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>
#include <queue>
#include <random>
#include <stdexcept>
#include <vector>

namespace kyt::testing {

namespace {

struct Pending {
  std::chrono::steady_clock::time_point at;
  std::uint64_t seq;
  bool to_server;
  std::vector<std::uint8_t> bytes;
  // Used with std::greater, this puts the earliest due time on top of the queue; equal times leave
  // in the order they were queued, by seq.
  bool operator>(const Pending& o) const { return at != o.at ? at > o.at : seq > o.seq; }
};

}  // namespace

LossyUdpForwarder::LossyUdpForwarder(const std::string& target_ip, std::uint16_t target_port, PathFaults faults,
                                     const std::string& listen_ip)
    : faults_(faults) {
  bool v6 = target_ip.find(':') != std::string::npos;
  int fam = v6 ? AF_INET6 : AF_INET;
  down_.reset(::socket(fam, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  up_.reset(::socket(fam, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  stop_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!down_ || !up_ || !stop_) throw std::runtime_error("forwarder sockets");
  sockaddr_storage local{};
  socklen_t len;
  if (v6) {
    auto* t = reinterpret_cast<sockaddr_in6*>(&target_);
    t->sin6_family = AF_INET6;
    t->sin6_port = htons(target_port);
    ::inet_pton(AF_INET6, target_ip.c_str(), &t->sin6_addr);
    target_len_ = sizeof *t;
    auto* l = reinterpret_cast<sockaddr_in6*>(&local);
    l->sin6_family = AF_INET6;
    l->sin6_addr = in6addr_loopback;
    // The loopback address set above stays when no listen address is given; inet_pton returns 1
    // only for valid text of this family.
    if (!listen_ip.empty() && ::inet_pton(AF_INET6, listen_ip.c_str(), &l->sin6_addr) != 1)
      throw std::runtime_error("forwarder listen address " + listen_ip);
    len = sizeof *l;
  } else {
    auto* t = reinterpret_cast<sockaddr_in*>(&target_);
    t->sin_family = AF_INET;
    t->sin_port = htons(target_port);
    ::inet_pton(AF_INET, target_ip.c_str(), &t->sin_addr);
    target_len_ = sizeof *t;
    auto* l = reinterpret_cast<sockaddr_in*>(&local);
    l->sin_family = AF_INET;
    l->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!listen_ip.empty() && ::inet_pton(AF_INET, listen_ip.c_str(), &l->sin_addr) != 1)
      throw std::runtime_error("forwarder listen address " + listen_ip);
    len = sizeof *l;
  }
  // The port is left at zero, so the kernel picks a different free one for each socket although
  // they share an address.
  if (::bind(down_.get(), reinterpret_cast<sockaddr*>(&local), len) != 0 ||
      ::bind(up_.get(), reinterpret_cast<sockaddr*>(&local), len) != 0)
    throw std::runtime_error("forwarder bind");
  // Asks for 4 MiB so that bursts are less likely to overflow the socket buffers; the kernel may
  // grant less.
  int big = 4 << 20;
  for (int fd : {down_.get(), up_.get()}) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  }
  sockaddr_storage got{};
  socklen_t gl = sizeof got;
  ::getsockname(down_.get(), reinterpret_cast<sockaddr*>(&got), &gl);
  std::uint16_t port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&got)->sin6_port
                                : reinterpret_cast<sockaddr_in*>(&got)->sin_port);
  const std::string host = !listen_ip.empty() ? listen_ip : v6 ? "::1" : "127.0.0.1";
  address_ = (v6 ? "[" + host + "]:" : host + ":") + std::to_string(port);
  // Started last: run() uses the sockets and target_ without a lock, and a throw further up must
  // not leave a running thread behind.
  thread_ = std::thread([this] { run(); });
}

LossyUdpForwarder::~LossyUdpForwarder() {
  // Makes the eventfd readable, which ends even a poll without a timeout. The join comes before
  // the descriptors are closed.
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(stop_.get(), &one, sizeof one);
  thread_.join();
}

void LossyUdpForwarder::set_faults(const PathFaults& faults) {
  std::lock_guard lock(faults_mutex_);
  faults_ = faults;
}

PathFaults LossyUdpForwarder::faults() const {
  std::lock_guard lock(faults_mutex_);
  return faults_;
}

void LossyUdpForwarder::run() {
  // The seed fixes the sequence of draws; a later set_faults doesn't reseed.
  std::mt19937 rng(faults().seed);
  std::uniform_real_distribution<double> coin(0.0, 1.0);
  std::priority_queue<Pending, std::vector<Pending>, std::greater<>> queue;
  std::uint64_t seq = 0;
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    while (!queue.empty() && queue.top().at <= now) {
      const Pending& p = queue.top();
      // client_len_ stays 0 until the client's first datagram has told where replies go.
      if (p.to_server)
        ::sendto(up_.get(), p.bytes.data(), p.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&target_),
                 target_len_);
      else if (client_len_)
        ::sendto(down_.get(), p.bytes.data(), p.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&client_),
                 client_len_);
      ++forwarded_;
      queue.pop();
    }
    int timeout = -1;
    if (!queue.empty()) {
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(queue.top().at - now).count();
      // Rounds up to whole milliseconds: 1500 us left gives 2 ms. Rounding down would wake early
      // and spin through zero timeouts during the last millisecond.
      timeout = static_cast<int>((left + 999) / 1000);
    }
    pollfd fds[3] = {{down_.get(), POLLIN, 0}, {up_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    if (::poll(fds, 3, timeout) < 0) continue;
    // Stopping wins over pending work: datagrams still queued are discarded.
    if (fds[2].revents) return;
    // One copy of the faults serves this whole round, while blackhole_ is read for each datagram.
    const PathFaults faults = this->faults();
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      // The cap lets the loop return to due datagrams and the other socket under steady traffic;
      // an emptied non-blocking socket ends it sooner through n < 0.
      for (int k = 0; k < 256; ++k) {
        sockaddr_storage from{};
        socklen_t fl = sizeof from;
        auto n = ::recvfrom(fds[i].fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n < 0) break;
        if (i == 0) {
          // The latest sender becomes the client, even if its datagram is dropped below.
          client_ = from;
          client_len_ = fl;
        }
        // coin yields values from 0 up to but excluding 1, so a loss of 0 drops nothing and a loss
        // of 1 drops everything.
        if (blackhole_ || coin(rng) < faults.loss) {
          ++dropped_;
          continue;
        }
        // A duplicate takes its own delay, so with jitter it may overtake.
        const int copies = faults.duplicate > 0 && coin(rng) < faults.duplicate ? 2 : 1;
        if (copies == 2) ++duplicated_;
        for (int c = 0; c < copies; ++c) {
          // With a delay of 10000 us and a jitter of 5000 us, a draw of 0.5 gives 12500 us.
          auto delay = faults.delay;
          if (faults.jitter.count() > 0)
            delay += std::chrono::microseconds(
                static_cast<std::int64_t>(coin(rng) * static_cast<double>(faults.jitter.count())));
          // The bytes are copied because buf is reused by the next receive.
          queue.push({std::chrono::steady_clock::now() + delay, seq++, i == 0,
                      std::vector<std::uint8_t>(buf.begin(), buf.begin() + n)});
        }
      }
    }
  }
}

}  // namespace kyt::testing
