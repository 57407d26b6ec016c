// Who owns the other end of a loopback connection. The kernel answers an
// exact look-up of one socket through the socket-diagnostics netlink
// family; where that is not available it lists every TCP socket with its
// owner in /proc/net/tcp (and tcp6, where a socket that connected through
// an IPv4-mapped address appears), which costs a walk of the whole table.
//
// A TCP connection carries no credentials of its sender (SO_PEERCRED
// answers only for local sockets), so a sender that wrote its frame and
// closed at once is known only while the kernel still holds its closed
// socket whole, until the listener's side acknowledges the close: newer
// kernels name such a socket's creator, older ones answer root for every
// one of them. A root answer for a closed socket is believed only where
// the kernel is seen to name creators; once the socket has shrunk to its
// time-wait form it names nobody.
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "kyt-delivery/agent_listener.h"

namespace kyt::daemon {

namespace {

// Splits off the next blank-separated field of `rest`.
std::string_view next_field(std::string_view& rest) {
  std::size_t b = rest.find_first_not_of(' ');
  if (b == std::string_view::npos) {
    rest = {};
    return {};
  }
  rest.remove_prefix(b);
  std::size_t e = rest.find(' ');
  std::string_view f = rest.substr(0, e);
  rest = e == std::string_view::npos ? std::string_view{} : rest.substr(e);
  return f;
}

template <class T>
bool parse_number(std::string_view text, T& out, int base) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && p == text.data() + text.size() && !text.empty();
}

// The IPv4 address (as stored, network order) of a hex address field: 8
// digits, or 32 digits of an IPv4-mapped IPv6 address.
bool parse_v4(std::string_view hex, std::uint32_t& out) {
  if (hex.size() == 8) return parse_number(hex, out, 16);
  if (hex.size() != 32) return false;
  std::uint32_t w[4];
  for (int i = 0; i < 4; ++i)
    if (!parse_number(hex.substr(static_cast<std::size_t>(i) * 8, 8), w[i], 16)) return false;
  const unsigned char mapped_bytes[4] = {0, 0, 0xff, 0xff};
  std::uint32_t mapped;
  std::memcpy(&mapped, mapped_bytes, 4);
  if (w[0] != 0 || w[1] != 0 || w[2] != mapped) return false;
  out = w[3];
  return true;
}

bool parse_endpoint(std::string_view field, std::uint32_t& addr, std::uint16_t& port) {
  auto colon = field.rfind(':');
  if (colon == std::string_view::npos) return false;
  return parse_v4(field.substr(0, colon), addr) && parse_number(field.substr(colon + 1), port, 16);
}

std::string read_all(const char* path) {
  std::string out;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[65536];
  for (;;) {
    ssize_t k = ::read(fd, buf, sizeof buf);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    out.append(buf, static_cast<std::size_t>(k));
  }
  ::close(fd);
  return out;
}

// What the netlink look-up found.
enum class DiagAnswer { Owner, NoSocket, Unavailable };

// The state and timer a time-wait socket is listed with (it names no owner).
constexpr int kTimeWaitTimer = 3;

// One exact look-up of the TCP socket from -> to (IPv4, then the
// IPv4-mapped IPv6 form) on the netlink socket `fd`. Each request carries
// the next number of `seq`; an answer to another (an earlier look-up that
// gave up) is passed over.
// `closed` is set when the socket found is one its owner has closed.
DiagAnswer diag_lookup(int fd, std::uint32_t& seq, std::uint32_t from_addr, std::uint16_t from_port,
                       std::uint32_t to_addr, std::uint16_t to_port, uid_t& uid, bool& closed) {
  DiagAnswer answer = DiagAnswer::NoSocket;
  for (int family : {AF_INET, AF_INET6}) {
    struct {
      nlmsghdr nlh;
      inet_diag_req_v2 req;
    } msg{};
    msg.nlh.nlmsg_len = sizeof msg;
    msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nlh.nlmsg_flags = NLM_F_REQUEST;
    msg.nlh.nlmsg_seq = ++seq;
    msg.req.sdiag_family = static_cast<std::uint8_t>(family);
    msg.req.sdiag_protocol = IPPROTO_TCP;
    msg.req.idiag_states = ~0u;
    msg.req.id.idiag_sport = htons(from_port);
    msg.req.id.idiag_dport = htons(to_port);
    if (family == AF_INET) {
      msg.req.id.idiag_src[0] = from_addr;
      msg.req.id.idiag_dst[0] = to_addr;
    } else {
      const unsigned char mapped_bytes[4] = {0, 0, 0xff, 0xff};
      std::uint32_t mapped;
      std::memcpy(&mapped, mapped_bytes, 4);
      msg.req.id.idiag_src[2] = mapped;
      msg.req.id.idiag_src[3] = from_addr;
      msg.req.id.idiag_dst[2] = mapped;
      msg.req.id.idiag_dst[3] = to_addr;
    }
    msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
      answer = DiagAnswer::Unavailable;
      break;
    }
    alignas(nlmsghdr) char buf[8192];
    ssize_t k;
    do {
      k = ::recv(fd, buf, sizeof buf, 0);
    } while ((k < 0 && errno == EINTR) ||
             (k >= static_cast<ssize_t>(sizeof(nlmsghdr)) && reinterpret_cast<nlmsghdr*>(buf)->nlmsg_seq != seq));
    if (k < static_cast<ssize_t>(sizeof(nlmsghdr))) {
      answer = DiagAnswer::Unavailable;
      break;
    }
    auto* h = reinterpret_cast<nlmsghdr*>(buf);
    if (h->nlmsg_type == NLMSG_ERROR) {
      auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h));
      if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && e->error == -ENOENT) continue;
      answer = DiagAnswer::Unavailable;
      break;
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      answer = DiagAnswer::Unavailable;
      break;
    }
    auto* d = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
    // A closing socket in its minimal time-wait form names no owner.
    if (d->idiag_state == TCP_TIME_WAIT || d->idiag_timer == kTimeWaitTimer) continue;
    // Only the connection asked for answers: when none matches, the kernel
    // answers with a socket listening on the sender's address and port,
    // whose owner says nothing of who sent.
    if (d->id.idiag_sport != msg.req.id.idiag_sport || d->id.idiag_dport != msg.req.id.idiag_dport ||
        std::memcmp(d->id.idiag_src, msg.req.id.idiag_src, sizeof d->id.idiag_src) != 0 ||
        std::memcmp(d->id.idiag_dst, msg.req.id.idiag_dst, sizeof d->id.idiag_dst) != 0)
      continue;
    uid = static_cast<uid_t>(d->idiag_uid);
    // No file any more: the socket is one its owner has closed.
    closed = d->idiag_inode == 0;
    answer = DiagAnswer::Owner;
    break;
  }
  return answer;
}

