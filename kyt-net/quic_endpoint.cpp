// The endpoint's sockets and event loop: binding, receiving and routing
// packets by connection id, accepting new clients (with Retry under load),
// sending, timers and shutdown.
#include "kyt-net/quic_endpoint.h"

#include <linux/errqueue.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sodium.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kyt-net/quic_core.h"

namespace kyt::net {

namespace {

constexpr std::uint64_t WAKE_TAG = ~std::uint64_t{0};
constexpr std::size_t PACKETS_PER_WAKE = 64;
// The smallest stateless reset: its first byte, the least unpredictable
// bytes, and the token.
constexpr std::size_t MIN_RESET_LEN = 1 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN;

// The IP address of `a` without its port: the key of the per-address limit.
std::string ip_key(const proto::SocketAddr& a) {
  return std::string(reinterpret_cast<const char*>(a.ip.data()), a.v6 ? 16 : 4) + (a.v6 ? '6' : '4');
}

std::string errno_text(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

// The source address the kernel would use towards `to` (no packet is sent).
proto::SocketAddr route_source(const proto::SocketAddr& to, std::uint16_t port) {
  proto::SocketAddr out = to.v6 ? proto::SocketAddr{true, {}, port, 0} : proto::SocketAddr{false, {}, port, 0};
  platform::UniqueFd fd(::socket(to.v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return out;
  RawSockAddr r = to_raw(to);
  if (::connect(fd.get(), r.get(), r.len) != 0) return out;
  RawSockAddr me;
  me.len = sizeof me.ss;
  if (::getsockname(fd.get(), me.get(), &me.len) != 0) return out;
  if (auto a = from_raw(me.get())) {
    out = *a;
    out.port = port;
  }
  return out;
}

// One datagram read by recvmsg: the address it names (the sender of a
// datagram, the destination of a failed send from the error queue), the
// bytes into `data`, and room for `ControlBytes` of control messages. The
// header points into the object itself, so it is neither copied nor moved.
template <std::size_t ControlBytes>
struct DatagramRead {
  RawSockAddr addr;
  iovec iov;
  alignas(cmsghdr) char control[ControlBytes];
  msghdr msg{};

  DatagramRead(void* data, std::size_t len) : iov{data, len} {
    msg.msg_name = addr.get();
    msg.msg_namelen = sizeof addr.ss;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
  }
  DatagramRead(const DatagramRead&) = delete;
  DatagramRead& operator=(const DatagramRead&) = delete;
};

}  // namespace

TransportConfig quic_transport_config() { return TransportConfig{}; }

EndpointCore::~EndpointCore() {
  if (loop.joinable()) {
    {
      std::lock_guard lk(mu);
      stopping = true;
    }
    poke();
    loop.join();
  }
  for (auto& c : conns) conn_free(*c);
}

void EndpointCore::poke() {
  std::uint64_t one = 1;
  if (wake) [[maybe_unused]] auto n = ::write(wake.get(), &one, sizeof one);
}

void EndpointCore::request_pass() {
  if (loop_waiting.load() && loop_waiting.exchange(false)) poke();
}

void EndpointCore::request_io(ConnState& c) {
  // Marked before the loop's wait is looked at: a loop about to wait
  // either sees io_pending after setting loop_waiting, or is poked.
  c.io_dirty.store(true);
  io_pending.store(true);
  request_pass();
}

std::shared_ptr<ConnState> EndpointCore::find(ConnState* c) {
  for (auto& sp : conns)
    if (sp.get() == c) return sp;
  return nullptr;
}

void EndpointCore::add_cid(const ngtcp2_cid& cid, ConnState* c) { by_cid[cid_key(cid)] = c; }
void EndpointCore::remove_cid(const ngtcp2_cid& cid) { by_cid.erase(cid_key(cid)); }

bool EndpointCore::send_packet(std::size_t sock, const proto::SocketAddr& local, const proto::SocketAddr& remote,
                               const std::uint8_t* data, std::size_t len) {
  return send_packets(sock, local, remote, data, len, len);
}

bool EndpointCore::send_packets(std::size_t sock, const proto::SocketAddr& local, const proto::SocketAddr& remote,
                                const std::uint8_t* data, std::size_t len, std::size_t segment) {
  if (sock >= socks.size()) return false;
  BoundSocket& bs = socks[sock];
  if (len > segment && !bs.gso) {
    bool all = true;
    for (std::size_t at = 0; at < len; at += segment)
      all = send_packets(sock, local, remote, data + at, std::min(segment, len - at), segment) && all;
    return all;
  }
  RawSockAddr to = to_raw(remote);
  iovec iov{const_cast<std::uint8_t*>(data), len};
  msghdr msg{};
  msg.msg_name = to.get();
  msg.msg_namelen = to.len;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(std::uint16_t))]{};
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  std::size_t used = 0;
  if (bs.wildcard && !is_unspecified(local) && local.v6 == bs.addr.v6) {
    if (local.v6) {
      used += CMSG_SPACE(sizeof(in6_pktinfo));
      cm->cmsg_level = IPPROTO_IPV6;
      cm->cmsg_type = IPV6_PKTINFO;
      cm->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
      in6_pktinfo pi{};
      std::memcpy(&pi.ipi6_addr, local.ip.data(), 16);
      std::memcpy(CMSG_DATA(cm), &pi, sizeof pi);
    } else {
      used += CMSG_SPACE(sizeof(in_pktinfo));
      cm->cmsg_level = IPPROTO_IP;
      cm->cmsg_type = IP_PKTINFO;
      cm->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
      in_pktinfo pi{};
      std::memcpy(&pi.ipi_spec_dst, local.ip.data(), 4);
      std::memcpy(CMSG_DATA(cm), &pi, sizeof pi);
    }
    cm = CMSG_NXTHDR(&msg, cm);
  }
  if (len > segment) {
    used += CMSG_SPACE(sizeof(std::uint16_t));
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const auto seg = static_cast<std::uint16_t>(segment);
    std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
  }
  msg.msg_controllen = used;
  if (used == 0) msg.msg_control = nullptr;
  for (int pending_errors = 0;;) {
    if (::sendmsg(bs.fd.get(), &msg, 0) >= 0) return true;
    if (errno == EINTR) continue;
    // An ICMP answer to an earlier packet is reported by the next call on
    // the socket, and this datagram not sent: send it again (the error's
    // details wait in the error queue).
    if ((errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) && pending_errors++ < 2) continue;
    if (len > segment && (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP)) {
      // The device or kernel cannot segment: one datagram at a time from now on.
      bs.gso = false;
      return send_packets(sock, local, remote, data, len, segment);
    }
    return false;  // a full buffer drops the packets; QUIC resends
  }
}

void EndpointCore::on_readable(std::size_t sock) {
  // Allocated on the first read of each thread: a 64 KiB thread-local array
  // would be zeroed in every process start-up, network or not.
  static thread_local std::unique_ptr<std::uint8_t[]> recv_buf;
  constexpr std::size_t kRecvBufSize = 65536;
  if (!recv_buf) recv_buf = std::make_unique_for_overwrite<std::uint8_t[]>(kRecvBufSize);
  std::uint8_t* const buf = recv_buf.get();
  take_socket_errors(sock);
  for (std::size_t i = 0; i < PACKETS_PER_WAKE; ++i) {
    DatagramRead<256> read(buf, kRecvBufSize);
    msghdr& msg = read.msg;
    auto n = ::recvmsg(socks[sock].fd.get(), &msg, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      // The socket's pending error (an ICMP answer) is reported once by a
      // read; its details are in the error queue, and the datagrams behind
      // it are still to be read.
      take_socket_errors(sock);
      continue;
    }
    auto remote = from_raw(read.addr.get());
    if (!remote || (msg.msg_flags & MSG_TRUNC)) continue;
    proto::SocketAddr local = socks[sock].addr;
    // Datagrams the kernel coalesced (receive offload) arrive as one buffer
    // of equal segments, the last possibly shorter.
    std::size_t segment = static_cast<std::size_t>(n);
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
      if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
        int gso_size = 0;
        std::memcpy(&gso_size, CMSG_DATA(cm), sizeof gso_size);
        if (gso_size > 0) segment = static_cast<std::size_t>(gso_size);
      }
    }
    if (socks[sock].wildcard) {
      for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
        if (cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_PKTINFO) {
          in_pktinfo pi;
          std::memcpy(&pi, CMSG_DATA(cm), sizeof pi);
          std::memcpy(local.ip.data(), &pi.ipi_addr, 4);
        } else if (cm->cmsg_level == IPPROTO_IPV6 && cm->cmsg_type == IPV6_PKTINFO) {
          in6_pktinfo pi;
          std::memcpy(&pi, CMSG_DATA(cm), sizeof pi);
          std::memcpy(local.ip.data(), &pi.ipi6_addr, 16);
        }
      }
    }
    for (std::size_t at = 0; at < static_cast<std::size_t>(n); at += segment)
      dispatch(sock, local, *remote, buf + at, std::min(segment, static_cast<std::size_t>(n) - at));
  }
}

