/*
 * Renders release metadata and release check failures as one line of text for reading. Texts pass
 * through debug_str, while numbers go to fmt as they are. Doubled braces in the format strings
 * print as single ones.
 */
#include "kyt-proto/release_metadata.h"

#include <fmt/format.h>

#include "kyt-codec/debug_escape.h"
#include "kyt-platform/overloaded.h"

namespace kyt::proto {

namespace {

using platform::Overloaded;

}  // namespace

// Arguments fill the placeholders by position, so a new field must be added at the same place in
// both. Swapping the two 64-bit numbers would still compile.
std::string ReleaseMetadata::debug() const {
  return fmt::format(
      "ReleaseMetadata {{ version: {}, channel: {}, expires_at_ms: {}, key_id: {}, artifact_sha256: {}, "
      "brain_ipc_version: {}, broker_resource_abi: {}, product_version: {} }}",
      version, debug_str(channel), expires_at_ms, debug_str(key_id), debug_str(artifact_sha256), brain_ipc_version,
      broker_resource_abi, debug_str(product_version));
}

// std::visit needs a lambda for each alternative, so a new one without a lambda here fails to
// compile. All lambdas must return the same type, hence the explicit std::string for BadSignature.
std::string ReleaseVerifyError::debug() const {
  return std::visit(
      Overloaded{
          [](const Malformed& e) { return "Malformed(" + debug_str(e.text) + ")"; },
          [](const UnknownKey& e) { return "UnknownKey(" + debug_str(e.key_id) + ")"; },
          [](const RevokedKey& e) { return "RevokedKey(" + debug_str(e.key_id) + ")"; },
          [](const BadSignature&) { return std::string("BadSignature"); },
          [](const ChannelMismatch& e) {
            return fmt::format("ChannelMismatch {{ pinned: {}, got: {} }}", debug_str(e.pinned), debug_str(e.got));
          },
          [](const Expired& e) {
            return fmt::format("Expired {{ now_ms: {}, expires_at_ms: {} }}", e.now_ms, e.expires_at_ms);
          },
          [](const Rollback& e) {
            return fmt::format("Rollback {{ current: {}, candidate: {} }}", e.current, e.candidate);
          },
          [](const ArtifactMismatch& e) {
            return fmt::format("ArtifactMismatch {{ signed: {}, actual: {} }}", debug_str(e.signed_digest),
                               debug_str(e.actual));
          },
          [](const NoArtifactForPlatform& e) {
            return fmt::format("NoArtifactForPlatform {{ platform: {} }}", debug_str(e.platform));
          },
      },
      error);
}

}  // namespace kyt::proto
