// The discovery service: multicast sockets on every up multicast interface,
// the announce schedule and the receive side.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "kyt-net/discovery_beacon.h"
#include "kyt-net/sock_addr.h"
#include "kyt-platform/unique_fd.h"

namespace kyt::net {

using platform::UniqueFd;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Indexes of the up, multicast-capable, non-loopback interfaces.
std::set<unsigned> multicast_interfaces() {
  // Stays empty when the interfaces cannot be read. The run loop asks again a second later.
  std::set<unsigned> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  // The list has an entry per address, so an interface can appear several times. The set keeps its
  // index once.
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_MULTICAST) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    // An index of 0 means the name no longer resolves, as when the interface has just gone away.
    if (unsigned idx = ::if_nametoindex(i->ifa_name)) out.insert(idx);
  }
  ::freeifaddrs(list);
  return out;
}

// Returns an empty descriptor when the socket cannot be created or bound. Failed options are not
// reported.
UniqueFd open_socket(bool v6, std::uint16_t port) {
  UniqueFd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  // Hop limit 1 keeps datagrams on the local link, and loopback on lets other endpoints of this
  // host hear them. IPV6_V6ONLY lets both families bind the same port, and IP_MULTICAST_ALL off
  // limits the IPv4 socket to groups it joined itself.
  int on = 1, one = 1, off = 0;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  RawSockAddr a = to_raw(v6 ? any_v6(port) : any_v4(port));
  if (v6) {
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &one, sizeof one);
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &on, sizeof on);
  } else {
    ::setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_TTL, &one, sizeof one);
    ::setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_LOOP, &on, sizeof on);
    ::setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off);
  }
  if (::bind(fd.get(), a.get(), a.len) != 0) fd.reset();
  return fd;
}

}  // namespace

struct LocalDiscovery::Impl {
  proto::KeyBytes secret{};
  proto::KeyBytes id{};
  std::function<std::vector<proto::SocketAddr>()> own_addrs;
  DiscoveryOptions opt;
  UniqueFd s4, s6, wake;
  in_addr group4{};
  in6_addr group6{};
  std::set<unsigned> joined4, joined6;
  std::thread thread;

  // Guards the fields from cache to announce_due, which callers and the discovery thread share.
  // The sockets and the joined sets are used by the thread alone once it runs.
  mutable std::mutex mu;
  BeaconCache cache;
  bool stopping = false;
  std::uint64_t sent = 0;
  std::vector<proto::KeyBytes> queries;
  bool announce_due = true;  // at bind

  ~Impl() { sodium_memzero(secret.data(), secret.size()); }

