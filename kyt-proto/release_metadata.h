#pragma once
// The signed metadata of a single release and the ways a release check can
// fail, with their structural debug form (one line, Rust-like: variant and
// record names, fields "name: value", texts quoted with debug escapes).
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace kyt::proto {

struct ReleaseMetadata {
  std::uint64_t version = 0;
  std::string channel;
  std::uint64_t expires_at_ms = 0;
  std::string key_id;
  std::string artifact_sha256;
  std::uint32_t brain_ipc_version = 0;
  std::uint32_t broker_resource_abi = 0;
  std::optional<std::string> product_version;

  // "ReleaseMetadata { version: 3, channel: \"stable\", ... }" with all eight
  // fields; an absent product_version is shown as the empty text "".
  std::string debug() const;
  bool operator==(const ReleaseMetadata&) const = default;
};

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
