/*
 * Converts pairing frames to and from bytes and moves them over a stream. On the wire a frame is a
 * four-byte big-endian length, then a body whose first byte is the tag, equal to the index of the
 * frame's type in the `PairFrame` variant. Sending checks field sizes, encodes, then writes;
 * reading checks the length, fetches the body, then decodes. Bad content is reported as a protocol
 * error and stream failures as io errors. Encoded Seed bodies are wiped after use in both
 * directions.
 */
#include "kyt-pairing/pair_frame.h"

#include <fmt/format.h>

#include <algorithm>

#include "kyt-codec/utf8.h"
#include "kyt-json/json_writer.h"
#include "kyt-pairing/byte_cursor.h"
#include "kyt-pairing/roster_rows.h"

namespace kyt::pairing {
namespace {

PairError truncated() { return PairError::protocol("frame truncated"); }

PairError row_error(const RowFailure& f) {
  switch (f.kind) {
    case RowFailure::Kind::Truncated: return truncated();
    case RowFailure::Kind::FieldTooLong: return PairError::protocol("field length out of range");
    case RowFailure::Kind::NotUtf8: return PairError::protocol(fmt::format("{} not utf-8", f.field));
    case RowFailure::Kind::AddressNotJson: return PairError::protocol("roster address not json");
  }
  return truncated();
}

// The span owns nothing, so callers copy what they keep.
std::expected<std::span<const std::uint8_t>, PairError> field(ByteCursor& in) {
  auto f = read_field(in, kMaxPairField);
  if (!f) return std::unexpected(row_error(f.error()));
  return *f;
}

// `what` names the field in the error, as in "subnet name not utf-8".
std::expected<std::string, PairError> text_field(ByteCursor& in, std::string_view what) {
  auto f = field(in);
  if (!f) return std::unexpected(f.error());
  if (!proto::utf8_valid(as_text(*f))) return std::unexpected(PairError::protocol(fmt::format("{} not utf-8", what)));
  return std::string(as_text(*f));
}

std::expected<PairFrame, PairError> decode_hello(ByteCursor& in) {
  PairHello hello;
  auto subnet = text_field(in, "subnet name");
  if (!subnet) return std::unexpected(subnet.error());
  hello.subnet = std::move(*subnet);
  const auto step = in.u64();
  if (!step) return std::unexpected(truncated());
  hello.step = *step;
  // The intro is optional by position: a body that ends after the step has none, but once a byte
  // follows, both label and machine id must be readable.
  if (in.at_end()) return hello;
  auto label = text_field(in, "intro label");
  if (!label) return std::unexpected(label.error());
  auto machine = text_field(in, "intro machine id");
  if (!machine) return std::unexpected(machine.error());
  hello.intro = PairIntro{std::move(*label), std::move(*machine)};
  return hello;
}

// Needs a body of at least 29 bytes, which `decode_pair_frame` has checked: tag, 20 seed bytes and
// 8 for the epoch. The fixed `subspan` and the unchecked `u64` rely on that.
std::expected<PairFrame, PairError> decode_seed(std::span<const std::uint8_t> body) {
  PairSeed seed;
  seed.seed = SecretBytes<20>(std::span<const std::uint8_t, 20>(body.subspan(1, 20)));
  ByteCursor in(body, 21);
  seed.epoch = *in.u64();
  // A body that ends after the epoch is accepted, with members and tombstones left empty.
  if (in.at_end()) return seed;
  auto rows = read_roster_rows(in, RowLayout{false, kMaxPairField});
  if (!rows) return std::unexpected(row_error(rows.error()));
  seed.members = std::move(rows->members);
  seed.tombstones = std::move(rows->tombstones);
  return seed;
}

// The caller must know that N bytes remain, since the result of `take` is dereferenced unchecked.
// Confirm has this from the length table, Spake2 from its own test.
template <std::size_t N>
std::array<std::uint8_t, N> fixed(ByteCursor& in) {
  std::array<std::uint8_t, N> out{};
  const auto b = in.take(N);
  std::copy(b->begin(), b->end(), out.begin());
  return out;
}

// Counts bytes, not characters; a field of exactly `kMaxPairField` passes.
bool over_limit(std::string_view t) { return t.size() > kMaxPairField; }

// True when every field of `frame` fits the reader's limit.
bool fields_fit(const PairFrame& frame) {
  // Covers the frames with variable-length fields; the rest have fixed sizes and pass. A new
  // variable field needs a test here too, or it would be sent and then turned down by the reader.
  if (const auto* h = std::get_if<PairHello>(&frame))
    return !over_limit(h->subnet) && (!h->intro || (!over_limit(h->intro->label) && !over_limit(h->intro->machine_id)));
  if (const auto* s = std::get_if<PairSpake1>(&frame)) return s->msg.size() <= kMaxPairField;
  if (const auto* s = std::get_if<PairSpake2>(&frame)) return s->msg.size() <= kMaxPairField;
  if (const auto* s = std::get_if<PairSeed>(&frame)) {
    // An address is measured as the JSON text it is written as, not by its parts.
    for (const auto& m : s->members)
      if (over_limit(m.pubkey_hex) || over_limit(m.label) || over_limit(m.machine_id) || over_limit(m.last_seen) ||
          (m.address && json::to_string(*m.address).size() > kMaxPairField))
        return false;
    for (const auto& t : s->tombstones)
      if (over_limit(t.pubkey_hex) || over_limit(t.stamp)) return false;
  }
  return true;
}

}  // namespace

std::string_view frame_name(const PairFrame& frame) {
  // The order must follow the variant's alternatives, because the index picks the name.
  static constexpr std::string_view names[] = {"Abort",  "Hello",   "Announce", "Spake1",
                                               "Spake2", "Confirm", "Done",     "Seed"};
  return names[frame.index()];
}

Bytes encode_pair_frame(const PairFrame& frame) {
  Bytes out;
  // Reordering the variant's alternatives would change the wire format, as the index is the tag.
  out.push_back(static_cast<std::uint8_t>(frame.index()));
  std::visit(
      [&out](const auto& f) {
        using T = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<T, PairAbort>) {
          out.push_back(f.reason);
          put_u64(out, f.value);
        } else if constexpr (std::is_same_v<T, PairHello>) {
          write_text_field(out, f.subnet);
          put_u64(out, f.step);
          // Nothing marks a missing intro; `decode_hello` tells from the body ending here.
          if (f.intro) {
            write_text_field(out, f.intro->label);
            write_text_field(out, f.intro->machine_id);
          }
        } else if constexpr (std::is_same_v<T, PairAnnounce>) {
          put_u64(out, f.epoch);
        } else if constexpr (std::is_same_v<T, PairSpake1>) {
          write_field(out, f.msg);
        } else if constexpr (std::is_same_v<T, PairSpake2>) {
          write_field(out, f.msg);
          put_bytes(out, f.confirm);
        } else if constexpr (std::is_same_v<T, PairConfirm>) {
          put_bytes(out, f.confirm);
        } else if constexpr (std::is_same_v<T, PairDone>) {
          out.push_back(f.ok ? 1 : 0);
        } else {
          // Seed is the one alternative left for this branch. A new frame type needs its own
          // branch above.
          put_bytes(out, f.seed.span());
          put_u64(out, f.epoch);
          write_roster_rows(out, f.members, f.tombstones, RowLayout{false, std::nullopt});
        }
      },
      frame);
  return out;
}