void EndpointCore::take_socket_errors(std::size_t sock) {
  for (std::size_t i = 0; i < PACKETS_PER_WAKE; ++i) {
    std::uint8_t data[64];
    DatagramRead<512> read(data, sizeof data);
    msghdr& msg = read.msg;
    if (::recvmsg(socks[sock].fd.get(), &msg, MSG_ERRQUEUE) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bool refused = false;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
      const bool v4 = cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_RECVERR;
      const bool v6 = cm->cmsg_level == IPPROTO_IPV6 && cm->cmsg_type == IPV6_RECVERR;
      if (!v4 && !v6) continue;
      sock_extended_err ee;
      std::memcpy(&ee, CMSG_DATA(cm), sizeof ee);
      // Port unreachable (ICMP type 3 code 3, ICMPv6 type 1 code 4): the
      // host is there, nothing listens on the port.
      if ((ee.ee_origin == SO_EE_ORIGIN_ICMP || ee.ee_origin == SO_EE_ORIGIN_ICMP6) && ee.ee_errno == ECONNREFUSED)
        refused = true;
    }
    if (!refused) continue;
    const auto remote = from_raw(read.addr.get());
    if (!remote) continue;
    const std::uint64_t now = now_ns();
    for (auto& c : conns)
      if (c->sock == sock && c->remote == *remote) conn_peer_unreachable(*c, now);
  }
}

