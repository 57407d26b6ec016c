#pragma once
// The digest hub's answer to "digest_snapshot": the digest it holds for the
// endpoint (none when it holds none) and the version it gave that digest.
// Its requests ("digest_subscribe", "digest_snapshot", "digest_reproject")
// carry a DigestReq, and "digest_delta" pushes a DigestUpdate (digest.h).
#include <cstdint>
#include <optional>

#include "kyt-proto/digest.h"

namespace kyt::proto {

// Written with digest left out when none and version always.
struct DigestResult {
  std::optional<Digest> digest;
  std::uint64_t version = 0;
  bool operator==(const DigestResult&) const = default;
};

inline auto json_schema(json::For<DigestResult>) {
  return json::record("DigestResult", json::def("digest", &DigestResult::digest, json::skip_none),
                      json::def("version", &DigestResult::version));
}

}  // namespace kyt::proto
