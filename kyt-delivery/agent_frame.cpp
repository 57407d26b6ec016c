/*
 * Builds and parses the bytes of one agent message and moves them over a connected socket. Writing
 * encodes the payload first, puts its length in front and sends until the last byte is out;
 * reading takes the length, checks it, then takes that many bytes and decodes them. Both
 * directions share the big-endian helpers and the flag bit that marks a seen key. Failures come
 * back as text in the expected value, and a failed read or write may leave the stream in the
 * middle of a frame.
 */
#include "kyt-delivery/agent_frame.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "kyt-codec/utf8.h"

namespace kyt::daemon {

namespace {

void put_be32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>((v >> 24) & 0xff));
  out.push_back(static_cast<char>((v >> 16) & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
  out.push_back(static_cast<char>(v & 0xff));
}

// Each byte goes through unsigned char because a plain char of 0x80 or more may be negative and
// would smear ones over the higher bytes. The caller makes sure that four bytes are there.
std::uint32_t get_be32(std::string_view b) {
  auto u = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[i])); };
  return (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
}

// The top bit of the sender length: a seen key follows the sender id.
constexpr std::uint32_t kSeenKeyFlag = 0x80000000u;

// Reads exactly `n` bytes into `out`, waiting no later than `deadline`.
std::expected<void, DeliveryError> read_exact(int fd, char* out, std::size_t n,
                                            std::chrono::steady_clock::time_point deadline) {
  std::size_t got = 0;
  while (got < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Whole milliseconds are counted, so less than one left is already a timeout, even if bytes
    // are waiting. A read of zero bytes never gets here and succeeds after the deadline too.
    if (left.count() <= 0) return std::unexpected(std::string("timed out"));
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    // The loop goes round to let the deadline check above decide.
    if (r == 0) continue;
    ssize_t k = ::read(fd, out + got, n - got);
    if (k < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    if (k == 0) return std::unexpected(std::string("unexpected end of file"));
    got += static_cast<std::size_t>(k);
  }
  return {};
}

}  // namespace

std::string encode_agent_frame_payload(std::string_view from, std::string_view body, std::string_view seen_key) {
  std::string out;
  out.reserve(8 + from.size() + seen_key.size() + body.size());
  const auto from_len = static_cast<std::uint32_t>(from.size());
  // The flag shares the word with the length, so a sender id must stay below 2^31 bytes. For
  // "carol" with key "node/op-1" and body "hi" the words are 0x80000005 and 9, and the payload is
  // 4+5+4+9+2 = 24 bytes.
  put_be32(out, seen_key.empty() ? from_len : (from_len | kSeenKeyFlag));
  out.append(from);
  if (!seen_key.empty()) {
    put_be32(out, static_cast<std::uint32_t>(seen_key.size()));
    out.append(seen_key);
  }
  out.append(body);
  return out;
}

std::expected<AgentMessage, DeliveryError> decode_agent_frame_payload(std::string_view payload) {
  if (payload.size() < 4) return std::unexpected(std::string("frame shorter than the 4-byte from-length prefix"));
  const std::uint32_t prefix = get_be32(payload);
  const bool keyed = (prefix & kSeenKeyFlag) != 0;
  // Held in 64 bits so that adding 4 cannot wrap: a key length of 0xffffffff would otherwise
  // become 3 and pass the bounds check below.
  const std::uint64_t from_len = prefix & ~kSeenKeyFlag;
  if (4 + from_len > payload.size()) return std::unexpected(std::string("from-length prefix overruns the frame"));
  std::string_view from = payload.substr(4, from_len);
  std::string_view rest = payload.substr(4 + from_len);
  std::string_view key;
  if (keyed) {
    if (rest.size() < 4) return std::unexpected(std::string("key-length prefix overruns the frame"));
    const std::uint64_t key_len = get_be32(rest);
    if (4 + key_len > rest.size())
      return std::unexpected(std::string("key-length prefix overruns the frame"));
    key = rest.substr(4, key_len);
    rest = rest.substr(4 + key_len);
  }
  if (!proto::utf8_valid(from)) return std::unexpected(std::string("invalid utf-8 sequence in from"));
  if (!proto::utf8_valid(key)) return std::unexpected(std::string("invalid utf-8 sequence in key"));
  if (!proto::utf8_valid(rest)) return std::unexpected(std::string("invalid utf-8 sequence in body"));
  return AgentMessage{std::string(from), std::string(rest), std::string(key)};
}

std::expected<void, DeliveryError> write_agent_frame(int fd, std::string_view from,
                                                   std::string_view body, std::string_view seen_key) {
  std::string payload = encode_agent_frame_payload(from, body, seen_key);
  std::string frame;
  frame.reserve(4 + payload.size());
  put_be32(frame, static_cast<std::uint32_t>(payload.size()));
  frame.append(payload);
  std::size_t done = 0;
  while (done < frame.size()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that could end the
    // process.
    ssize_t k = ::send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
    if (k < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    if (k == 0) return std::unexpected(std::string("failed to write whole buffer"));
    done += static_cast<std::size_t>(k);
  }
  return {};
}

std::expected<AgentMessage, DeliveryError> read_agent_frame(
    int fd, std::chrono::steady_clock::time_point deadline) {
  char len[4];
  if (auto r = read_exact(fd, len, 4, deadline); !r) return std::unexpected(r.error());
  std::uint32_t n = get_be32(std::string_view(len, 4));
  // Checked before the buffer is allocated, so a bad length cannot claim up to 4 GiB.
  if (n > kMaxFramePayload) return std::unexpected(fmt::format("Message too large: {} bytes", n));
  std::string payload(n, '\0');
  // The same deadline covers both reads, so a slow length leaves less time for the payload.
  if (auto r = read_exact(fd, payload.data(), n, deadline); !r) return std::unexpected(r.error());
  return decode_agent_frame_payload(payload);
}

}  // namespace kyt::daemon
