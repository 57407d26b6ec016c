#pragma once
// The install verdict of an adapter's [update] section, as `adapter add`
// judges it before any release payload exists.
#include <string>
#include <string_view>

#include "kyt-proto/release_metadata.h"
#include "kyt-runtime/manifest.h"

namespace kyt::runtime {

enum class SkipReason {
  NoAvenue,
  UnverifiableDelegated,
  DelegatedMissingCommand,
  FilePullMissingKey,
  NoPayload,
  GhReleaseManaged,
};

// The reason's name ("NoAvenue", ...).
std::string_view skip_reason_name(SkipReason reason);

struct ReleaseVerdict {
  enum class Kind { verified, delegate, rejected, skipped };
  Kind kind = Kind::skipped;
  proto::ReleaseMetadata metadata;           // verified: the signed metadata
  std::string command;                       // delegate: the [update] command
  proto::ReleaseVerifyError error;           // rejected: why the release failed
  SkipReason reason = SkipReason::NoAvenue;  // skipped

  // The structural debug text: Verified(ReleaseMetadata { ... }),
  // Delegate("cmd"), Rejected(Expired { now_ms: 5, expires_at_ms: 4 }),
  // Skipped(NoPayload).
  std::string debug() const;
};

// The verdict of `section` without a payload, so never Verified: delegated
// gives Skipped (UnverifiableDelegated unless it self-verifies,
// DelegatedMissingCommand without a command) or Delegate(command); file_pull
// gives Skipped FilePullMissingKey, Rejected for a signing_key that is no
// Ed25519 public key, else Skipped NoPayload; gh_release gives Skipped
// GhReleaseManaged.
ReleaseVerdict verify_adapter_release(const Update& section);

}  // namespace kyt::runtime
