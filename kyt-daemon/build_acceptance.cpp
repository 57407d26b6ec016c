/*
 * Decides whether a build may run for this home, trying the cheapest evidence first. It accepts
 * the running file itself, then identical bytes, then a digest from the home's own records, and
 * last a signed update set. One digest of the candidate serves all the later checks, and whatever
 * matches none of them is refused.
 */
#include "kyt-daemon/build_acceptance.h"

#include <variant>

#include "kyt-daemon/install_homes.h"
#include "kyt-daemon/release_applied_state.h"
#include "kyt-daemon/release_staging.h"
#include "kyt-identity/release_trust.h"
#include "kyt-ipc/unix_clock.h"
#include "kyt-platform/same_file.h"
#include "kyt-proto/release_check.h"
#include "kyt-proto/sha256.h"

namespace kyt::daemon {

namespace fs = std::filesystem;

namespace {

// The digests this home's own records give for builds it installed.
bool named_by_own_records(const fs::path& releases, const std::string& digest) {
  const auto record = read_applied_state(releases);
  if (const auto* done = record ? std::get_if<AppliedDone>(&*record) : nullptr) {
    if (done->artifact_sha256 == digest) return true;
    if (staged_artifact_sha256(releases, done->version) == digest) return true;
  }
  // A pending update counts too, through its staged digest. A rolled-back record matches neither
  // branch, so it vouches for nothing.
  if (const auto* pending = record ? std::get_if<AppliedPending>(&*record) : nullptr)
    if (staged_artifact_sha256(releases, pending->version) == digest) return true;
  return false;
}

// Whether the staged update set in `home` signs `digest` for this platform
// under `trust`.
bool signed_in(const fs::path& home, const proto::ReleaseTrust& trust, const std::string& digest) {
  const auto staged = load_staged_release(home);
  const auto* set = staged ? std::get_if<proto::SignedUpdateSet>(&*staged) : nullptr;
  // Nothing staged, or a staged release of another kind, counts as unsigned.
  if (set == nullptr) return false;
  return proto::verify_update_set_digest(proto::kRunningCompat, trust, *set, proto::kPlatformTriple, digest)
      .has_value();
}

}  // namespace

bool home_accepts_build(const fs::path& releases, const fs::path& keys_file, const fs::path& exe,
                        const fs::path& running) {
  // The broker's own file (the common case) needs no digest.
  if (platform::same_file(exe, running)) return true;
  const auto digest = proto::file_sha256_hex(exe);
  // An unhashable candidate is refused here, so below an empty result for the running file or a
  // staged artifact cannot equal the digest.
  if (!digest) return false;
  if (proto::file_sha256_hex(running) == digest) return true;
  if (named_by_own_records(releases, *digest)) return true;
  const proto::ReleaseTrust trust = store::load_release_keys(keys_file, 0, unix_now_ms());
  if (trust.keys.empty()) return false;
  if (signed_in(releases, trust, *digest)) return true;
  // Other homes supply only the signed set; the keys judging it still come from this home's
  // keys_file.
  for (const auto& home : noted_install_homes(exe)) {
    if (signed_in(home, trust, *digest)) return true;
  }
  return false;
}

}  // namespace kyt::daemon
