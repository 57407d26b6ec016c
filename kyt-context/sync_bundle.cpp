#include "kyt-context/sync_bundle.h"

#include <algorithm>
#include <array>
#include <set>

#include "kyt-codec/utf8.h"
#include "kyt-context/git_plumbing.h"

namespace kyt::context {

namespace {

// 40 (SHA-1) or 64 (SHA-256) lower-case hexadecimal digits.
bool is_object_id(std::string_view text) {
  if (text.size() != 40 && text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// "bundle create" of the named branches less everything reachable from the
// exclusions (git applies each to the whole bundle; the requester holds them all).
ContextResult<void> make_bundle(const ContextStore& store, const fs::path& bundle,
                                const std::vector<std::string>& exclusions, const std::vector<std::string>& names) {
  std::vector<std::string> args = seed_args(store, {"bundle", "create", "-q", bundle.string()});
  args.insert(args.end(), exclusions.begin(), exclusions.end());
  args.insert(args.end(), names.begin(), names.end());
  if (auto made = git_strict(args); !made) return std::unexpected(made.error());
  return {};
}

}  // namespace

bool is_context_branch(std::string_view name) { return context_branch_worktree("/", name).has_value(); }

ContextResult<std::vector<std::string>> create_sync_bundle(const ContextStore& store, const fs::path& bundle,
                                                           std::span<const SyncWant> wants) {
  std::vector<std::string> exclusions;
  std::vector<std::string> included;
  for (const SyncWant& want : wants) {
    if (!is_context_branch(want.name)) continue;
    auto tip = git_branch_tip(store, want.name);
    if (!tip) return std::unexpected(tip.error());
    if (!*tip) continue;
    if (want.have) {
      if (*want.have == **tip) continue;
      if (is_object_id(*want.have)) {
        auto known = git_commit_exists(store, *want.have);
        if (!known) return std::unexpected(known.error());
        if (*known) {
          // The requester is ahead of us: nothing to send (git would refuse
          // a bundle that holds nothing).
          auto behind = git_is_ancestor(store, **tip, *want.have);
          if (!behind) return std::unexpected(behind.error());
          if (*behind) continue;
          exclusions.push_back("^" + *want.have);
        }
      }
    }
    included.push_back(want.name);
  }
  if (included.empty()) return included;
  auto made = make_bundle(store, bundle, exclusions, included);
  if (made || included.size() == 1) {
    if (!made) return std::unexpected(made.error());
    return included;
  }
  // One branch git cannot pack (a damaged object) must not hold back the
  // others: each is tried alone, and those that fail are left out. The
  // requester learns of them by their absence from the included names.
  std::vector<std::string> sound;
  const fs::path trial = fs::path(bundle).concat(".one");
  for (const std::string& name : included) {
    if (make_bundle(store, trial, exclusions, {name})) sound.push_back(name);
    std::error_code ec;
    fs::remove(trial, ec);
    fs::remove(fs::path(trial).concat(".lock"), ec);
  }
  if (sound.empty()) return std::unexpected(made.error());
  if (auto again = make_bundle(store, bundle, exclusions, sound); !again) return std::unexpected(again.error());
  return sound;
}

namespace {

// What git writes into the pack folder while it takes in a pack, renamed
// into place at the end; a fetch that fails or is killed leaves them.
bool fetch_temp_name(std::string_view name) {
  constexpr std::array<std::string_view, 3> kPrefixes{"tmp_pack_", "tmp_idx_", "tmp_rev_"};
  return std::any_of(kPrefixes.begin(), kPrefixes.end(), [&](std::string_view p) { return name.starts_with(p); });
}

std::set<std::string> fetch_temp_files(const ContextStore& store) {
  std::set<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(store.seed / "objects" / "pack", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (fetch_temp_name(name)) names.insert(std::move(name));
  }
  return names;
}

// Removes the fetch temp files that are not in `keep`.
void remove_fetch_temp_files(const ContextStore& store, const std::set<std::string>& keep) {
  for (const std::string& name : fetch_temp_files(store)) {
    if (keep.contains(name)) continue;
    std::error_code ec;
    fs::remove(store.seed / "objects" / "pack" / name, ec);
  }
}

ContextResult<FetchedTips> fetch_heads(const ContextStore& store, const fs::path& bundle,
                                       const std::optional<std::span<const std::string>>& wanted) {
  auto heads = git_strict(seed_args(store, {"bundle", "list-heads", bundle.string()}));
  if (!heads) return std::unexpected(heads.error());
  const std::string text = proto::utf8_lossy(heads->stdout_bytes);
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line = std::string_view(text).substr(start, end - start);
    start = end + 1;
    const std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos) continue;
    std::string_view ref = proto::trim_white_space(line.substr(blank + 1));
    if (!ref.starts_with("refs/heads/")) continue;
    ref.remove_prefix(11);
    if (!is_context_branch(ref)) continue;
    if (wanted && std::find(wanted->begin(), wanted->end(), ref) == wanted->end()) continue;
    names.emplace_back(ref);
  }
  FetchedTips tips;
  for (const std::string& name : names) {
    const std::string refspec = "refs/heads/" + name + ":refs/kyt-sync/" + name;
    // A failed fetch (a full disk, its time limit) leaves the pack it was
    // writing; only the one fetch in flight here can have made new ones.
    const std::set<std::string> before = fetch_temp_files(store);
    if (auto f = git_strict(seed_args(store, {"fetch", "-q", "--no-tags", "--force", bundle.string(), refspec})); !f) {
      remove_fetch_temp_files(store, before);
      return std::unexpected(f.error());
    }
    auto tip = git_strict(seed_args(store, {"rev-parse", "refs/kyt-sync/" + name}));
    if (!tip) return std::unexpected(tip.error());
    tips.insert_or_assign(name, store::git_stdout_text(*tip));
  }
  return tips;
}

}  // namespace

void sweep_fetch_leftovers(const ContextStore& store) { remove_fetch_temp_files(store, {}); }

ContextResult<FetchedTips> fetch_sync_bundle(const ContextStore& store, const fs::path& bundle) {
  return fetch_heads(store, bundle, std::nullopt);
}

ContextResult<FetchedTips> fetch_sync_bundle(const ContextStore& store, const fs::path& bundle,
                                             std::span<const std::string> wanted) {
  return fetch_heads(store, bundle, wanted);
}

}  // namespace kyt::context