void EndpointCore::dispatch(std::size_t sock, const proto::SocketAddr& local, const proto::SocketAddr& remote,
                            std::uint8_t* data, std::size_t len) {
  ngtcp2_version_cid vc{};
  if (ngtcp2_pkt_decode_version_cid(&vc, data, len, CID_LEN) != 0) return;
  auto it = by_cid.find(cid_key(vc.dcid, vc.dcidlen));
  if (it != by_cid.end()) {
    conn_read(*it->second, local, remote, data, len);
    return;
  }
  if (data[0] & 0x80) {
    accept_new(sock, local, remote, data, len);
    return;
  }
  // A short packet for a connection we do not know: a stateless reset,
  // always smaller than what provoked it so two endpoints cannot loop, and
  // at least the smallest a reset can be. Small packets count too: a quiet
  // connection's keep-alive is one, and left unanswered it holds the peer
  // until its idle timer ends.
  // It may itself be a stateless reset from a peer that lost one of ours.
  bool reset = false;
  for (auto& c : conns)
    if (conn_take_reset(*c, local, remote, data, len)) reset = true;
  if (reset) return;
  // From the address of an open connection, under an id it never gave
  // this one: the process there may have restarted and be resetting what
  // it lost, with a token this side cannot check (the peer dialled, and a
  // dialler's first id carries none). The connection is probed: a live
  // peer answers the ping, one that lost it does not and it ends.
  const std::uint64_t now = now_ns();
  for (auto& c : conns)
    if (c->local == local && c->remote == remote) conn_probe(*c, now);
  if (len < MIN_RESET_LEN + 1 || vc.dcidlen != CID_LEN || !take_reset_allowance(now)) return;
  ngtcp2_cid cid{};
  cid.datalen = vc.dcidlen;
  std::memcpy(cid.data, vc.dcid, vc.dcidlen);
  std::uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
  if (ngtcp2_crypto_generate_stateless_reset_token(token, secret.data(), secret.size(), &cid) != 0) return;
  std::uint8_t rnd[24];
  randombytes_buf(rnd, sizeof rnd);
  std::uint8_t out[64];
  auto n = ngtcp2_pkt_write_stateless_reset(out, std::min<std::size_t>(sizeof out, len - 1), token, rnd, sizeof rnd);
  if (n > 0) send_packet(sock, local, remote, out, static_cast<std::size_t>(n));
}

