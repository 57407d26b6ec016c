#pragma once
// The git side of context synchronisation between nodes: the serving node
// packs the requested context branches into a bundle file, leaving out what
// the requester already has; the requesting node fetches the bundle's
// branches into refs/kyt-sync/<name> of its seed repository (local branches
// change only in the sync merge).
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kyt-context/context_error.h"
#include "kyt-context/context_store.h"

namespace kyt::context {

// One requested branch and the requester's tip of it (none when it has no
// such branch).
struct SyncWant {
  std::string name;
  std::optional<std::string> have;

  bool operator==(const SyncWant&) const = default;
};

// Branch name to the commit now at refs/kyt-sync/<name>, by name.
using FetchedTips = std::map<std::string, std::string>;

// One branch of a sync that failed on its own, and why; the other branches
// go on.
struct BranchFailure {
  std::string branch;
  std::string text;
  // A git step ran past its time limit (the branch's tree too large for it).
  bool timed_out = false;

  bool operator==(const BranchFailure&) const = default;
};

// True for "a-" or "p-" followed by a name passing the endpoint-id rule.
bool is_context_branch(std::string_view name);

// A wanted branch git could not pack here (a damaged or missing object in
// its history), its tip, and git's own failure text.
struct UnpackedBranch {
  std::string name;
  std::string tip;
  std::string failure;

  bool operator==(const UnpackedBranch&) const = default;
};

// Writes the bundle of the wanted branches to `bundle` and returns their
// names in request order; an empty list (and no file) when none is needed.
// Skipped: names that are not context branches, branches missing here, and
// branches the requester already has (our tip is its have or behind a
// commit it names). Every commit the requester names (the wants' haves and
// `have_commits`, see held_sync_haves) that is known here is left out of
// the bundle with everything before it; unknown and malformed ones are
// ignored, so a requester naming none here gets the whole history. A
// branch git cannot pack is left out and the others still travel; each
// such branch is added to `unpacked` when given. It is found by halving the
// branches that failed together, and remembered (in this process) at its
// tip: later bundles try it alone and leave it out of the whole, so one
// broken branch costs one bundle of its own, whatever the number of
// branches, and travels again once it packs. When none can be packed,
// git's failure is the answer.
ContextResult<std::vector<std::string>> create_sync_bundle(const ContextStore& store, const fs::path& bundle,
                                                           std::span<const SyncWant> wants,
                                                           std::span<const std::string> have_commits = {},
                                                           std::vector<UnpackedBranch>* unpacked = nullptr);

// Fetches every context branch head of the bundle into refs/kyt-sync/<name>
// (forced) and returns the fetched tips; other heads and tags are ignored.
// A fetch that fails removes the temporary pack files it left in the seed
// repository. Fetches into one store are made one at a time (the brain's
// pump), so the files new since a fetch began are that fetch's.
ContextResult<FetchedTips> fetch_sync_bundle(const ContextStore& store, const fs::path& bundle);
// The same for the heads named in `wanted` only: a peer's bundle brings in
// nothing the puller did not ask for. Each head is fetched on its own; with
// `failed` given, a head git cannot fetch is added to it and the others
// still come in (else its failure is the answer).
ContextResult<FetchedTips> fetch_sync_bundle(const ContextStore& store, const fs::path& bundle,
                                             std::span<const std::string> wanted,
                                             std::vector<BranchFailure>* failed = nullptr);

// Removes every temporary pack file of the seed repository: those of a
// fetch cut off with its process. Only while no fetch runs (brain start).
void sweep_fetch_leftovers(const ContextStore& store);

}  // namespace kyt::context
