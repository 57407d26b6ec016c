#include "kyt-context/sync_bundle.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include <fmt/format.h>

#include "kyt-codec/utf8.h"
#include "kyt-context/damaged_refs.h"
#include "kyt-context/git_plumbing.h"
#include "kyt-context/sync_haves.h"
#include "kyt-store/atomic_file.h"

namespace kyt::context {

namespace {

// Removes a folder when it goes out of scope.
struct RemoveFolder {
  fs::path path;
  ~RemoveFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// "bundle create" of the named branches at the tips checked (`tips`) less
// everything reachable from the exclusions (git applies each to the whole
// bundle; the requester holds them all). The bundle is made in a repository
// of its own beside it (<bundle>.repo), which borrows the seed's objects and
// whose branches are those tips: a branch that moves on meanwhile in the
// seed changes nothing of what was checked.
ContextResult<void> make_bundle(const ContextStore& store, const fs::path& bundle,
                                const std::vector<std::string>& exclusions, const std::vector<std::string>& names,
                                const std::map<std::string, std::string>& tips) {
  const RemoveFolder repo{fs::path(bundle).concat(".repo")};
  std::error_code ec;
  fs::remove_all(repo.path, ec);
  if (auto made = git_strict({"init", "-q", "--bare", "--template=", repo.path.string()}); !made)
    return std::unexpected(made.error());
  const fs::path objects = fs::absolute(store.seed / "objects", ec);
  if (auto w = store::replace_file(repo.path / "objects" / "info" / "alternates", objects.string() + "\n"); !w)
    return std::unexpected(ContextError::from_store(w.error()));
  std::string updates;
  for (const std::string& name : names) updates += "update refs/heads/" + name + " " + tips.at(name) + "\n";
  const std::vector<std::string> update{"-C", repo.path.string(), "update-ref", "--stdin"};
  if (auto set = git_strict(update, std::nullopt, std::string_view(updates)); !set)
    return std::unexpected(set.error());
  // The exclusions and branch names go on standard input: their number
  // grows with the branches, past what one command line may hold.
  std::string revisions;
  for (const std::string& e : exclusions) revisions += e + "\n";
  for (const std::string& name : names) revisions += name + "\n";
  const std::vector<std::string> create{"-C", repo.path.string(), "bundle", "create", "-q", bundle.string(),
                                        "--stdin"};
  if (auto made = git_strict(create, std::nullopt, std::string_view(revisions)); !made)
    return std::unexpected(made.error());
  return {};
}

// True when `tip` has a commit not reachable from the exclusions ("^<id>").
ContextResult<bool> brings_commits(const ContextStore& store, const std::string& tip,
                                   const std::vector<std::string>& exclusions) {
  if (exclusions.empty()) return true;
  std::string input = tip + "\n";
  for (const std::string& e : exclusions) input += e + "\n";
  auto out = git_strict(seed_args(store, {"rev-list", "--max-count=1", "--stdin"}), std::nullopt,
                        std::string_view(input));
  if (!out) return std::unexpected(out.error());
  return !out->stdout_bytes.empty();
}

}  // namespace

bool is_context_branch(std::string_view name) { return context_branch_worktree("/", name).has_value(); }

ContextResult<std::vector<std::string>> create_sync_bundle(const ContextStore& store, const fs::path& bundle,
                                                           std::span<const SyncWant> wants,
                                                           std::span<const std::string> have_commits,
                                                           std::vector<UnpackedBranch>* unpacked) {
  // Every commit the requester names and this store holds is left out of
  // the bundle with all before it: its tips first, then the rest it offers.
  std::vector<std::string> offered;
  for (const SyncWant& want : wants)
    if (want.have && is_context_branch(want.name)) offered.push_back(*want.have);
  offered.insert(offered.end(), have_commits.begin(), have_commits.end());
  auto held = held_sync_haves(store, offered);
  if (!held) return std::unexpected(held.error());
  std::vector<std::string> exclusions;
  for (const std::string& id : *held) exclusions.push_back("^" + id);

  std::vector<std::string> included;
  std::map<std::string, std::string> tips;
  const auto note = [&](const std::string& name, const ContextError& error) {
    if (unpacked) unpacked->push_back({name, tips[name], error.message()});
  };
  // A branch whose tip cannot be read or walked (a damaged ref, a missing
  // object) is left out on its own: the others still travel.
  std::optional<ContextError> first_failure;
  std::optional<std::vector<DamagedRef>> damaged;
  for (const SyncWant& want : wants) {
    if (!is_context_branch(want.name)) continue;
    auto tip = git_branch_tip(store, want.name);
    if (tip && !*tip) {
      // Missing, or a ref file git cannot read: only the latter is said.
      if (!damaged) damaged = find_damaged_refs(store).value_or(std::vector<DamagedRef>{});
      auto bad = std::ranges::find(*damaged, "refs/heads/" + want.name, &DamagedRef::ref);
      if (bad == damaged->end()) continue;
      tip = std::unexpected(ContextError::make(
          ContextErrc::Other, fmt::format("fatal: the branch ref is damaged ({}); this machine's next pull removes "
                                          "it and makes the branch again from a peer",
                                          bad->reason)));
    }
    if (tip && want.have && *want.have == **tip) continue;
    // The requester already holds this tip (it is ours or behind one of
    // its commits): nothing to send, and git would refuse a bundle that
    // holds nothing.
    auto lacking = tip ? brings_commits(store, **tip, exclusions) : std::unexpected(tip.error());
    if (!lacking) {
      if (tip) tips.insert_or_assign(want.name, **tip);
      note(want.name, lacking.error());
      if (!first_failure) first_failure = lacking.error();
      continue;
    }
    if (!*lacking) continue;
    included.push_back(want.name);
    tips.insert_or_assign(want.name, **tip);
  }
  if (included.empty()) {
    if (first_failure) return std::unexpected(*first_failure);
    return included;
  }
  auto made = make_bundle(store, bundle, exclusions, included, tips);
  if (made) return included;
  if (included.size() == 1) {
    note(included.front(), made.error());
    return std::unexpected(made.error());
  }
  // One branch git cannot pack (a damaged object) must not hold back the
  // others: each is tried alone, and those that fail are left out. The
  // requester learns of them by their absence from the included names.
  std::vector<std::string> sound;
  const fs::path trial = fs::path(bundle).concat(".one");
  for (const std::string& name : included) {
    if (auto one = make_bundle(store, trial, exclusions, {name}, tips); one) {
      sound.push_back(name);
    } else {
      note(name, one.error());
    }
    std::error_code ec;
    fs::remove(trial, ec);
    fs::remove(fs::path(trial).concat(".lock"), ec);
  }
  if (sound.empty()) return std::unexpected(made.error());
  if (auto again = make_bundle(store, bundle, exclusions, sound, tips); !again) return std::unexpected(again.error());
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
                                       const std::optional<std::span<const std::string>>& wanted,
                                       std::vector<BranchFailure>* failed) {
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
    auto f = git_strict(seed_args(store, {"fetch", "-q", "--no-tags", "--force", bundle.string(), refspec}));
    if (!f) remove_fetch_temp_files(store, before);
    auto tip = f ? git_strict(seed_args(store, {"rev-parse", "refs/kyt-sync/" + name})) : std::move(f);
    if (!tip) {
      if (!failed) return std::unexpected(tip.error());
      failed->push_back({name, tip.error().message()});
      continue;
    }
    tips.insert_or_assign(name, store::git_stdout_text(*tip));
  }
  return tips;
}

}  // namespace

void sweep_fetch_leftovers(const ContextStore& store) { remove_fetch_temp_files(store, {}); }

ContextResult<FetchedTips> fetch_sync_bundle(const ContextStore& store, const fs::path& bundle) {
  return fetch_heads(store, bundle, std::nullopt, nullptr);
}

ContextResult<FetchedTips> fetch_sync_bundle(const ContextStore& store, const fs::path& bundle,
                                             std::span<const std::string> wanted,
                                             std::vector<BranchFailure>* failed) {
  return fetch_heads(store, bundle, wanted, failed);
}

}  // namespace kyt::context