bool EndpointCore::take_reset_allowance(std::uint64_t now) {
  const auto window = static_cast<std::uint64_t>(config.reset_window.count()) * 1'000'000ULL;
  if (now - reset_window_start >= window) {
    reset_window_start = now;
    resets_in_window = 0;
  }
  if (resets_in_window >= config.max_resets_per_window) return false;
  ++resets_in_window;
  return true;
}

void EndpointCore::accept_new(std::size_t sock, const proto::SocketAddr& local, const proto::SocketAddr& remote,
                              std::uint8_t* data, std::size_t len) {
  if (stopping) return;
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, data, len) != 0) return;
  if (conns.size() >= config.max_connections) return;
  const std::string ip = ip_key(remote);
  RawSockAddr from = to_raw(remote);
  auto now = now_ns();
  ngtcp2_cid odcid{};
  bool retried = false;
  if (hd.type == NGTCP2_PKT_INITIAL && hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, retry_secret.data(),
                                         retry_secret.size(), hd.version, from.get(), from.len, &hd.dcid,
                                         10 * NGTCP2_SECONDS, now) != 0)
      return;
    retried = true;
  } else if (unproven >= config.retry_threshold) {
    // Under load a client first proves it receives at its source address.
    ngtcp2_cid scid{};
    scid.datalen = CID_LEN;
    randombytes_buf(scid.data, CID_LEN);
    std::uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
    auto tl = ngtcp2_crypto_generate_retry_token(token, retry_secret.data(), retry_secret.size(), hd.version,
                                                 from.get(), from.len, &scid, &hd.dcid, now);
    if (tl < 0) return;
    std::uint8_t out[MAX_UDP_PAYLOAD];
    auto n = ngtcp2_crypto_write_retry(out, sizeof out, hd.version, &hd.scid, &scid, &hd.dcid, token,
                                       static_cast<std::size_t>(tl));
    if (n > 0) send_packet(sock, local, remote, out, static_cast<std::size_t>(n));
    return;
  }
  // Connections nobody vouched for yet cost memory and a serving thread
  // each. One address past its share is turned away (its Initial dropped);
  // past the overall limit the oldest unproven connection makes room, so a
  // flood cannot shut out a member, whose proof takes a round trip or two.
  if (auto it = unproven_by_ip.find(ip); it != unproven_by_ip.end() && it->second >= config.max_unproven_per_addr)
    return;
  if (unproven >= config.max_unproven && !evict_oldest_unproven()) return;
  auto c = std::make_shared<ConnState>();
  c->core = this;
  c->client = false;
  c->sock = sock;
  c->local = local;
  c->remote = remote;
  c->born = now;
  c->from_ip = ip;
  c->unproven = true;
  ++unproven;
  ++unproven_by_ip[ip];
  conns.push_back(c);
  if (!conn_init_server(*this, *c, hd, retried ? &odcid : nullptr, retried)) {
    conn_fail(*c, "setup failed");
    return;
  }
  ++handshaking;
  c->counted = true;
  conn_read(*c, local, remote, data, len);
}

void EndpointCore::reap() {
  for (auto it = conns.begin(); it != conns.end();) {
    ConnState& c = **it;
    if (c.phase != Phase::Gone) {
      ++it;
      continue;
    }
    if (c.counted) {
      c.counted = false;
      --handshaking;
    }
    settle_unproven(c);
    if (!c.client && !c.ready && config.report_failed_handshakes) {
      if (failed_handshakes.size() >= 16) failed_handshakes.pop_front();
      failed_handshakes.push_back(c.failure ? c.failure->text : c.closed ? c.closed->reason : "closed");
    }
    if (!c.closed) c.closed = CloseInfo{false, 0, "closed", false, false};
    std::erase_if(accept_queue, [&](const auto& q) { return q.get() == &c; });
    conn_free(c);
    notify_changes(*it, wakes, true);
    it = conns.erase(it);
  }
}

bool EndpointCore::evict_oldest_unproven() {
  ConnState* oldest = nullptr;
  for (auto& c : conns) {
    if (c->unproven && !c->close_wanted && (!oldest || c->born < oldest->born)) oldest = c.get();
  }
  if (!oldest) return false;
  oldest->close_wanted = true;
  oldest->close_transport = false;
  oldest->close_code = 0;
  oldest->close_reason = "not admitted in time";
  oldest->dirty = true;
  settle_unproven(*oldest);
  return true;
}

