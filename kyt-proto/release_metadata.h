#pragma once
// The signed metadata of a single release and the ways a release check can
// fail, with their structural debug form (one line, Rust-like: variant and
// record names, fields "name: value", texts quoted with debug escapes).
//
// ReleaseMetadata is read from the text of a signed envelope's
// "metadata_json" with json::from_str: an object (unknown keys skipped, a
// known key twice refused) or an array of the fields in order; only
// "product_version" may be left out (it reads as ""; null is refused).
// Errors end in " at line L column C".
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "kyt-json/json_record.h"

namespace kyt::proto {

// The platform triple of this build: the key of its artifact in an update
// set and the platform a release pull asks for.
inline constexpr std::string_view kPlatformTriple = "x86_64-unknown-linux-gnu";

struct ReleaseMetadata {
  std::uint64_t version = 0;
  std::string channel;
  std::uint64_t expires_at_ms = 0;
  std::string key_id;
  std::string artifact_sha256;
  std::uint32_t brain_ipc_version = 0;
  std::uint32_t broker_resource_abi = 0;
  std::string product_version;  // "" when the body has none

  // "ReleaseMetadata { version: 3, channel: \"stable\", ... }" with all eight
  // fields.
  std::string debug() const;
  bool operator==(const ReleaseMetadata&) const = default;
};

inline auto json_schema(json::For<ReleaseMetadata>) {
  using json::req;
  return json::record("ReleaseMetadata", req("version", &ReleaseMetadata::version),
                      req("channel", &ReleaseMetadata::channel), req("expires_at_ms", &ReleaseMetadata::expires_at_ms),
                      req("key_id", &ReleaseMetadata::key_id),
                      req("artifact_sha256", &ReleaseMetadata::artifact_sha256),
                      req("brain_ipc_version", &ReleaseMetadata::brain_ipc_version),
                      req("broker_resource_abi", &ReleaseMetadata::broker_resource_abi),
                      json::def("product_version", &ReleaseMetadata::product_version));
}

struct ReleaseVerifyError {
  struct Malformed {
    std::string text;
    bool operator==(const Malformed&) const = default;
  };
  struct UnknownKey {
    std::string key_id;
    bool operator==(const UnknownKey&) const = default;
  };
  struct RevokedKey {
    std::string key_id;
    bool operator==(const RevokedKey&) const = default;
  };
  struct BadSignature {
    bool operator==(const BadSignature&) const = default;
  };
  struct ChannelMismatch {
    std::string pinned;
    std::string got;
    bool operator==(const ChannelMismatch&) const = default;
  };
  struct Expired {
    std::uint64_t now_ms = 0;
    std::uint64_t expires_at_ms = 0;
    bool operator==(const Expired&) const = default;
  };
  struct Rollback {
    std::uint64_t current = 0;
    std::uint64_t candidate = 0;
    bool operator==(const Rollback&) const = default;
  };
  struct ArtifactMismatch {
    std::string signed_digest;  // shown as the field "signed"
    std::string actual;
    bool operator==(const ArtifactMismatch&) const = default;
  };
  struct NoArtifactForPlatform {
    std::string platform;
    bool operator==(const NoArtifactForPlatform&) const = default;
  };

  std::variant<Malformed, UnknownKey, RevokedKey, BadSignature, ChannelMismatch, Expired, Rollback, ArtifactMismatch,
               NoArtifactForPlatform>
      error;

  // BadSignature; Malformed("text"); Expired { now_ms: 5, expires_at_ms: 4 }.
  std::string debug() const;
  bool operator==(const ReleaseVerifyError&) const = default;
};

}  // namespace kyt::proto
