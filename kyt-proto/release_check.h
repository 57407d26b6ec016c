#pragma once
// Judging signed releases: the trust they are judged against, the checks of
// a signed envelope in their fixed order, the artifact digests, the reach of
// an accepted update into the running daemon, and the display text of each
// failure. Everything here is a pure function of its arguments.
#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "kyt-proto/node_key.h"
#include "kyt-proto/release_metadata.h"
#include "kyt-proto/update_set.h"

namespace kyt::proto {

// The keys and rules a release is judged against.
struct ReleaseTrust {
  std::string channel = "stable";               // the pinned channel
  std::map<std::string, VerifyingKey> keys;     // key id -> release key
  std::set<std::string> revoked;                // refused key ids
  std::uint64_t current = 0;                    // a release must have a greater version
  std::uint64_t now_ms = 0;                     // the clock for the expiry check (0: nothing expires)
};

// What the running build speaks; an accepted artifact is compared with it.
struct RunningCompat {
  std::uint32_t brain_ipc_version = 1;
  std::uint32_t broker_resource_abi = 1;
};
inline constexpr RunningCompat kRunningCompat{1, 1};

// How far an update reaches into the running daemon.
enum class UpdateClass { BrainOnly, BrokerCompatible, BrokerBreaking };
// "BrainOnly", "BrokerCompatible" or "BrokerBreaking".
std::string_view update_class_name(UpdateClass c);

struct VerifiedRelease {
  std::uint32_t brain_ipc_version = 0;
  std::uint32_t broker_resource_abi = 0;
  UpdateClass update_class = UpdateClass::BrainOnly;
  bool operator==(const VerifiedRelease&) const = default;
};

template <class T>
using ReleaseCheck = std::expected<T, ReleaseVerifyError>;

// The display text: "malformed release: {}", "unknown signing key id \"k\"",
// "channel \"beta\" does not match pinned \"stable\"", ... Key ids, channels
// and platforms are quoted with debug escapes.
std::string describe_release_check_failure(const ReleaseVerifyError& error);

// Reads hexadecimal digits (either case) as a release key: the hex error
// ("hex length 63 is odd", "non-hex byte 0x67"), "public key is 31 bytes,
// want 32", or a key that is no curve point or of small order (anyone can
// forge a signature under a small-order key).
std::expected<VerifyingKey, std::string> parse_verifying_key_hex(std::string_view text);

// Verifies the Ed25519 signature `signature_hex` (128 hex digits, either
// case) of `message` with `key` (libsodium's strict check: canonical S,
// R of large order). Malformed for bad hex or a length other than 64 bytes,
// BadSignature when it does not verify.
ReleaseCheck<void> verify_signature_hex(std::string_view message, std::string_view signature_hex,
                                        const VerifyingKey& key);

// The metadata in `text`; Malformed with the JSON reader's error text.
ReleaseCheck<ReleaseMetadata> parse_release_metadata(std::string_view text);

// The full check of an envelope against the trust, first failure wins:
// Malformed metadata, RevokedKey, UnknownKey, the signature (Malformed,
// BadSignature), ChannelMismatch, Expired (now > expires_at_ms), Rollback
// (version <= current). On success the decoded metadata.
ReleaseCheck<ReleaseMetadata> verify_release_metadata(const SignedRelease& release, const ReleaseTrust& trust);
ReleaseCheck<UpdateSetMetadata> verify_update_set_metadata(const SignedUpdateSet& set, const ReleaseTrust& trust);

// The metadata and the signature with `key` only: no key map, revocation,
// channel, expiry or version rule.
ReleaseCheck<ReleaseMetadata> verify_release_with_key(const SignedRelease& release, const VerifyingKey& key);

// The set's artifact for `platform` (exact, case-sensitive), else
// NoArtifactForPlatform.
ReleaseCheck<UpdateArtifactMetadata> find_platform_artifact(const UpdateSetMetadata& set, std::string_view platform);

// The SHA-256 of `artifact` against the signed digest (letters of either
// case); ArtifactMismatch {signed as written, actual lower-case}.
ReleaseCheck<void> check_artifact_sha256(const ReleaseMetadata& metadata, std::string_view artifact);
// find_platform_artifact, then the digest check of that entry.
ReleaseCheck<void> check_set_artifact_sha256(const UpdateSetMetadata& set, std::string_view platform,
                                             std::string_view artifact);

// The same with the artifact's SHA-256 already computed (64 lower-case
// hexadecimal digits), for an artifact hashed while it was downloaded.
ReleaseCheck<void> check_set_artifact_digest(const UpdateSetMetadata& set, std::string_view platform,
                                             std::string_view actual_sha256_hex);

// BrokerBreaking when the broker ABI differs, else BrokerCompatible when the
// artifact's brain speaks an older IPC version, else BrainOnly.
UpdateClass classify_update(const RunningCompat& running, std::uint32_t brain_ipc_version,
                            std::uint32_t broker_resource_abi);

// A single release: the metadata check, then the artifact digest; the class
// of the accepted artifact.
ReleaseCheck<VerifiedRelease> verify_signed_release(const RunningCompat& running, const ReleaseTrust& trust,
                                                    const SignedRelease& release, std::string_view artifact);
// An update set: the metadata check, the platform's entry, its digest; the
// class of that entry.
ReleaseCheck<VerifiedRelease> verify_update_set(const RunningCompat& running, const ReleaseTrust& trust,
                                                const SignedUpdateSet& set, std::string_view platform,
                                                std::string_view artifact);
// verify_update_set with the artifact's SHA-256 already computed.
ReleaseCheck<VerifiedRelease> verify_update_set_digest(const RunningCompat& running, const ReleaseTrust& trust,
                                                       const SignedUpdateSet& set, std::string_view platform,
                                                       std::string_view actual_sha256_hex);

}  // namespace kyt::proto
