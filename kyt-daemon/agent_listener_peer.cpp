// Who owns the other end of a loopback connection: the kernel lists every
// TCP socket with its owner in /proc/net/tcp (and tcp6, where a socket that
// connected through an IPv4-mapped address appears).
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <string>

#include "kyt-daemon/agent_listener.h"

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

std::optional<uid_t> loopback_socket_owner(std::uint32_t from_addr, std::uint16_t from_port,
                                           std::uint32_t to_addr, std::uint16_t to_port) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::string text = read_all(table);
    std::string_view all = text;
    while (!all.empty()) {
      auto nl = all.find('\n');
      std::string_view line = all.substr(0, nl);
      all = nl == std::string_view::npos ? std::string_view{} : all.substr(nl + 1);
      uid_t uid;
      if (socket_table_row_matches(line, from_addr, from_port, to_addr, to_port, uid)) return uid;
    }
  }
  return std::nullopt;
}

}  // namespace kyt::daemon
