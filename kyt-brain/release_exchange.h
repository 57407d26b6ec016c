#pragma once
// Members of a subnet pass signed releases to each other, so that a node cut
// off from the release origin still updates. The server offers what this
// node has staged to roster members and streams the artifact when asked;
// the puller judges the offer before downloading anything, receives the
// artifact in chunks into a bounded scratch file and has it verified with
// the bytes and staged. Reading the staged files, judging, verifying and
// staging belong to the self-update: they are reached through
// StagedReleases and ReleaseVerifier.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kyt-identity/roster_store.h"
#include "kyt-ipc/broker_client.h"
#include "kyt-remote/stream_read.h"
#include "kyt-proto/release_metadata.h"
#include "kyt-wire/update_record.h"

namespace kyt::brain {

// The largest artifact a puller takes.
inline constexpr std::uint64_t kMaxReleaseArtifact = 1ull << 30;

// What the server reads of this node's staged release.
class StagedReleases {
 public:
  virtual ~StagedReleases() = default;
  struct Staged {
    std::string metadata_json;  // as in release.json, byte for byte
    std::string signature_hex;
    std::uint64_t version = 0;
    std::string channel;
    bool is_set = false;                 // an update set (one artifact per platform)
    std::vector<std::string> platforms;  // a set's platforms
    bool quarantined = false;            // it failed on this node and was rolled back: never offered
  };
  // The staged release; nullopt when nothing is staged or it does not read.
  virtual std::optional<Staged> staged() const = 0;
  // The staged artifact: a single release's (no platform) or one of a set's.
  virtual std::expected<std::string, std::string> artifact(const std::optional<std::string>& platform) const = 0;
  // The status of this node's updates (upd_id left empty).
  virtual wire::UpdStatus status() const = 0;
};

// The self-update's files: release.json, artifact.bin, artifacts/<platform>.bin,
// applied.json and last-outcome.json in `releases`, and the pinned channel
// of release-keys.json in `keys_dir`.
class FileStagedReleases final : public StagedReleases {
 public:
  FileStagedReleases(std::filesystem::path releases, std::filesystem::path keys_dir)
      : releases_(std::move(releases)), keys_dir_(std::move(keys_dir)) {}
  std::optional<Staged> staged() const override;
  std::expected<std::string, std::string> artifact(const std::optional<std::string>& platform) const override;
  wire::UpdStatus status() const override;

 private:
  std::filesystem::path releases_;
  std::filesystem::path keys_dir_;
};

// What the puller needs of the self-update: judging an offer, verifying the
// downloaded bytes and staging them.
class ReleaseVerifier {
 public:
  virtual ~ReleaseVerifier() = default;
  enum class OfferKind { Set, Single };
  struct OfferCheck {
    OfferKind kind = OfferKind::Single;
    bool has_platform = true;  // a set lists this build's platform
  };
  // Judges an offer before anything is downloaded (key, signature, channel,
  // expiry, version), as an update set first, then as a single release.
  virtual std::expected<OfferCheck, proto::ReleaseVerifyError> check_offer(const wire::UpdOffer& offer) const = 0;
  // What staging reports.
  struct StagedRelease {
    std::uint32_t brain_ipc_version = 0;
    std::uint32_t broker_resource_abi = 0;
    std::string update_class;
    bool operator==(const StagedRelease&) const = default;
  };
  using StageError = std::variant<proto::ReleaseVerifyError, std::string>;
  // Verifies the offer with the downloaded bytes and stages it; nothing is
  // staged unless the bytes pass.
  virtual std::expected<StagedRelease, StageError> verify_and_stage(const wire::UpdOffer& offer, OfferKind kind,
                                                                    const std::string& bytes) = 0;
};

struct ReleaseServed {
  std::uint64_t bytes = 0;
  bool operator==(const ReleaseServed&) const = default;
};
struct ReleaseUpToDate {
  bool operator==(const ReleaseUpToDate&) const = default;
};
struct ReleaseRefused {
  bool operator==(const ReleaseRefused&) const = default;
};
struct ReleaseFailed {
  std::string text;
  bool operator==(const ReleaseFailed&) const = default;
};
struct ReleaseDetached {
  bool operator==(const ReleaseDetached&) const = default;
};
struct ReleaseStatusServed {
  bool operator==(const ReleaseStatusServed&) const = default;
};
using ReleaseServeOutcome = std::variant<ReleaseServed, ReleaseUpToDate, ReleaseRefused, ReleaseFailed,
                                         ReleaseDetached, ReleaseStatusServed>;

// `Served { bytes: 5 }`, `UpToDate`, `Refused`, `Failed("text")`,
// `Detached`, `StatusServed`.
std::string release_outcome_debug(const ReleaseServeOutcome& outcome);

// Serves one update query or status query on the handed stream opened by
// `peer`. Only a roster member (no tombstone) is offered anything or told
// the status.
std::expected<ReleaseServeOutcome, std::string> serve_release_stream(remote::HandedStream& stream, std::string_view peer,
                                                                     const StagedReleases& shelf,
                                                                     const store::RosterStore& roster);

using ReleasePullOutcome = std::variant<ReleaseVerifier::StagedRelease, ReleaseUpToDate, proto::ReleaseVerifyError>;

// What the puller runs and wants.
struct ReleaseQuery {
  std::uint64_t current_version = 0;
  std::string channel;
};

// Asks the peer on connection `conn_id` for a newer release and stages it
// ("upd-<op_id>"); the artifact is received into
// `scratch`/pull-<op_id>.artifact, removed whatever the outcome.
std::expected<ReleasePullOutcome, std::string> pull_release_from_peer(daemon::BrokerClient& client,
                                                                      std::uint64_t conn_id, std::uint64_t op_id,
                                                                      proto::Minter minter, const ReleaseQuery& query,
                                                                      ReleaseVerifier& verifier,
                                                                      const std::filesystem::path& scratch);

}  // namespace kyt::brain
