/*
 * Decides whether a signed release or update set is accepted and how far it reaches into the
 * running daemon. Both kinds decode their metadata first, then share one template for the key,
 * signature, channel, expiry and version rules, and only afterwards compare the artifact digest
 * and classify the update. A failing step ends the path, and its error variant travels up to the
 * caller unchanged. The signature covers the metadata text as received, and the digest inside that
 * text ties the artifact to the signature.
 */
#include "kyt-proto/release_check.h"

#include <array>

#include <fmt/format.h>
#include <sodium/crypto_core_ed25519.h>
#include <sodium/crypto_sign.h>

#include "kyt-codec/debug_escape.h"
#include "kyt-codec/hex.h"
#include "kyt-platform/overloaded.h"
#include "kyt-proto/sha256.h"

namespace kyt::proto {

namespace {

using platform::Overloaded;

ReleaseVerifyError fail(auto variant) { return ReleaseVerifyError{std::move(variant)}; }

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only the signed side is lower-cased, so `actual` must already be lower-case: signed "AB" matches
// actual "ab", while actual "AB" matches nothing. The error carries the signed digest as it was
// written.
ReleaseCheck<void> check_digest_hex(std::string_view signed_digest, std::string actual) {
  std::string expected(signed_digest);
  for (char& c : expected) c = lower_ascii(c);
  if (expected != actual) return std::unexpected(fail(ReleaseVerifyError::ArtifactMismatch{std::string(signed_digest), actual}));
  return {};
}

ReleaseCheck<void> check_digest(std::string_view signed_digest, std::string_view artifact) {
  return check_digest_hex(signed_digest, sha256_hex(artifact));
}

// Steps 2 to 7 of the envelope check, on decoded metadata.
template <class Metadata>
ReleaseCheck<void> check_envelope(const Metadata& m, std::string_view metadata_json, std::string_view signature_hex,
                                  const ReleaseTrust& trust) {
  // Revocation comes before the key lookup, so a revoked id is refused even while its key is still
  // in the map, and is reported as revoked when it has no key at all.
  if (trust.revoked.contains(m.key_id)) return std::unexpected(fail(ReleaseVerifyError::RevokedKey{m.key_id}));
  auto key = trust.keys.find(m.key_id);
  if (key == trust.keys.end()) return std::unexpected(fail(ReleaseVerifyError::UnknownKey{m.key_id}));
  // Up to here the key id from unverified text has served only to pick the key. The check runs
  // over metadata_json as received, because re-encoded JSON could differ in its bytes, and it
  // precedes the rules below so that they judge signed values.
  if (auto sig = verify_signature_hex(metadata_json, signature_hex, key->second); !sig) return sig;
  if (m.channel != trust.channel)
    return std::unexpected(fail(ReleaseVerifyError::ChannelMismatch{trust.channel, m.channel}));
  // The expiry moment itself still passes: at now 1000, an expiry of 1000 is accepted and 999 is
  // Expired.
  if (trust.now_ms > m.expires_at_ms)
    return std::unexpected(fail(ReleaseVerifyError::Expired{trust.now_ms, m.expires_at_ms}));
  // An equal version is refused too, so with current 3 the lowest accepted version is 4.
  if (m.version <= trust.current)
    return std::unexpected(fail(ReleaseVerifyError::Rollback{trust.current, m.version}));
  return {};
}

}  // namespace

std::string_view update_class_name(UpdateClass c) {
  // The enumerator's value is the index, so the names must stay in the order of UpdateClass, and a
  // new enumerator needs a name here.
  static constexpr std::array<std::string_view, 3> names{"BrainOnly", "BrokerCompatible", "BrokerBreaking"};
  return names[static_cast<std::size_t>(c)];
}

std::string describe_release_check_failure(const ReleaseVerifyError& error) {
  using E = ReleaseVerifyError;
  // There is no catch-all lambda, so an error alternative added to the variant must get its own
  // text here before this compiles.
  return std::visit(
      Overloaded{
          [](const E::Malformed& e) { return "malformed release: " + e.text; },
          [](const E::UnknownKey& e) { return "unknown signing key id " + debug_str(e.key_id); },
          [](const E::RevokedKey& e) { return "revoked signing key id " + debug_str(e.key_id); },
          [](const E::BadSignature&) { return std::string("signature did not verify"); },
          [](const E::ChannelMismatch& e) {
            return fmt::format("channel {} does not match pinned {}", debug_str(e.got), debug_str(e.pinned));
          },
          [](const E::Expired& e) {
            return fmt::format("release metadata expired ({} > {})", e.now_ms, e.expires_at_ms);
          },
          [](const E::Rollback& e) {
            return fmt::format("rollback rejected: candidate {} not greater than current {}", e.candidate, e.current);
          },
          [](const E::ArtifactMismatch& e) {
            return fmt::format("artifact digest mismatch: signed {}, actual {}", e.signed_digest, e.actual);
          },
          [](const E::NoArtifactForPlatform& e) { return "no artifact for platform " + debug_str(e.platform); },
      },
      error.error);
}

std::expected<VerifyingKey, std::string> parse_verifying_key_hex(std::string_view text) {
  auto bytes = hex_decode(text);
  if (!bytes) return std::unexpected(bytes.error());
  // The length has to be settled before the copy below, which writes as many bytes as were decoded
  // into an array of 32.
  if (bytes->size() != 32) return std::unexpected(fmt::format("public key is {} bytes, want 32", bytes->size()));
  std::array<std::uint8_t, 32> raw{};
  std::copy(bytes->begin(), bytes->end(), raw.begin());
  auto key = verifying_key_from_bytes(raw);
  if (!key) return std::unexpected(key.error().message());
  // libsodium returns 1 for an accepted point and 0 for a refused one. This is a further condition
  // on the key beyond its decoding above, and it turns away points whose small order would make
  // signatures meaningless.
  if (crypto_core_ed25519_is_valid_point(raw.data()) != 1)
    return std::unexpected(std::string("ed25519 public key of small order or outside the main subgroup"));
  return *key;
}

ReleaseCheck<void> verify_signature_hex(std::string_view message, std::string_view signature_hex,
                                        const VerifyingKey& key) {
  auto sig = hex_decode(signature_hex);
  if (!sig) return std::unexpected(fail(ReleaseVerifyError::Malformed{sig.error()}));
  // The verify call takes a bare pointer and reads 64 bytes from it, so a shorter signature must
  // be turned away first. 126 hex digits give 63 bytes and end here as Malformed, not as
  // BadSignature.
  if (sig->size() != crypto_sign_BYTES)
    return std::unexpected(fail(ReleaseVerifyError::Malformed{fmt::format("signature is {} bytes, want 64", sig->size())}));
  if (crypto_sign_verify_detached(sig->data(), reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                  key.bytes().data()) != 0)
    return std::unexpected(fail(ReleaseVerifyError::BadSignature{}));
  return {};
}

ReleaseCheck<ReleaseMetadata> parse_release_metadata(std::string_view text) {
  auto m = json::from_str<ReleaseMetadata>(text);
  if (!m) return std::unexpected(fail(ReleaseVerifyError::Malformed{m.error().to_string()}));
  return std::move(*m);
}

ReleaseCheck<ReleaseMetadata> verify_release_metadata(const SignedRelease& release, const ReleaseTrust& trust) {
  auto m = parse_release_metadata(release.metadata_json);
  if (!m) return m;
  if (auto ok = check_envelope(*m, release.metadata_json, release.signature_hex, trust); !ok)
    return std::unexpected(ok.error());
  return m;
}

ReleaseCheck<UpdateSetMetadata> verify_update_set_metadata(const SignedUpdateSet& set, const ReleaseTrust& trust) {
  auto m = json::from_str<UpdateSetMetadata>(set.metadata_json);
  if (!m) return std::unexpected(fail(ReleaseVerifyError::Malformed{m.error().to_string()}));
  if (auto ok = check_envelope(*m, set.metadata_json, set.signature_hex, trust); !ok)
    return std::unexpected(ok.error());
  return std::move(*m);
}

// Decoding comes first, so metadata that cannot be read is reported as Malformed even when the
// signature is wrong as well.
ReleaseCheck<ReleaseMetadata> verify_release_with_key(const SignedRelease& release, const VerifyingKey& key) {
  auto m = parse_release_metadata(release.metadata_json);
  if (!m) return m;
  if (auto ok = verify_signature_hex(release.metadata_json, release.signature_hex, key); !ok)
    return std::unexpected(ok.error());
  return m;
}

ReleaseCheck<UpdateArtifactMetadata> find_platform_artifact(const UpdateSetMetadata& set, std::string_view platform) {
  auto it = set.artifacts.find(std::string(platform));
  if (it == set.artifacts.end())
    return std::unexpected(fail(ReleaseVerifyError::NoArtifactForPlatform{std::string(platform)}));
  return it->second;
}

ReleaseCheck<void> check_artifact_sha256(const ReleaseMetadata& metadata, std::string_view artifact) {
  return check_digest(metadata.artifact_sha256, artifact);
}

// Neither this nor the digest form below looks at a signature. The set must already have passed
// verify_update_set_metadata for a match to say anything about what was signed.
ReleaseCheck<void> check_set_artifact_sha256(const UpdateSetMetadata& set, std::string_view platform,
                                             std::string_view artifact) {
  auto entry = find_platform_artifact(set, platform);
  if (!entry) return std::unexpected(entry.error());
  return check_digest(entry->artifact_sha256, artifact);
}

ReleaseCheck<void> check_set_artifact_digest(const UpdateSetMetadata& set, std::string_view platform,
                                             std::string_view actual_sha256_hex) {
  auto entry = find_platform_artifact(set, platform);
  if (!entry) return std::unexpected(entry.error());
  return check_digest_hex(entry->artifact_sha256, std::string(actual_sha256_hex));
}

// The ABI test must come first, since it outranks the IPC version: against a running {1, 1}, IPC 0
// with ABI 2 is BrokerBreaking, and IPC 0 with ABI 1 is BrokerCompatible. A newer IPC version,
// such as 5 with ABI 1, stays BrainOnly.
UpdateClass classify_update(const RunningCompat& running, std::uint32_t brain_ipc_version,
                            std::uint32_t broker_resource_abi) {
  if (broker_resource_abi != running.broker_resource_abi) return UpdateClass::BrokerBreaking;
  if (brain_ipc_version < running.brain_ipc_version) return UpdateClass::BrokerCompatible;
  return UpdateClass::BrainOnly;
}

ReleaseCheck<VerifiedRelease> verify_signed_release(const RunningCompat& running, const ReleaseTrust& trust,
                                                    const SignedRelease& release, std::string_view artifact) {
  auto m = verify_release_metadata(release, trust);
  if (!m) return std::unexpected(m.error());
  // The digest is taken from metadata that has just passed the envelope check, so the artifact is
  // compared with a signed value.
  if (auto ok = check_artifact_sha256(*m, artifact); !ok) return std::unexpected(ok.error());
  return VerifiedRelease{m->brain_ipc_version, m->broker_resource_abi,
                         classify_update(running, m->brain_ipc_version, m->broker_resource_abi)};
}

ReleaseCheck<VerifiedRelease> verify_update_set(const RunningCompat& running, const ReleaseTrust& trust,
                                                const SignedUpdateSet& set, std::string_view platform,
                                                std::string_view artifact) {
  // The artifact is hashed before the metadata is looked at, so a set that is then refused still
  // costs a full hash. The reported error is the same either way.
  return verify_update_set_digest(running, trust, set, platform, sha256_hex(artifact));
}

ReleaseCheck<VerifiedRelease> verify_update_set_digest(const RunningCompat& running, const ReleaseTrust& trust,
                                                       const SignedUpdateSet& set, std::string_view platform,
                                                       std::string_view actual_sha256_hex) {
  // The envelope is judged before the platform lookup, so a rolled-back set reports Rollback even
  // when it also lacks the platform.
  auto m = verify_update_set_metadata(set, trust);
  if (!m) return std::unexpected(m.error());
  auto entry = find_platform_artifact(*m, platform);
  if (!entry) return std::unexpected(entry.error());
  if (auto ok = check_digest_hex(entry->artifact_sha256, std::string(actual_sha256_hex)); !ok)
    return std::unexpected(ok.error());
  // The versions come from the platform's own entry, so two platforms of one set can end in
  // different classes.
  return VerifiedRelease{entry->brain_ipc_version, entry->broker_resource_abi,
                         classify_update(running, entry->brain_ipc_version, entry->broker_resource_abi)};
}

}  // namespace kyt::proto