void EndpointCore::settle_unproven(ConnState& c) {
  if (!c.unproven) return;
  c.unproven = false;
  --unproven;
  if (auto it = unproven_by_ip.find(c.from_ip); it != unproven_by_ip.end() && --it->second == 0)
    unproven_by_ip.erase(it);
}

void EndpointCore::run() {
  PendingWakes delivering;
  std::unique_lock lk(mu);
  while (!stopped) {
    auto now = now_ns();
    std::uint64_t next = ~std::uint64_t{0};
    bool dirty = false;
    for (auto& c : conns) {
      next = std::min(next, conn_expiry(*c));
      dirty = dirty || c->dirty;
    }
    // The wait is timed to the nanosecond: the pacer spaces packets by
    // microseconds, and a wait rounded up to whole milliseconds would cap a
    // connection's rate far below what the path carries.
    timespec timeout{0, 0};
    const timespec* wait_for = &timeout;
    if (dirty || stopping) {
      // Nothing to wait for: look at the sockets and go on.
    } else if (next == ~std::uint64_t{0}) {
      wait_for = nullptr;
    } else if (next > now) {
      const std::uint64_t ns = std::min<std::uint64_t>(next - now, 60'000'000'000ULL);
      timeout.tv_sec = static_cast<time_t>(ns / 1'000'000'000ULL);
      timeout.tv_nsec = static_cast<long>(ns % 1'000'000'000ULL);
    }
    // Requests made from here on wake the loop; one made before it is seen
    // in this wait's dirty marks or timeout, or (a stream handle's, made
    // without mu) in io_pending, read after loop_waiting is set.
    loop_waiting.store(wait_for == nullptr || timeout.tv_sec != 0 || timeout.tv_nsec != 0);
    if (loop_waiting.load() && io_pending.load()) {
      loop_waiting.store(false);
      timeout = {0, 0};
      wait_for = &timeout;
    }
    // The lists are swapped, not copied, so both keep their room.
    std::swap(wakes, delivering);
    lk.unlock();
    delivering.deliver();
    epoll_event evs[8];
    int n = ::epoll_pwait2(epoll.get(), evs, 8, wait_for, nullptr);
    lk.lock();
    loop_waiting.store(false);
    if (io_pending.exchange(false)) {
      for (auto& c : conns)
        if (c->io_dirty.exchange(false)) c->dirty = true;
    }
    for (int i = 0; i < n; ++i) {
      if (evs[i].data.u64 == WAKE_TAG) {
        std::uint64_t v;
        [[maybe_unused]] auto r = ::read(wake.get(), &v, sizeof v);
      } else {
        on_readable(static_cast<std::size_t>(evs[i].data.u64));
      }
    }
    now = now_ns();
    for (auto& c : conns) conn_on_timer(*c, now);
    if (stopping) {
      for (auto& c : conns) {
        if (c->phase == Phase::Handshaking || c->phase == Phase::Open) {
          c->close_wanted = true;
          c->close_transport = false;
          c->close_code = 0;
          c->close_reason = stop_reason;
          conn_flush(*c);
        }
        c->phase = Phase::Gone;
      }
    }
    for (auto& c : conns) {
      if (!c->dirty) continue;
      c->dirty = false;
      conn_flush(*c);
    }
    for (auto& c : conns) notify_changes(c, wakes);
    reap();
    if (stopping) stopped = true;
    if (accept_changed || stopping) {
      accept_changed = false;
      cv.notify_all();
    }
  }
  // The last pass's waiters (every one, when it stopped the endpoint).
  std::swap(wakes, delivering);
  lk.unlock();
  delivering.deliver();
}

Endpoint::Endpoint(std::shared_ptr<EndpointCore> core) : core_(std::move(core)) {}
Endpoint::~Endpoint() { close(); }

std::expected<std::shared_ptr<Endpoint>, NetError> Endpoint::bind(const proto::KeyBytes& secret_key,
                                                                     std::vector<std::string> alpns,
                                                                     const std::vector<proto::SocketAddr>& addrs,
                                                                     TransportConfig config) {
  if (sodium_init() < 0) return std::unexpected(std::string("crypto library unavailable"));
  auto core = std::make_shared<EndpointCore>();
  auto key = proto::signing_key_from_secret(secret_key);
  core->id = key.verifying_key().bytes();
  core->alpns = std::move(alpns);
  core->config = config;
  auto cred = TlsCredentials::make(secret_key, core->id, config.client_identity);
  if (!cred) return std::unexpected(cred.error());
  core->cred = std::make_unique<TlsCredentials>(std::move(*cred));
  // The reset-token secret is derived from the long-term key, not drawn at
  // random, so the same node restarted on the same port can still send a valid
  // stateless reset for connections it lost in a crash, and its peers drop
  // them at once instead of waiting out the idle timer. The keyed hash is
  // one-way: the secret reveals nothing of the key.
  static constexpr char RESET_SECRET_LABEL[] = "kyt quic stateless reset v1";
  crypto_generichash(core->secret.data(), core->secret.size(),
                     reinterpret_cast<const unsigned char*>(RESET_SECRET_LABEL), sizeof RESET_SECRET_LABEL - 1,
                     secret_key.data(), secret_key.size());
  // Retry tokens stay keyed per bind: they live seconds, and ngtcp2 checks
  // only that a token is not older than its lifetime on our monotonic clock,
  // which starts again at a reboot, so an old token must not verify then.
  randombytes_buf(core->retry_secret.data(), core->retry_secret.size());
  core->epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
  core->wake.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!core->epoll || !core->wake) return std::unexpected(errno_text("event loop", errno));
  for (const auto& a : addrs) {
    BoundSocket bs;
    bs.addr = a;
    bs.wildcard = is_unspecified(a);
    bs.fd.reset(::socket(a.v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!bs.fd) return std::unexpected(errno_text(("socket for " + a.to_string()).c_str(), errno));
    int on = 1, big = 4 << 20;
    if (a.v6) {
      ::setsockopt(bs.fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
      ::setsockopt(bs.fd.get(), IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
      // ICMP answers to what was sent are queued for the loop to read: a
      // peer whose port went unbound is told apart from a quiet one.
      ::setsockopt(bs.fd.get(), IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof on);
    } else {
      ::setsockopt(bs.fd.get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
      ::setsockopt(bs.fd.get(), IPPROTO_IP, IP_RECVERR, &on, sizeof on);
    }
    ::setsockopt(bs.fd.get(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    // Coalesced receives where the kernel offers them; without, datagrams
    // arrive one by one as before.
    ::setsockopt(bs.fd.get(), SOL_UDP, UDP_GRO, &on, sizeof on);
    ::setsockopt(bs.fd.get(), SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    RawSockAddr r = to_raw(a);
    if (::bind(bs.fd.get(), r.get(), r.len) != 0)
      return std::unexpected(errno_text(("could not bind " + a.to_string()).c_str(), errno));
    RawSockAddr got;
    got.len = sizeof got.ss;
    ::getsockname(bs.fd.get(), got.get(), &got.len);
    if (auto g = from_raw(got.get())) bs.addr.port = g->port;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = core->socks.size();
    ::epoll_ctl(core->epoll.get(), EPOLL_CTL_ADD, bs.fd.get(), &ev);
    core->socks.push_back(std::move(bs));
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = WAKE_TAG;
  ::epoll_ctl(core->epoll.get(), EPOLL_CTL_ADD, core->wake.get(), &ev);
  core->loop = std::thread([c = core.get()] { c->run(); });
  return std::make_shared<Endpoint>(core);
}

const proto::KeyBytes& Endpoint::id() const { return core_->id; }

std::vector<proto::SocketAddr> Endpoint::bound_addrs() const {
  std::vector<proto::SocketAddr> out;
  for (const auto& s : core_->socks) out.push_back(s.addr);
  return out;
}

std::expected<std::unique_ptr<ConnectAttempt>, ConnectFailure> Endpoint::start_connect(
    const proto::SocketAddr& to, const proto::KeyBytes& pinned, const std::string& alpn) {
  std::unique_lock lk(core_->mu);
  if (core_->stopping) return std::unexpected(ConnectFailure{false, "endpoint closed"});
  std::size_t sock = core_->socks.size();
  for (std::size_t i = 0; i < core_->socks.size(); ++i)
    if (core_->socks[i].addr.v6 == to.v6) {
      sock = i;
      break;
    }
  if (sock == core_->socks.size())
    return std::unexpected(ConnectFailure{false, "no bound socket of the family of " + to.to_string()});
  const BoundSocket& bs = core_->socks[sock];
  auto c = std::make_shared<ConnState>();
  c->core = core_.get();
  c->client = true;
  c->alpn = alpn;
  c->sock = sock;
  c->remote = to;
  c->local = bs.wildcard ? route_source(to, bs.addr.port) : bs.addr;
  core_->conns.push_back(c);
  if (auto r = conn_init_client(*core_, *c, pinned); !r) {
    conn_fail(*c, r.error().message());
    return std::unexpected(ConnectFailure{false, r.error().message()});
  }
  ++core_->handshaking;
  c->counted = true;
  c->dirty = true;  // the first Initial goes out now
  lk.unlock();
  core_->poke();
  return std::make_unique<ConnectAttempt>(core_, c);
}

std::expected<std::shared_ptr<Connection>, ConnectFailure> Endpoint::connect(const proto::SocketAddr& to,
                                                                             const proto::KeyBytes& pinned,
                                                                             const std::string& alpn,
                                                                             Deadline deadline) {
  auto attempt = start_connect(to, pinned, alpn);
  if (!attempt) return std::unexpected(attempt.error());
  auto r = (*attempt)->wait(deadline);
  if (!r) return std::unexpected(ConnectFailure{false, "timed out"});
  return *r;
}

std::shared_ptr<Connection> Endpoint::accept(Deadline deadline) {
  std::unique_lock lk(core_->mu);
  for (;;) {
    core_->cv.wait_until(lk, deadline, [&] { return core_->stopping || !core_->accept_queue.empty(); });
    if (core_->stopping || core_->accept_queue.empty()) return nullptr;
    auto c = core_->accept_queue.front();
    core_->accept_queue.pop_front();
    if (c->phase != Phase::Open) continue;
    ++c->handles;
    c->delivered = true;
    return std::make_shared<Connection>(core_, c);
  }
}

std::optional<std::string> Endpoint::take_failed_handshake() {
  std::lock_guard lk(core_->mu);
  if (core_->failed_handshakes.empty()) return std::nullopt;
  std::string text = std::move(core_->failed_handshakes.front());
  core_->failed_handshakes.pop_front();
  return text;
}

void Endpoint::set_lookup(std::shared_ptr<AddressLookup> lookup) {
  std::lock_guard lk(core_->mu);
  core_->lookup = std::move(lookup);
}

std::shared_ptr<AddressLookup> Endpoint::lookup() const {
  std::lock_guard lk(core_->mu);
  return core_->lookup;
}

std::size_t Endpoint::connection_count() const {
  std::lock_guard lk(core_->mu);
  return core_->conns.size();
}

std::size_t Endpoint::unproven_count() const {
  std::lock_guard lk(core_->mu);
  return core_->unproven;
}

std::size_t Endpoint::compact() {
  std::lock_guard lk(core_->mu);
  core_->by_cid.rehash(0);
  core_->unproven_by_ip.rehash(0);
  core_->conns.shrink_to_fit();
  core_->accept_queue.shrink_to_fit();
  return core_->by_cid.bucket_count() * sizeof(void*) + core_->unproven_by_ip.bucket_count() * sizeof(void*) +
         core_->conns.capacity() * sizeof(core_->conns[0]);
}

void Endpoint::close() { close(""); }

void Endpoint::close(std::string_view reason) {
  std::shared_ptr<AddressLookup> lookup;
  {
    std::lock_guard lk(core_->mu);
    lookup = std::move(core_->lookup);
    if (core_->stopping && !core_->loop.joinable()) return;
    if (!core_->stopping) core_->stop_reason = reason;
    core_->stopping = true;
  }
  core_->poke();
  if (core_->loop.joinable() && core_->loop.get_id() != std::this_thread::get_id()) core_->loop.join();
  std::lock_guard lk(core_->mu);
  core_->cv.notify_all();
}

bool Endpoint::closed() const {
  std::lock_guard lk(core_->mu);
  return core_->stopping;
}

}  // namespace kyt::net
