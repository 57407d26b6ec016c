/*
 * Works out which commits a puller offers to a peer, which fetched tips still wait for a merge,
 * and which commits offered by a peer exist in this store. The two puller functions read the refs
 * under refs/kyt-sync/ once, then go through the requested names, skipping those that are not
 * context branches or have no local tip. A failed git call ends the work and its error is returned
 * in place of a partial list.
 */
#include "kyt-context/sync_haves.h"

#include <algorithm>
#include <set>

#include "kyt-context/git_plumbing.h"
#include "kyt-context/sync_bundle.h"

namespace kyt::context {

namespace {

// 1 to 7, then the powers of two, then the last index below `count`.
std::vector<std::size_t> sample_positions(std::size_t count) {
  std::vector<std::size_t> at;
  // Index 0, the tip, is left out. For 41 commits this gives 1 to 8, 16 and 32, and the next line
  // adds 40.
  for (std::size_t i = 1; i < count; i = i < 8 ? i + 1 : i * 2) at.push_back(i);
  // With a count of 0 or 1 the list is empty, so the count is tested before back() is read.
  if (count > 1 && at.back() != count - 1) at.push_back(count - 1);
  return at;
}

// Branch name to the tip last fetched into refs/kyt-sync/<name>.
ContextResult<std::vector<std::pair<std::string, std::string>>> fetched_tips(const ContextStore& store) {
  auto out = git_strict(seed_args(store, {"for-each-ref", "--format=%(objectname) %(refname)", "refs/kyt-sync/"}));
  if (!out) return std::unexpected(out.error());
  std::vector<std::pair<std::string, std::string>> tips;
  for (const std::string& line : trimmed_lines(*out)) {
    // The format prints the id first and ref names hold no blanks, so the first blank parts the
    // two.
    const std::size_t blank = line.find(' ');
    if (blank == std::string::npos) continue;
    std::string_view ref = std::string_view(line).substr(blank + 1);
    if (!ref.starts_with("refs/kyt-sync/")) continue;
    // 14 is the length of "refs/kyt-sync/", which the check above has found at the front.
    ref.remove_prefix(14);
    tips.emplace_back(std::string(ref), line.substr(0, blank));
  }
  return tips;
}

}  // namespace

// The fixed lengths and digits also shut out options such as --all, ranges, branch names and ids
// with a newline or blank attached.
bool is_object_id(std::string_view text) {
  if (text.size() != 40 && text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

ContextResult<std::vector<std::string>> sync_have_commits(const ContextStore& store,
                                                          std::span<const std::string> names) {
  std::vector<std::string> haves;
  std::set<std::string> seen;
  const auto offer = [&](const std::string& id) {
    // The insert comes last, so an id refused for its form or by the limit is not marked as seen.
    if (haves.size() < kMaxSyncHaves && is_object_id(id) && seen.insert(id).second) haves.push_back(id);
  };
  auto fetched = fetched_tips(store);
  if (!fetched) return std::unexpected(fetched.error());
  for (const std::string& name : names) {
    if (!is_context_branch(name)) continue;
    auto tip = git_branch_tip(store, name);
    if (!tip) return std::unexpected(tip.error());
    if (!*tip) continue;
    // The tip travels as the branch's have; it is marked seen so that it
    // is not named twice.
    seen.insert(**tip);
    // The count includes the tip, so the furthest sample is 4095 commits back. A full list yields
    // 17 samples: 1 to 8, the doublings 16 to 2048, and 4095.
    auto listed = git_strict(seed_args(store, {"rev-list", "--max-count=" + std::to_string(kSyncHaveDepth), **tip}));
    if (!listed) return std::unexpected(listed.error());
    const std::vector<std::string> history = trimmed_lines(*listed);
    for (std::size_t at : sample_positions(history.size())) offer(history[at]);
    // Going through offer drops a fetched tip that equals the local tip or was already sampled.
    for (const auto& [branch, commit] : *fetched)
      if (branch == name) offer(commit);
  }
  return haves;
}

ContextResult<std::vector<std::pair<std::string, std::string>>> unmerged_fetched_tips(
    const ContextStore& store, std::span<const std::string> names) {
  auto fetched = fetched_tips(store);
  if (!fetched) return std::unexpected(fetched.error());
  std::vector<std::pair<std::string, std::string>> unmerged;
  for (const std::string& name : names) {
    if (!is_context_branch(name)) continue;
    auto held = std::ranges::find(*fetched, name, &std::pair<std::string, std::string>::first);
    if (held == fetched->end()) continue;
    auto tip = git_branch_tip(store, name);
    if (!tip) return std::unexpected(tip.error());
    // Equal tips need no merge, and testing that here saves the ancestor query.
    if (!*tip || **tip == held->second) continue;
    // An ancestor of the local tip is already merged, even when the branch has since moved on.
    auto contained = git_is_ancestor(store, held->second, **tip);
    if (!contained) return std::unexpected(contained.error());
    if (!*contained) unmerged.emplace_back(name, held->second);
  }
  return unmerged;
}

ContextResult<std::vector<std::string>> held_sync_haves(const ContextStore& store,
                                                        std::span<const std::string> offered) {
  std::vector<std::string> ids;
  std::set<std::string_view> seen;
  for (const std::string& id : offered) {
    // Counts accepted ids, so malformed and repeated entries take no place, but well-formed ids
    // unknown here do.
    if (ids.size() == kMaxSyncHaves) break;
    // seen holds views into the strings of offered, which stay in place during the call.
    if (is_object_id(id) && seen.insert(id).second) ids.push_back(id);
  }
  return git_known_commits(store, ids);
}

}  // namespace kyt::context
