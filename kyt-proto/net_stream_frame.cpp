/*
 * Writes stream frame bodies by laying fixed JSON fragments, numbers and base64 text one after
 * another, and reads them back by matching the same fragments in the same order. Writers and
 * readers share the fragment constants, and the written bytes must also stay equal to what the
 * envelope serializer produces. A reader eats its string_view from the front and gives up with
 * nullopt at the first mismatch. The views point into the caller's body; read_net_stream_send_body
 * builds on the send view and copies the data out.
 */
#include "kyt-proto/net_stream_frame.h"

#include <array>
#include <charconv>
#include <cstring>
#include <string_view>

#include "kyt-codec/base64.h"
#include "kyt-proto/envelope.h"

namespace kyt::proto {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Returns the next free position, so calls chain. Nothing checks the room: the sizes given to
// resize_and_overwrite must cover the longest body.
char* put(char* out, std::string_view s) {
  std::memcpy(out, s.data(), s.size());
  return out + s.size();
}

// The largest 64-bit value, 18446744073709551615, has 20 digits, so the conversion cannot run out
// of room as long as the caller counted 20 bytes per number.
char* put(char* out, std::uint64_t n) { return std::to_chars(out, out + 20, n).ptr; }

// The version is part of this text, while the data body writes it from kIpcProtocolVersion; a
// change of version has to touch both.
constexpr std::string_view kSendHead = R"({"protocol_version":1,"kind":"net-stream-send","payload":{"stream_id":)";
constexpr std::string_view kSendData = R"(,"data_b64":")";
// Each optional fragment brings its own leading comma, so leaving one out still gives valid JSON.
constexpr std::string_view kSendOp = R"(,"op_id":)";
constexpr std::string_view kSendMinter = R"(,"minter":")";
constexpr std::string_view kSendFinish = R"(,"finish":)";

// The names minters are written with, in the order of the enumeration.
constexpr std::string_view kMinterNames[] = {"legacy", "cli", "pump", "rc", "shell", "wake"};

// Takes the JSON number at the front of `in` (no sign, no leading zero).
std::optional<std::uint64_t> take_number(std::string_view& in) {
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(in.data(), in.data() + in.size(), n);
  const std::size_t len = static_cast<std::size_t>(end - in.data());
  // A zero may only stand alone: "0" passes, but "01" is read as two characters with a leading
  // zero and refused. A number above 64 bits fails through `ec`. On failure `in` is left as it
  // was.
  if (ec != std::errc() || len == 0 || (len > 1 && in[0] == '0')) return std::nullopt;
  in.remove_prefix(len);
  return n;
}

// Moves `in` only on a match, which lets a reader probe for an optional field and go on from the
// same place when it is absent.
bool take(std::string_view& in, std::string_view prefix) {
  if (!in.starts_with(prefix)) return false;
  in.remove_prefix(prefix.size());
  return true;
}

// Whether every character of `text` is of the base64 alphabet or padding:
// such a text is a JSON string as it stands (no escape, no control
// character).
bool plain_base64(std::string_view text) {
  // Built at compile time and indexed by unsigned char, since a plain char may be negative. The
  // string_view leaves out the array's closing NUL, which would otherwise count as plain.
  static constexpr auto kPlain = [] {
    std::array<bool, 256> t{};
    for (char c : std::string_view(kAlphabet)) t[static_cast<unsigned char>(c)] = true;
    t['='] = true;
    return t;
  }();
  for (char c : text)
    if (!kPlain[static_cast<unsigned char>(c)]) return false;
  return true;
}

// The fixed parts of a "net-stream-data" body.
constexpr std::string_view kDataBodyHead = R"({"protocol_version":)";
constexpr std::string_view kDataBodyKind = R"(,"kind":"net-stream-data","payload":{"stream_id":)";
constexpr std::string_view kDataBodySeq = R"(,"seq":)";
constexpr std::string_view kDataBodyData = R"(,"data_b64":")";
constexpr std::string_view kDataBodyTail = R"("}})";

}  // namespace

std::optional<NetStreamDataView> read_net_stream_data_view(std::string_view body) {
  NetStreamDataView out;
  if (!take(body, kDataBodyHead)) return std::nullopt;
  auto version = take_number(body);
  if (!version || *version != kIpcProtocolVersion || !take(body, kDataBodyKind)) return std::nullopt;
  auto stream = take_number(body);
  if (!stream || !take(body, kDataBodySeq)) return std::nullopt;
  auto seq = take_number(body);
  if (!seq || !take(body, kDataBodyData)) return std::nullopt;
  // Has to come before the subtraction below, which would wrap around for a rest shorter than the
  // tail. With `aGk="}}` left, 7 - 3 gives the 4 characters of data.
  if (!body.ends_with(kDataBodyTail)) return std::nullopt;
  out.data_b64 = body.substr(0, body.size() - kDataBodyTail.size());
  // Only the closing quote ends the text: any other quote would have been
  // written escaped, and the envelope reader knows escapes.
  if (out.data_b64.find('"') != std::string_view::npos) return std::nullopt;
  out.stream_id = *stream;
  out.seq = *seq;
  return out;
}

