#include "kyt-proto/ipc_frame.h"

#include <algorithm>

namespace kyt::proto {

namespace {

// A stream's 64 KiB chunk travels as about 87 KiB of base64 text: its
// frame is read in one step.
constexpr std::size_t kFirstBodyStep = 128 * 1024;

IpcError too_large(std::uint64_t length) {
  return IpcError::invalid_data("frame too large: " + std::to_string(length) + " bytes");
}

// Reads exactly `n` bytes; the end of the stream before that is
// UnexpectedEof.
IpcResult<void> read_exact(platform::LocalStream& stream, char* buf, std::size_t n) {
  auto got = stream.read_full(buf, n);
  if (!got) return std::unexpected(IpcError::from_platform(got.error()));
  if (*got < n) return std::unexpected(IpcError::unexpected_eof());
  return {};
}

}  // namespace

IpcResult<std::string> read_frame_body(platform::LocalStream& stream) {
  unsigned char header[4];
  if (auto ok = read_exact(stream, reinterpret_cast<char*>(header), 4); !ok) return std::unexpected(ok.error());
  const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                               (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  if (length > kMaxFrameLen) return std::unexpected(too_large(length));
  // The buffer grows with the bytes that arrive: 128 KiB at first, then
  // never more than twice what the peer has sent, so a header alone cannot
  // make the reader take the whole length it claims. The new room is read
  // into without being filled first.
  std::string body;
  std::size_t have = 0;
  while (have < length) {
    const std::size_t next = std::min<std::size_t>(length, std::max(kFirstBodyStep, have * 2));
    IpcResult<void> ok;
    body.resize_and_overwrite(next, [&](char* p, std::size_t) {
      ok = read_exact(stream, p + have, next - have);
      return ok ? next : have;
    });
    if (!ok) return std::unexpected(ok.error());
    have = next;
  }
  return body;
}

IpcResult<void> write_frame_body(platform::LocalStream& stream, std::string_view body) {
  if (body.size() > kMaxFrameLen) return std::unexpected(too_large(body.size()));
  const auto n = static_cast<std::uint32_t>(body.size());
  const char header[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                          static_cast<char>(n)};
  if (auto ok = stream.write_all(std::string_view(header, 4), body); !ok) {
    return std::unexpected(IpcError::from_platform(ok.error()));
  }
  return {};
}

IpcResult<Envelope> read_ipc_frame(platform::LocalStream& stream) {
  auto body = read_frame_body(stream);
  if (!body) return std::unexpected(body.error());
  auto envelope = Envelope::deserialize(*body);
  if (!envelope) return std::unexpected(IpcError::invalid_data(envelope.error().to_string()));
  return std::move(*envelope);
}

IpcResult<void> write_ipc_frame(platform::LocalStream& stream, const Envelope& envelope) {
  return write_frame_body(stream, envelope.serialize());
}

std::string bad_payload_text(std::string_view kind, const json::Error& error) {
  return "bad " + std::string(kind) + " payload: " + error.message;
}

}  // namespace kyt::proto
