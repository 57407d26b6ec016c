#pragma once
// Context synchronisation between nodes, a pull over one net stream: the
// puller names the context branches it wants and the tips it has; the
// server refuses what the puller may not see, bundles the rest and streams
// the bundle back in chunks; the puller fetches the branches it asked for
// and merges each into its own.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kyt-brain/sync_serve_failures.h"
#include "kyt-brain/sync_visibility.h"
#include "kyt-context/context_store.h"
#include "kyt-context/sync_bundle.h"
#include "kyt-context/sync_merge.h"
#include "kyt-ipc/broker_client.h"
#include "kyt-remote/stream_read.h"

namespace kyt::brain {

// The largest bundle a puller takes.
inline constexpr std::uint64_t kMaxSyncBundle = 4ull << 30;
// How often a serve writes an empty line while it builds the bundle, well
// within the 10 s a puller waits for the next byte.
inline constexpr std::chrono::milliseconds kSyncBuildKeepalive{2000};

struct SyncSent {
  std::uint64_t bytes = 0;
  std::vector<std::string> refs;
  std::vector<std::string> denied;
  bool operator==(const SyncSent&) const = default;
};
struct SyncUpToDate {
  std::vector<std::string> denied;
  bool operator==(const SyncUpToDate&) const = default;
};
struct SyncFailed {
  std::string text;
  bool operator==(const SyncFailed&) const = default;
};
struct SyncDetached {
  bool operator==(const SyncDetached&) const = default;
};
using SyncServeOutcome = std::variant<SyncSent, SyncUpToDate, SyncFailed, SyncDetached>;

// `Sent { bytes: 5, refs: ["a-x"], denied: [] }`, `UpToDate { denied: [] }`,
// `Failed("text")` or `Detached`.
std::string sync_outcome_debug(const SyncServeOutcome& outcome);

// "pull-<op_id>".
std::string sync_id_of(std::uint64_t op_id);

// The bundle file of a serve in `scratch`, claimed by creating it:
// serve-<stem>.bundle (stem: bundle_name_form of the sync id), or, while
// another serve holds that name, serve-<stem>-<stream id>.bundle.
std::expected<std::filesystem::path, std::string> claim_serve_bundle(const std::filesystem::path& scratch,
                                                                     std::string_view sync_id,
                                                                     std::uint64_t stream_id);
// recv-<stem>.bundle in `scratch`.
std::filesystem::path recv_bundle_path(const std::filesystem::path& scratch, std::string_view sync_id);

// Removes what syncs cut off with an earlier brain left: serve bundles,
// their lock files and the repositories they are made in in `serve_scratch`, receive bundles in `pull_scratch`,
// and the store's temporary pack files. Only before any sync runs.
void sweep_sync_leftovers(const std::filesystem::path& serve_scratch, const std::filesystem::path& pull_scratch,
                          const context::ContextStore& store);

// Serves one sync request on the handed stream opened by node `origin`.
// While the bundle is being built an empty line goes out every `keepalive`.
// The bundle file (claim_serve_bundle) and git's lock file beside it are
// removed afterwards, whatever happens. A branch git cannot pack is told to
// `unpacked_log` (when given) and left out; when none can be packed, the
// puller's refusal is one short line (see sync_serve_failures.h).
std::expected<SyncServeOutcome, std::string> serve_sync_request(
    remote::HandedStream& stream, std::string_view origin, const context::ContextStore& store,
    const SyncVisibility& visibility, const std::filesystem::path& scratch,
    std::chrono::milliseconds keepalive = kSyncBuildKeepalive, UnpackedBranchLog* unpacked_log = nullptr);

struct SyncPullResult {
  std::vector<context::SyncMergeReport> outcomes;  // done's refs order
  std::vector<std::string> denied;                 // every ref the server refused
  std::vector<context::BranchFailure> failed;      // branches that failed on their own
};

// Pulls `refs` from the peer on connection `conn_id` into `store`, receiving
// the bundle into recv-<stem>.bundle in `scratch`, removed once fetched
// (before the merges) or when the pull fails. Each branch is fetched and
// merged on its own: one whose tip, fetch or merge fails goes to `failed`
// and the others go on.
std::expected<SyncPullResult, std::string> pull_sync(daemon::BrokerClient& client, std::uint64_t conn_id,
                                                     const std::vector<std::string>& refs, std::uint64_t op_id,
                                                     proto::Minter minter, const context::ContextStore& store,
                                                     const std::filesystem::path& scratch);

// Per outcome in order: for a work tree folder checked out again where one
// was gone, one "SYNC_TREE_REMADE:{peer}:{ref}:…" line; for a folder put
// back from elsewhere and brought to the tip, one
// "SYNC_TREE_PUT_BACK:{peer}:{ref}:…" line; for a branch made again over a
// left-over work tree (its ref was missing), one
// "SYNC_REF_MISSING:{peer}:{ref}:…" line; then one
// "SYNC_CONFLICT:{peer}:{ref}:{path}" line per conflict path.
void report_sync_conflicts(std::string_view peer, const std::vector<context::SyncMergeReport>& outcomes,
                           const std::function<void(std::string_view line)>& emit);

}  // namespace kyt::brain