std::string net_stream_data_body(std::uint64_t stream_id, std::uint64_t seq, std::span<const std::uint8_t> bytes) {
  std::string out;
  write_net_stream_data_body(out, stream_id, seq, bytes);
  return out;
}

void write_net_stream_data_body(std::string& out, std::uint64_t stream_id, std::uint64_t seq,
                                std::span<const std::uint8_t> bytes) {
  // Written over the string's room without filling it first (nothing of
  // the old body is kept); the count written is what the string keeps.
  out.clear();
  // An upper bound: the version, stream_id and seq get 20 digits each. The string ends up with the
  // count the callback returns, not with this size. `bytes` must not point into `out`, whose
  // storage is being overwritten.
  out.resize_and_overwrite(kDataBodyHead.size() + 20 + kDataBodyKind.size() + 20 + kDataBodySeq.size() + 20 +
                               kDataBodyData.size() + base64_encoded_size(bytes.size()) + kDataBodyTail.size(),
                           [&](char* start, std::size_t) {
                             char* p = start;
                             p = put(p, kDataBodyHead);
                             p = put(p, std::uint64_t{kIpcProtocolVersion});
                             p = put(p, kDataBodyKind);
                             p = put(p, stream_id);
                             p = put(p, kDataBodySeq);
                             p = put(p, seq);
                             p = put(p, kDataBodyData);
                             p = base64_encode_to(bytes, p);
                             p = put(p, kDataBodyTail);
                             return static_cast<std::size_t>(p - start);
                           });
}

std::string net_stream_send_body(const NetStreamSendReq& request, std::span<const std::uint8_t> bytes) {
  std::string out;
  // Room for the longest form. The two 8s cover three pieces: the quote after the data (1), the
  // longest minter name with its quote ("legacy", 7) and "false}}" (7), 15 of 16 bytes. A longer
  // minter name needs a larger number here.
  out.resize_and_overwrite(kSendHead.size() + 20 + kSendData.size() + base64_encoded_size(bytes.size()) +
                               kSendOp.size() + 20 + kSendMinter.size() + 8 + kSendFinish.size() + 8,
                           [&](char* start, std::size_t) {
                             char* p = start;
                             p = put(p, kSendHead);
                             p = put(p, request.stream_id);
                             p = put(p, kSendData);
                             p = base64_encode_to(bytes, p);
                             p = put(p, "\"");
                             // Tests presence, not value: an op_id of 0 is written.
                             if (request.op_id) {
                               p = put(p, kSendOp);
                               p = put(p, *request.op_id);
                             }
                             if (request.minter) {
                               p = put(p, kSendMinter);
                               // The enumeration's value is the index, so names and enumerators
                               // must keep the same order, counted from 0.
                               p = put(p, kMinterNames[static_cast<std::size_t>(*request.minter)]);
                               p = put(p, "\"");
                             }
                             p = put(p, kSendFinish);
                             p = put(p, request.finish ? std::string_view("true}}") : std::string_view("false}}"));
                             return static_cast<std::size_t>(p - start);
                           });
  return out;
}

std::optional<NetStreamSendReq> read_net_stream_send_body(std::string_view body) {
  auto view = read_net_stream_send_view(body);
  if (!view || !plain_base64(view->data_b64)) return std::nullopt;
  NetStreamSendReq req;
  req.stream_id = view->stream_id;
  req.data_b64.assign(view->data_b64);
  req.op_id = view->op_id;
  req.minter = view->minter;
  req.finish = view->finish;
  return req;
}

std::optional<NetStreamSendView> read_net_stream_send_view(std::string_view body) {
  NetStreamSendView req;
  if (!take(body, kSendHead)) return std::nullopt;
  auto stream = take_number(body);
  if (!stream || !take(body, kSendData)) return std::nullopt;
  req.stream_id = *stream;
  // The first quote ends the data, even an escaped one; in that case the data keeps a backslash,
  // which is not base64.
  const std::size_t quote = body.find('"');
  if (quote == std::string_view::npos) return std::nullopt;
  req.data_b64 = body.substr(0, quote);
  body.remove_prefix(quote + 1);
  // The optional fields are probed in the writer's order. An op_id placed after the minter is not
  // taken, and the match for "finish" then fails.
  if (take(body, kSendOp)) {
    auto op = take_number(body);
    if (!op) return std::nullopt;
    req.op_id = *op;
  }
  if (take(body, kSendMinter)) {
    const std::size_t end = body.find('"');
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view name = body.substr(0, end);
    for (std::size_t i = 0; i < std::size(kMinterNames); ++i)
      if (kMinterNames[i] == name) req.minter = static_cast<Minter>(i);
    // An unknown name declines the whole body; it does not pass as a request without a minter.
    if (!req.minter) return std::nullopt;
    body.remove_prefix(end + 1);
  }
  if (!take(body, kSendFinish)) return std::nullopt;
  if (take(body, "true")) {
    req.finish = true;
  } else if (!take(body, "false")) {
    return std::nullopt;
  }
  // Compares all that is left, so an extra field or a trailing space is declined too.
  if (body != "}}") return std::nullopt;
  return req;
}

}  // namespace kyt::proto
