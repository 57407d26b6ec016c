#pragma once
// What a puller tells a serving node it already holds, beyond its branch
// tips, so that the bundle leaves out the history both share: for each
// requested branch a bounded sample of its commits (the newest ones one by
// one, then at doubling distances back) and the last tip fetched for it.
// The serving node keeps those it holds itself.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kyt-context/context_error.h"
#include "kyt-context/context_store.h"

namespace kyt::context {

// The most commits a request names besides its tips; a serving node reads no more.
inline constexpr std::size_t kMaxSyncHaves = 1024;
// How far back along a branch's history the sample reaches, in commits.
inline constexpr std::size_t kSyncHaveDepth = 4096;

// True for 40 (SHA-1) or 64 (SHA-256) lower-case hexadecimal digits.
bool is_object_id(std::string_view text);

// The puller's commits to offer for the named context branches (other
// names, and branches missing here, offer none): per branch, the commits
// 1 to 7 back from its tip, then 8, 16, 32, … back, the oldest within
// kSyncHaveDepth, and the tip last fetched from a peer
// (refs/kyt-sync/<name>). No tip itself, no repeats, at most kMaxSyncHaves.
ContextResult<std::vector<std::string>> sync_have_commits(const ContextStore& store,
                                                          std::span<const std::string> names);

// The tips last fetched for the named context branches (refs/kyt-sync/
// <name>) that their local branch, present here, does not hold, by name in
// the order named: a merge of them failed or was cut off. Offered as haves,
// they keep a peer from sending them again, so the puller merges them
// itself. A branch missing here is left to its peer, which sends it whole.
ContextResult<std::vector<std::pair<std::string, std::string>>> unmerged_fetched_tips(
    const ContextStore& store, std::span<const std::string> names);

// The commits of `offered` (a peer's text) that this store holds, in the
// order offered, each once: entries that are not object ids are dropped
// before git sees them, and only the first kMaxSyncHaves object ids count.
ContextResult<std::vector<std::string>> held_sync_haves(const ContextStore& store,
                                                        std::span<const std::string> offered);

}  // namespace kyt::context