  std::int64_t wall_ms() const {
    if (opt.wall_ms) return opt.wall_ms();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  void join_interfaces(const std::set<unsigned>& ifs) {
    for (unsigned idx : ifs) {
      if (s4 && !joined4.contains(idx)) {
        ip_mreqn m{};
        m.imr_multiaddr = group4;
        m.imr_ifindex = static_cast<int>(idx);
        // EADDRINUSE means the socket is already a member, which counts as joined. After any other
        // error the index stays out of the set and is tried again at the next check.
        if (::setsockopt(s4.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0 || errno == EADDRINUSE)
          joined4.insert(idx);
      }
      if (s6 && !joined6.contains(idx)) {
        ipv6_mreq m{};
        m.ipv6mr_multiaddr = group6;
        m.ipv6mr_interface = idx;
        if (::setsockopt(s6.get(), IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &m, sizeof m) == 0 || errno == EADDRINUSE)
          joined6.insert(idx);
      }
    }
  }

  // One datagram to the group on every interface of each family.
  void send_all(const std::string& d, const std::set<unsigned>& ifs) {
    for (unsigned idx : ifs) {
      if (s4) {
        ip_mreqn m{};
        // The outgoing interface is a setting of the socket, not of the datagram, so it is set
        // anew before each send.
        m.imr_ifindex = static_cast<int>(idx);
        ::setsockopt(s4.get(), IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(opt.port);
        to.sin_addr = group4;
        ::sendto(s4.get(), d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      }
      if (s6) {
        int i = static_cast<int>(idx);
        ::setsockopt(s6.get(), IPPROTO_IPV6, IPV6_MULTICAST_IF, &i, sizeof i);
        sockaddr_in6 to{};
        to.sin6_family = AF_INET6;
        to.sin6_port = htons(opt.port);
        to.sin6_addr = group6;
        // A link-local group exists on every link, so the scope has to name the one meant.
        to.sin6_scope_id = idx;
        ::sendto(s6.get(), d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      }
    }
  }

  void receive(int fd) {
    // One byte above the limit: a longer datagram is cut to MAX + 1 bytes, still too long, and so
    // is dropped instead of being read as a shorter one.
    char buf[MAX_DISCOVERY_DATAGRAM + 1];
    // At most 64 datagrams per call, so a busy socket cannot keep the loop from announcing or
    // stopping. The rest wait in the socket and wake the next poll.
    for (int k = 0; k < 64; ++k) {
      auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0) return;
      // Decoded before taking the lock, so signature checks do not hold up lookup and query.
      auto heard = decode_datagram(std::string_view(buf, static_cast<std::size_t>(n)), wall_ms());
      std::lock_guard lk(mu);
      if (auto* b = std::get_if<HeardBeacon>(&heard)) {
        // Multicast loopback returns our own beacons, which must not enter the cache.
        if (b->id != id) cache.put(*b, SteadyClock::now());
      } else if (auto* q = std::get_if<HeardQuery>(&heard)) {
        // Only marks an announcement as due. Many queries within min_gap are thus answered by one
        // beacon to the whole group.
        if (q->want == id) announce_due = true;
      }
    }
  }

  // Each pass refreshes interfaces and addresses when a second has gone by, takes the pending work
  // under the lock, sends it without the lock, then waits for input.
  void run() {
    auto last_announce = SteadyClock::time_point{};
    auto next_periodic = SteadyClock::now();
    auto next_check = SteadyClock::now();
    std::vector<proto::SocketAddr> last_addrs;
    std::set<unsigned> ifs;
    for (;;) {
      auto now = SteadyClock::now();
      if (now >= next_check) {
        // Interfaces and addresses change: join new links, announce anew.
        ifs = multicast_interfaces();
        join_interfaces(ifs);
        auto addrs = own_addrs();
        if (addrs != last_addrs) {
          last_addrs = std::move(addrs);
          std::lock_guard lk(mu);
          announce_due = true;
        }
        next_check = now + std::chrono::seconds(1);
      }
      std::vector<proto::KeyBytes> to_ask;
      bool announce = false;
      {
        std::lock_guard lk(mu);
        if (stopping) return;
        if (now >= next_periodic) announce_due = true;
        // Too early after the last beacon, the flag stays set and a later pass sends it, so a
        // request is delayed rather than lost.
        if (announce_due && now - last_announce >= opt.min_gap) {
          announce = true;
          announce_due = false;
        }
        // Takes the waiting queries and leaves the shared list empty in one step, so sending needs
        // no lock.
        to_ask.swap(queries);
      }
      for (const auto& q : to_ask) send_all(encode_query(q), ifs);
      if (announce) {
        send_all(encode_beacon(secret, last_addrs, wall_ms()), ifs);
        last_announce = now;
        // Counts from this beacon whatever caused it, so an answer to a query also puts off the
        // next periodic one.
        next_periodic = now + opt.interval;
        std::lock_guard lk(mu);
        ++sent;
      }
      // poll skips negative descriptors, so a family without a socket keeps its slot and the
      // indexes below stay fixed.
      pollfd fds[3] = {{s4 ? s4.get() : -1, POLLIN, 0}, {s6 ? s6.get() : -1, POLLIN, 0}, {wake.get(), POLLIN, 0}};
      // The 100 ms limit is what drives the schedule when no traffic arrives. A timeout or an
      // error just starts the next pass.
      if (::poll(fds, 3, 100) <= 0) continue;
      if (fds[0].revents & POLLIN) receive(s4.get());
      if (fds[1].revents & POLLIN) receive(s6.get());
      if (fds[2].revents & POLLIN) {
        std::uint64_t v;
        // Resets the eventfd counter; left unread, it would make every later poll return at once.
        // Several wake-ups merge into one.
        [[maybe_unused]] auto r = ::read(wake.get(), &v, sizeof v);
      }
    }
  }
};

LocalDiscovery::LocalDiscovery(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::expected<std::shared_ptr<LocalDiscovery>, NetError> LocalDiscovery::start(
    const proto::KeyBytes& secret, std::function<std::vector<proto::SocketAddr>()> own_addrs,
    DiscoveryOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->secret = secret;
  impl->id = proto::signing_key_from_secret(secret).verifying_key().bytes();
  impl->own_addrs = std::move(own_addrs);
  impl->opt = std::move(options);
  ::inet_pton(AF_INET, std::string(DISCOVERY_GROUP_V4).c_str(), &impl->group4);
  ::inet_pton(AF_INET6, std::string(DISCOVERY_GROUP_V6).c_str(), &impl->group6);
  if (impl->opt.v4) impl->s4 = open_socket(false, impl->opt.port);
  if (impl->opt.v6) impl->s6 = open_socket(true, impl->opt.port);
  // One working family is enough. Start fails only when neither socket could be opened.
  if (!impl->s4 && !impl->s6)
    return std::unexpected("discovery sockets: " + std::string(std::strerror(errno)));
  impl->wake.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  Impl* raw = impl.get();
  // Started last, when every field is set. The raw pointer stays good because moving the
  // unique_ptr does not move the Impl, and stop joins the thread before the Impl is freed.
  raw->thread = std::thread([raw] { raw->run(); });
  return std::make_shared<LocalDiscovery>(std::move(impl));
}

LocalDiscovery::~LocalDiscovery() { stop(); }

// Sets the flag before the wake-up, so the woken thread finds it on its next pass. A second call
// is harmless, since the thread is then no longer joinable.
void LocalDiscovery::stop() {
  if (!impl_) return;
  {
    std::lock_guard lk(impl_->mu);
    impl_->stopping = true;
  }
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(impl_->wake.get(), &one, sizeof one);
  if (impl_->thread.joinable()) impl_->thread.join();
}

// Reads only what has already been heard and sends nothing. An empty result means no fresh beacon
// for the id.
std::vector<proto::SocketAddr> LocalDiscovery::lookup(const proto::KeyBytes& id) {
  std::lock_guard lk(impl_->mu);
  return impl_->cache.get(id, SteadyClock::now());
}

// Returns at once: the thread sends the question on its next pass, and an answer shows up later
// through lookup.
void LocalDiscovery::query(const proto::KeyBytes& id) {
  {
    std::lock_guard lk(impl_->mu);
    impl_->queries.push_back(id);
  }
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(impl_->wake.get(), &one, sizeof one);
}

std::uint64_t LocalDiscovery::announces_sent() const {
  std::lock_guard lk(impl_->mu);
  return impl_->sent;
}

}  // namespace kyt::net