std::expected<PairFrame, PairError> decode_pair_frame(std::span<const std::uint8_t> body) {
  if (body.empty()) return std::unexpected(truncated());
  const std::uint8_t tag = body[0];
  // Must come before the table lookup, which has eight entries.
  if (tag >= 8) return std::unexpected(PairError::protocol(fmt::format("unknown frame tag {}", tag)));
  // Smallest body per tag, tag byte included: Abort 1+1+8, Announce 1+8, Confirm 1+32, Done 1+1,
  // Seed 1+20+8. The dereferences below that have no test of their own depend on it. Zero stands
  // for Hello, Spake1 and Spake2, whose reads check the length as they go.
  static constexpr std::size_t kShortest[] = {10, 0, 9, 0, 0, 33, 2, 29};
  if (body.size() < kShortest[tag]) return std::unexpected(truncated());
  ByteCursor in(body, 1);
  switch (tag) {
    case 0: {
      PairAbort a;
      a.reason = *in.u8();
      a.value = *in.u64();
      return a;
    }
    case 1: return decode_hello(in);
    case 2: return PairAnnounce{*in.u64()};
    case 3: {
      auto msg = field(in);
      if (!msg) return std::unexpected(msg.error());
      return PairSpake1{Bytes(msg->begin(), msg->end())};
    }
    case 4: {
      auto msg = field(in);
      if (!msg) return std::unexpected(msg.error());
      // The message before it varies in length, so the table cannot vouch for the 32 confirm
      // bytes.
      if (in.remaining() < 32) return std::unexpected(truncated());
      return PairSpake2{Bytes(msg->begin(), msg->end()), fixed<32>(in)};
    }
    case 5: return PairConfirm{fixed<32>(in)};
    // Any nonzero byte counts as ok, though the encoder writes 1.
    case 6: return PairDone{*in.u8() != 0};
    default: return decode_seed(body);
  }
}