// Whether this kernel names the creator of a closed socket that is still
// whole, seen by a probe: a socket made under another user's file-system id
// (in a thread of its own, as that id is the thread's) connects to a
// listener that never accepts, is closed, and is looked up at once, before
// its close is acknowledged. Only root can make such a socket; only a root
// listener needs the answer, as no other believes a root answer for a
// closed socket. nullopt when the probe saw nothing either way (on a loaded
// machine its socket may have shrunk before the look-up): asked again then.
std::optional<bool> probe_closed_owners() {
  if (::geteuid() != 0) return false;
  constexpr uid_t kProbeUid = 65534;
  std::optional<bool> seen;
  std::thread([&] {
    platform::UniqueFd server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    platform::UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!server || !diag) return;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(server.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(server.get(), 1) != 0 ||
        ::getsockname(server.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0)
      return;
    (void)::syscall(SYS_setfsuid, kProbeUid);
    const bool switched = static_cast<uid_t>(::syscall(SYS_setfsuid, -1)) == kProbeUid;
    platform::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    (void)::syscall(SYS_setfsuid, 0);
    if (!switched) seen = false;
    if (!switched || !client || ::connect(client.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return;
    sockaddr_in from{};
    len = sizeof from;
    if (::getsockname(client.get(), reinterpret_cast<sockaddr*>(&from), &len) != 0) return;
    client.reset();
    std::uint32_t seq = 0;
    uid_t uid = 0;
    bool closed = false;
    if (diag_lookup(diag.get(), seq, from.sin_addr.s_addr, ntohs(from.sin_port), sa.sin_addr.s_addr,
                    ntohs(sa.sin_port), uid, closed) == DiagAnswer::Owner &&
        closed)
      seen = uid == kProbeUid;
  }).join();
  return seen;
}

// True when this kernel is seen to name the creators of closed sockets; the
// first answer the probe gives holds for the process.
bool kernel_names_closed_owners() {
  static std::mutex mu;
  static std::optional<bool> named;
  std::lock_guard lock(mu);
  if (!named) named = probe_closed_owners();
  return named.value_or(false);
}

std::optional<uid_t> owner_from_tables(std::uint32_t from_addr, std::uint16_t from_port, std::uint32_t to_addr,
                                       std::uint16_t to_port) {
  uid_t uid = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::string text = read_all(table);
    std::string_view all = text;
    while (!all.empty()) {
      auto nl = all.find('\n');
      std::string_view line = all.substr(0, nl);
      all = nl == std::string_view::npos ? std::string_view{} : all.substr(nl + 1);
      if (socket_table_row_matches(line, from_addr, from_port, to_addr, to_port, uid)) return uid;
    }
  }
  return std::nullopt;
}

}  // namespace

