/*
 * Converts a tunnel's stream id pair to and from a two-element JSON array, and leaves the output
 * untouched unless the whole array decodes.
 */
#include "kyt-proto/ipc_hub_records.h"

namespace kyt::json {

bool Codec<proto::TunnelStreams>::decode(const Value& v, Decoder& d, proto::TunnelStreams& out) {
  const Array* a = detail::sequence_of(v, d, "a tuple of size 2");
  if (!a) return false;
  std::uint64_t ids[2] = {0, 0};
  const std::size_t n = a->size() < 2 ? a->size() : 2;
  for (std::size_t i = 0; i < n; ++i) {
    if (!Codec<std::uint64_t>::decode((*a)[i], d, ids[i])) {
      d.place_in_array();
      return false;
    }
  }
  // Checked after the loop so that a bad element is reported before a wrong length: ["x"] fails on
  // its type, not as length 1.
  if (a->size() < 2) {
    d.fail_unplaced("invalid length " + std::to_string(a->size()) + ", expected a tuple of size 2",
                    v.end() > 0 ? v.end() - 1 : 0);
    d.place_in_array();
    return false;
  }
  if (a->size() > 2) return detail::fixed_too_long(v, d, 2);
  if (!detail::sequence_end(v, d)) return false;
  out = proto::TunnelStreams{ids[0], ids[1]};
  return true;
}

Value Codec<proto::TunnelStreams>::encode(const proto::TunnelStreams& x) {
  return Value(Array{Value(x.first), Value(x.second)});
}

}  // namespace kyt::json