// Applies the same length range as `read_pair_frame`, before the first byte goes out. An error
// from the second write means the peer may already have the length without a whole body, so the
// stream cannot carry another frame.
std::expected<void, PairError> write_pair_frame(ByteSink& out, std::span<const std::uint8_t> body) {
  if (body.empty() || body.size() > kMaxPairBody)
    return std::unexpected(PairError::protocol(fmt::format("frame length {} out of range", body.size())));
  Bytes len;
  put_u32(len, static_cast<std::uint32_t>(body.size()));
  if (auto r = out.write_all(len); !r) return std::unexpected(PairError::io("write len: " + r.error()));
  if (auto r = out.write_all(body); !r) return std::unexpected(PairError::io("write body: " + r.error()));
  return {};
}

std::expected<void, PairError> send_pair_frame(ByteSink& out, const PairFrame& frame) {
  // Checked up front because `encode_pair_frame` has no way to report an error.
  if (!fields_fit(frame)) return std::unexpected(PairError::protocol("field length out of range"));
  Bytes body = encode_pair_frame(frame);
  auto written = write_pair_frame(out, body);
  // Wiped whether or not the write succeeded; unlike a plain `memset`, `sodium_memzero` is not
  // optimized away.
  if (std::holds_alternative<PairSeed>(frame)) sodium_memzero(body.data(), body.size());
  return written;
}

// Finishes the stream only once the abort is written. The result of `finish` is dropped, so the
// caller learns about the write alone.
std::expected<void, PairError> send_pair_abort(ByteSink& out, PairAbortReason reason, std::uint64_t value) {
  auto written = send_pair_frame(out, PairAbort{static_cast<std::uint8_t>(reason), value});
  if (written) (void)out.finish();
  return written;
}

std::expected<PairFrame, PairError> read_pair_frame(ByteSource& in) {
  std::array<std::uint8_t, 4> len_bytes{};
  if (auto r = in.read_exact(len_bytes); !r) return std::unexpected(PairError::io("read len: " + r.error()));
  // High byte first: 0, 0, 1, 44 reads as 300.
  const std::uint32_t len = (std::uint32_t(len_bytes[0]) << 24) | (std::uint32_t(len_bytes[1]) << 16) |
                            (std::uint32_t(len_bytes[2]) << 8) | std::uint32_t(len_bytes[3]);
  // Comes before the buffer is allocated, so a peer's claimed length cannot demand more than
  // `kMaxPairBody`. Refusing 0 also ensures that `body[0]` exists below.
  if (len == 0 || len > kMaxPairBody)
    return std::unexpected(PairError::protocol(fmt::format("frame length {} out of range", len)));
  Bytes body(len, 0);
  if (auto r = in.read_exact(body); !r) return std::unexpected(PairError::io("read body: " + r.error()));
  auto frame = decode_pair_frame(body);
  // Runs after decoding, which has copied the seed out, and also when decoding failed.
  if (body[0] == 7) sodium_memzero(body.data(), body.size());  // a Seed body holds the subnet's secret
  return frame;
}

// Only builds the error, for a caller that has already seen the mismatch: "expected Hello, got
// Abort".
PairError expect_frame(std::string_view expected, const PairFrame& got) {
  return PairError::protocol(fmt::format("expected {}, got {}", expected, frame_name(got)));
}

// Not every 32-byte string is a valid public key, so a bad id ends as a protocol error here,
// before the key is used.
std::expected<proto::VerifyingKey, PairError> remote_verifying_key(std::span<const std::uint8_t, 32> node_id) {
  auto key = proto::verifying_key_from_bytes(node_id);
  if (!key) return std::unexpected(PairError::protocol(fmt::format("invalid remote id: {}", key.error().message())));
  return *key;
}

}  // namespace kyt::pairing