bool socket_table_row_matches(std::string_view row, std::uint32_t from_addr, std::uint16_t from_port,
                              std::uint32_t to_addr, std::uint16_t to_port, uid_t& uid) {
  std::string_view rest = row;
  next_field(rest);  // slot
  std::uint32_t la = 0, ra = 0;
  std::uint16_t lp = 0, rp = 0;
  if (!parse_endpoint(next_field(rest), la, lp) || la != from_addr || lp != from_port) return false;
  if (!parse_endpoint(next_field(rest), ra, rp) || ra != to_addr || rp != to_port) return false;
  for (int i = 0; i < 4; ++i) next_field(rest);  // state, queues, timer, retransmits
  std::uint32_t owner = 0;
  if (!parse_number(next_field(rest), owner, 10)) return false;
  next_field(rest);  // timeout
  std::uint64_t inode = 0;
  // A socket in its closing minimal form (inode 0) lists uid 0: it names
  // no owner at all.
  if (!parse_number(next_field(rest), inode, 10) || inode == 0) return false;
  uid = static_cast<uid_t>(owner);
  return true;
}

std::optional<uid_t> SocketOwnerLookup::owner(std::uint32_t from_addr, std::uint16_t from_port,
                                              std::uint32_t to_addr, std::uint16_t to_port) {
  if (!diag_) diag_.reset(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  uid_t uid = 0;
  bool closed = false;
  switch (diag_ ? diag_lookup(diag_.get(), seq_, from_addr, from_port, to_addr, to_port, uid, closed)
                : DiagAnswer::Unavailable) {
    case DiagAnswer::Owner:
      // A closed socket listed as root's may be anybody's (see the top).
      if (closed && uid == 0 && !kernel_names_closed_owners()) return std::nullopt;
      return uid;
    case DiagAnswer::NoSocket: return std::nullopt;
    case DiagAnswer::Unavailable: break;
  }
  // A socket that failed once is not trusted with the next look-up.
  diag_.reset();
  return owner_from_tables(from_addr, from_port, to_addr, to_port);
}

void SocketOwnerLookup::prepare() { (void)kernel_names_closed_owners(); }

std::optional<uid_t> loopback_socket_owner(std::uint32_t from_addr, std::uint16_t from_port,
                                           std::uint32_t to_addr, std::uint16_t to_port) {
  return SocketOwnerLookup().owner(from_addr, from_port, to_addr, to_port);
}

}  // namespace kyt::daemon
