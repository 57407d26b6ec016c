#include "kyt-context/sync_bundle.h"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "kyt-codec/utf8.h"
#include "kyt-context/damaged_refs.h"
#include "kyt-context/git_plumbing.h"
#include "kyt-context/sync_haves.h"
#include "kyt-platform/folder_access.h"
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

// Branch tips that failed to pack on their own, by seed and branch name:
// the process serves every round, and a tip that did not pack stays so
// until its objects come back (tried alone each round) or it moves on.
struct UnpackableTips {
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, std::string> tips;
};

UnpackableTips& unpackable_tips() {
  static UnpackableTips tips;
  return tips;
}

bool known_unpackable(const ContextStore& store, const std::string& name, const std::string& tip) {
  UnpackableTips& u = unpackable_tips();
  std::lock_guard lock(u.mutex);
  auto found = u.tips.find({store.seed.string(), name});
  return found != u.tips.end() && found->second == tip;
}

void remember_unpackable(const ContextStore& store, const std::string& name, const std::string& tip) {
  UnpackableTips& u = unpackable_tips();
  std::lock_guard lock(u.mutex);
  u.tips.insert_or_assign({store.seed.string(), name}, tip);
}

void forget_unpackable(const ContextStore& store, const std::string& name) {
  UnpackableTips& u = unpackable_tips();
  std::lock_guard lock(u.mutex);
  u.tips.erase({store.seed.string(), name});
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
  const fs::path trial = fs::path(bundle).concat(".one");
  const auto try_alone = [&](const std::vector<std::string>& names) {
    auto one = make_bundle(store, trial, exclusions, names, tips);
    std::error_code ec;
    fs::remove(trial, ec);
    fs::remove(fs::path(trial).concat(".lock"), ec);
    return one;
  };
  // A branch that failed to pack at this very tip before is tried alone
  // first, not in the whole bundle: one broken branch then costs a bundle of
  // its own each round, never a bundle per branch. Healed, it goes back in.
  std::vector<std::string> known_bad;
  std::erase_if(included, [&](const std::string& name) {
    if (!known_unpackable(store, name, tips[name])) return false;
    known_bad.push_back(name);
    return true;
  });
  if (included.empty() && known_bad.size() == 1) {
    // The only branch to send: made as the bundle itself.
    if (auto one = make_bundle(store, bundle, exclusions, known_bad, tips); !one) {
      note(known_bad.front(), one.error());
      return std::unexpected(one.error());
    }
    forget_unpackable(store, known_bad.front());
    return known_bad;
  }
  for (const std::string& name : known_bad) {
    if (auto one = try_alone({name}); one) {
      forget_unpackable(store, name);
      included.push_back(name);
    } else {
      note(name, one.error());
      if (!first_failure) first_failure = one.error();
    }
  }
  if (included.empty()) {
    if (first_failure) return std::unexpected(*first_failure);
    return included;
  }
  // In request order, a healed branch among them.
  std::vector<std::string> requested;
  for (const SyncWant& want : wants)
    if (std::ranges::find(included, want.name) != included.end() &&
        std::ranges::find(requested, want.name) == requested.end())
      requested.push_back(want.name);
  included = std::move(requested);
  auto made = make_bundle(store, bundle, exclusions, included, tips);
  if (made) return included;
  // A branch git cannot pack (a damaged object) must not hold back the
  // others: the failing set is halved until each failing branch stands
  // alone, and those are left out and remembered. The requester learns of
  // them by their absence from the included names.
  std::vector<std::string> sound;
  std::vector<std::pair<std::string, ContextError>> failed;
  const auto split = [&](auto& self, const std::vector<std::string>& names, const ContextError& error) -> void {
    if (names.size() == 1) {
      failed.emplace_back(names.front(), error);
      return;
    }
    const auto middle = names.begin() + static_cast<std::ptrdiff_t>(names.size() / 2);
    for (const std::vector<std::string>& half :
         {std::vector<std::string>(names.begin(), middle), std::vector<std::string>(middle, names.end())}) {
      if (auto one = try_alone(half); one) {
        sound.insert(sound.end(), half.begin(), half.end());
      } else {
        self(self, half, one.error());
      }
    }
  };
  split(split, included, made.error());
  for (const auto& [name, error] : failed) {
    remember_unpackable(store, name, tips[name]);
    note(name, error);
  }
  if (sound.empty()) return std::unexpected(made.error());
  // In request order, as the included names are.
  std::vector<std::string> ordered;
  for (const std::string& name : included)
    if (std::ranges::find(sound, name) != sound.end()) ordered.push_back(name);
  if (auto again = make_bundle(store, bundle, exclusions, ordered, tips); !again) return std::unexpected(again.error());
  return ordered;
}

namespace {

// What git writes into the pack folder while it takes in a pack, renamed
// into place at the end; a fetch that fails or is killed leaves them.
bool fetch_temp_name(std::string_view name) {
  constexpr std::array<std::string_view, 3> kPrefixes{"tmp_pack_", "tmp_idx_", "tmp_rev_"};
  return std::any_of(kPrefixes.begin(), kPrefixes.end(), [&](std::string_view p) { return name.starts_with(p); });
}

// The fetch temp files of the pack folder; nullopt when it cannot be listed.
std::optional<std::set<std::string>> fetch_temp_files(const ContextStore& store) {
  auto entries = platform::list_folder(store.seed / "objects" / "pack");
  if (!entries) return std::nullopt;
  std::set<std::string> names;
  for (const fs::directory_entry& entry : *entries) {
    std::string name = entry.path().filename().string();
    if (fetch_temp_name(name)) names.insert(std::move(name));
  }
  return names;
}

// Removes the fetch temp files that are not in `keep`; with no `keep` (the
// files there before could not be listed) none, as any may be another
// fetch's.
void remove_fetch_temp_files(const ContextStore& store, const std::optional<std::set<std::string>>& keep) {
  if (!keep) return;
  const auto now = fetch_temp_files(store);
  for (const std::string& name : now.value_or(std::set<std::string>{})) {
    if (keep->contains(name)) continue;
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
    const std::optional<std::set<std::string>> before = fetch_temp_files(store);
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

void sweep_fetch_leftovers(const ContextStore& store) { remove_fetch_temp_files(store, std::set<std::string>{}); }

ContextResult<FetchedTips> fetch_sync_bundle(const ContextStore& store, const fs::path& bundle) {
  return fetch_heads(store, bundle, std::nullopt, nullptr);
}

ContextResult<FetchedTips> fetch_sync_bundle(const ContextStore& store, const fs::path& bundle,
                                             std::span<const std::string> wanted,
                                             std::vector<BranchFailure>* failed) {
  return fetch_heads(store, bundle, wanted, failed);
}

}  // namespace kyt::context
