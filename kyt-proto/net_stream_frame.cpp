#include "kyt-proto/net_stream_frame.h"

#include <charconv>
#include <cstring>
#include <string_view>

#include "kyt-proto/envelope.h"

namespace kyt::proto {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Writes the padded base64 text of `bytes` at `out`; returns its end.
char* put_base64(char* out, std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  const std::uint8_t* end = p + bytes.size() / 3 * 3;
  for (; p != end; p += 3) {
    const std::uint32_t v = std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
    out[0] = kAlphabet[v >> 18];
    out[1] = kAlphabet[(v >> 12) & 63];
    out[2] = kAlphabet[(v >> 6) & 63];
    out[3] = kAlphabet[v & 63];
    out += 4;
  }
  const std::size_t rest = bytes.size() % 3;
  if (rest != 0) {
    std::uint32_t v = std::uint32_t{p[0]} << 16;
    if (rest == 2) v |= std::uint32_t{p[1]} << 8;
    out[0] = kAlphabet[v >> 18];
    out[1] = kAlphabet[(v >> 12) & 63];
    out[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out[3] = '=';
    out += 4;
  }
  return out;
}

char* put(char* out, std::string_view s) {
  std::memcpy(out, s.data(), s.size());
  return out + s.size();
}

char* put(char* out, std::uint64_t n) { return std::to_chars(out, out + 20, n).ptr; }

}  // namespace

std::string net_stream_data_body(std::uint64_t stream_id, std::uint64_t seq, std::span<const std::uint8_t> bytes) {
  constexpr std::string_view kHead = R"({"protocol_version":)";
  constexpr std::string_view kKind = R"(,"kind":"net-stream-data","payload":{"stream_id":)";
  constexpr std::string_view kSeq = R"(,"seq":)";
  constexpr std::string_view kData = R"(,"data_b64":")";
  constexpr std::string_view kTail = R"("}})";
  const std::size_t b64 = (bytes.size() + 2) / 3 * 4;
  std::string out;
  out.resize(kHead.size() + 10 + kKind.size() + 20 + kSeq.size() + 20 + kData.size() + b64 + kTail.size());
  char* p = out.data();
  p = put(p, kHead);
  p = put(p, std::uint64_t{kIpcProtocolVersion});
  p = put(p, kKind);
  p = put(p, stream_id);
  p = put(p, kSeq);
  p = put(p, seq);
  p = put(p, kData);
  p = put_base64(p, bytes);
  p = put(p, kTail);
  out.resize(static_cast<std::size_t>(p - out.data()));
  return out;
}

}  // namespace kyt::proto
