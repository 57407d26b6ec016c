#include "kyt-context/sync_merge.h"

#include "kyt-context/sent_tips.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include <fmt/format.h>

#include "kyt-codec/terminal_text.h"
#include "kyt-context/context_conflicts.h"
#include "kyt-context/git_plumbing.h"
#include "kyt-context/seed_repo.h"
#include "kyt-context/sync_base.h"
#include "kyt-context/sync_decision.h"
#include "kyt-context/sync_merge_texts.h"
#include "kyt-context/sync_plain_tip.h"
#include "kyt-context/sync_remade_branch.h"
#include "kyt-context/sync_worktree_files.h"
#include "kyt-context/worktree_folder.h"
#include "kyt-context/worktree_identity.h"
#include "kyt-context/worktree_restore.h"
#include "kyt-context/worktree_staging.h"
#include "kyt-store/atomic_file.h"
#include "kyt-store/read_text_file.h"
#include "kyt-store/route_header.h"

namespace kyt::context {

namespace {

constexpr std::string_view kConflictPrefix = ".conflicts/";
// ".<8 hex>.md" after the flattened path of a conflict copy.
constexpr std::size_t kCopyTagSize = 12;

bool is_hex8(std::string_view t) {
  if (t.size() != 8) return false;
  for (char c : t) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The flattened owner path of a copy name "<flat>.<8 hex>.md", or nullopt.
std::optional<std::string_view> copy_owner_flat(std::string_view name) {
  if (name.size() <= kCopyTagSize || !name.ends_with(".md")) return std::nullopt;
  std::string_view tag = name.substr(name.size() - kCopyTagSize);
  if (tag[0] != '.' || !is_hex8(tag.substr(1, 8))) return std::nullopt;
  return name.substr(0, name.size() - kCopyTagSize);
}

// The conflict copy `name` holding `copy` is a copy of `content`, the
// text of `path`: the same bytes, or named after them (a copy written by an
// older release holds non-UTF-8 text with U+FFFD in place of what did not
// decode, under the name of the raw bytes).
bool copy_holds(std::string_view name, std::string_view copy, std::string_view path, std::string_view content) {
  return copy == content || name == conflict_copy_name(path, content);
}

store::RouteVector vector_of(std::string_view text) {
  auto header = store::parse_route_header(text);
  return header ? header->vector : store::RouteVector{};
}

// The component is one a checkout may not write: empty, ".", ".." or ".git"
// in any letter case.
bool forbidden_component(std::string_view c) {
  if (c.empty() || c == "." || c == "..") return true;
  if (c.size() != 4 || c[0] != '.') return false;
  auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; };
  return lower(c[1]) == 'g' && lower(c[2]) == 'i' && lower(c[3]) == 't';
}

// A peer's tree may only hold ordinary names: a checkout of anything else
// could write outside the work tree or into git's own folder. (Entries that
// are not plain files are left out, see sync_plain_tip.h.)
ContextResult<void> check_peer_tree(std::span<const TreeEntry> entries) {
  for (const TreeEntry& e : entries) {
    bool bad = false;
    std::size_t start = 0;
    while (!bad && start <= e.path.size()) {
      std::size_t slash = e.path.find('/', start);
      if (slash == std::string::npos) slash = e.path.size();
      bad = forbidden_component(std::string_view(e.path).substr(start, slash - start));
      start = slash + 1;
    }
    if (bad) {
      return std::unexpected(ContextError::make(
          ContextErrc::InvalidData,
          fmt::format("peer tree holds an entry that cannot be taken in: {} {}", e.mode, proto::terminal_safe_line(e.path))));
    }
  }
  return {};
}


// The commits that added conflict copies, read once per history for the
// whole merge (one git run, not one per copy: a pull may meet thousands).
class CopyRecords {
 public:
  explicit CopyRecords(const ContextStore& store) : store_(store) {}

  // The message of the newest commit reachable from `revisions` that added
  // the copy `name`; nullopt when none did.
  ContextResult<std::optional<std::string_view>> adding(const std::vector<std::string>& revisions,
                                                        std::string_view name) {
    auto loaded = loaded_.find(revisions);
    if (loaded == loaded_.end()) {
      auto read = git_adding_commit_messages(store_, revisions, ".conflicts");
      if (!read) return std::unexpected(read.error());
      loaded = loaded_.emplace(revisions, std::move(*read)).first;
    }
    auto found = loaded->second.message_of.find(std::string(kConflictPrefix) + std::string(name));
    if (found == loaded->second.message_of.end()) return std::optional<std::string_view>();
    return std::optional<std::string_view>(loaded->second.messages[found->second]);
  }
  // True when `revision` descends from a commit that added the copy `name`.
  ContextResult<bool> made_before(const std::string& revision, std::string_view name) {
    auto message = adding({revision}, name);
    if (!message) return std::unexpected(message.error());
    return message->has_value();
  }
  // The path the copy `name` was recorded for in the history of
  // `revisions` (recorded_copy_owner); nullopt when no commit tells.
  ContextResult<std::optional<std::string>> owner(const std::vector<std::string>& revisions, std::string_view name) {
    auto message = adding(revisions, name);
    if (!message) return std::unexpected(message.error());
    if (!*message) return std::optional<std::string>();
    auto index = indexes_.find((*message)->data());
    if (index == indexes_.end()) index = indexes_.emplace((*message)->data(), ConflictCommitIndex(**message)).first;
    return index->second.path_of(name);
  }

 private:
  const ContextStore& store_;
  std::map<std::vector<std::string>, AddingCommits> loaded_;
  // By the address of a message held in loaded_ (which never moves it).
  std::map<const char*, ConflictCommitIndex> indexes_;
};

struct Plan {
  std::vector<std::pair<std::string, std::string>> writes;  // path, peer content
  std::vector<std::string> removals;                        // paths the peer no longer has
  std::vector<std::pair<std::string, std::string>> conflicting;
  std::vector<std::string> kept;
};

// The files of one commit, by path.
using TreeFiles = std::map<std::string, std::string>;

// Steps through every path of either side and decides, by the history the
// branches share (their merge bases' files) and then by version vector,
// which side's file stays. Files come first, conflict copies after them, so
// that a copy is judged against the version its file will have.
ContextResult<Plan> plan_merge(CopyRecords& records, const fs::path& worktree, const std::set<std::string>& paths,
                               const TreeFiles& theirs_by_path, const AgreedVersions& agreed,
                               const std::string& fetched, const std::string& local_tip) {
  // The first path (in order) of each flattened form, to find copy owners.
  std::map<std::string, const std::string*> owner_by_flat;
  for (const std::string& p : paths) owner_by_flat.try_emplace(conflict_copy_stem(p), &p);
  // The file a peer copy belongs to: the one its recording commit names
  // (none here when that file is in neither tree), else the first path
  // that flattens to its name.
  const std::vector<std::string> peer_history{fetched};
  const auto owner_of = [&](std::string_view name) -> ContextResult<const std::string*> {
    auto flat = copy_owner_flat(name);
    if (!flat) return nullptr;
    auto found = owner_by_flat.find(std::string(*flat));
    if (found == owner_by_flat.end()) return nullptr;
    auto recorded = records.owner(peer_history, name);
    if (!recorded) return std::unexpected(recorded.error());
    if (!*recorded) return found->second;
    auto own = paths.find(**recorded);
    return own == paths.end() ? nullptr : &*own;
  };
  const auto base_versions = [&](const std::string& path) {
    std::vector<std::optional<std::string_view>> versions;
    if (auto at = agreed.find(path); at != agreed.end()) {
      for (const std::optional<std::string>& v : at->second)
        versions.push_back(v ? std::optional<std::string_view>(*v) : std::nullopt);
    }
    return versions;
  };
  const auto theirs_of = [&](const std::string& path) -> std::optional<std::string_view> {
    auto found = theirs_by_path.find(path);
    if (found == theirs_by_path.end()) return std::nullopt;
    return found->second;
  };

  Plan plan;
  // Each file's text once the merge is done (nullopt: removed).
  std::map<std::string, std::optional<std::string>> settled;
  std::set<std::string> taken;  // files taken from the peer
  for (const std::string& path : paths) {
    if (std::string_view(path).starts_with(kConflictPrefix)) continue;
    const std::optional<std::string> ours = read_plain_file(worktree / path);
    const std::optional<std::string_view> theirs = theirs_of(path);
    const std::string theirs_text(theirs.value_or(std::string_view()));
    const auto versions = base_versions(path);
    FileSides sides{.ours = ours, .theirs = theirs, .bases = versions};
    struct stat st;
    sides.copy_of_theirs_here =
        ::lstat((worktree / kConflictPrefix / conflict_copy_name(path, theirs_text)).c_str(), &st) == 0;
    sides.copy_of_ours_there = ours && theirs_by_path.contains(std::string(kConflictPrefix) + conflict_copy_name(path, *ours));
    switch (decide_file(sides)) {
      case FileMove::Nothing:
        settled.emplace(path, ours);
        break;
      case FileMove::TakeTheirs:
        taken.insert(path);
        if (theirs) {
          plan.writes.emplace_back(path, theirs_text);
          settled.emplace(path, theirs_text);
        } else {
          plan.removals.push_back(path);
          settled.emplace(path, std::nullopt);
        }
        break;
      case FileMove::KeepOurs:
        plan.kept.push_back(path);
        settled.emplace(path, ours);
        break;
      case FileMove::Conflict:
        plan.conflicting.emplace_back(path, theirs_text);
        settled.emplace(path, ours);
        break;
    }
  }

  // A file and a folder of the same name cannot both stay (one end turned
  // one into the other, the other end kept or changed the old shape). The
  // folder's files keep their paths and the file's text goes into a
  // conflict copy, whichever end each came from, so both ends settle alike.
  for (auto it = settled.begin(); it != settled.end(); ++it) {
    const std::string& path = it->first;
    if (!it->second) continue;
    const std::string folder = path + "/";
    bool shadowed = false;
    for (auto q = settled.lower_bound(folder); !shadowed && q != settled.end() && q->first.starts_with(folder); ++q)
      shadowed = q->second.has_value();
    if (!shadowed) continue;
    std::erase_if(plan.writes, [&](const auto& w) { return w.first == path; });
    std::erase_if(plan.conflicting, [&](const auto& c) { return c.first == path; });
    std::erase(plan.kept, path);
    plan.conflicting.emplace_back(path, *it->second);
    if (read_plain_file(worktree / path)) plan.removals.push_back(path);
    it->second = std::nullopt;
  }

  // A copy both ends hold under one name is a text like any other once
  // either end edited it (a note added to it): the edit is taken, and edits
  // on both ends leave the peer's in a copy of the copy.
  for (const std::string& path : paths) {
    if (!std::string_view(path).starts_with(kConflictPrefix)) continue;
    const std::optional<std::string> ours = read_plain_file(worktree / path);
    const std::optional<std::string_view> theirs = theirs_of(path);
    if (!ours || !theirs || *ours == *theirs) continue;
    const auto versions = base_versions(path);
    FileSides sides{.ours = ours, .theirs = theirs, .bases = versions};
    struct stat st;
    sides.copy_of_theirs_here =
        ::lstat((worktree / kConflictPrefix / conflict_copy_name(path, *theirs)).c_str(), &st) == 0;
    sides.copy_of_ours_there = theirs_by_path.contains(std::string(kConflictPrefix) + conflict_copy_name(path, *ours));
    switch (decide_file(sides)) {
      case FileMove::Nothing:
        break;
      case FileMove::TakeTheirs:
        plan.writes.emplace_back(path, std::string(*theirs));
        settled.insert_or_assign(path, std::string(*theirs));
        break;
      case FileMove::KeepOurs:
        plan.kept.push_back(path);
        break;
      case FileMove::Conflict:
        plan.conflicting.emplace_back(path, std::string(*theirs));
        break;
    }
  }

  for (const std::string& path : paths) {
    if (!std::string_view(path).starts_with(kConflictPrefix)) continue;
    if (read_plain_file(worktree / path)) continue;
    const std::string theirs(theirs_of(path).value_or(std::string_view()));
    // A copy the peer holds as both ends last had it, gone here: removed
    // (or never taken in, being covered) here since, and it stays so while
    // its file stays ours. A file taken from the peer comes with the
    // peer's copies beside it.
    const auto versions = base_versions(path);
    const bool agreed_copy = std::ranges::find(versions, std::optional<std::string_view>(theirs)) != versions.end();
    if (agreed_copy && taken.empty()) continue;  // no owner can have been taken
    auto resolved = owner_of(std::string_view(path).substr(kConflictPrefix.size()));
    if (!resolved) return std::unexpected(resolved.error());
    const std::string* owner = *resolved;
    const bool owner_taken = owner && taken.contains(*owner);
    if (!owner_taken && agreed_copy) continue;
    bool covered = false;
    if (owner) {
      auto done = settled.find(*owner);
      const std::optional<std::string> owner_text =
          done != settled.end() ? done->second : read_plain_file(worktree / *owner);
      auto header = owner_text ? store::parse_route_header(*owner_text) : std::nullopt;
      if (owner_text && copy_holds(path.substr(kConflictPrefix.size()), theirs, *owner, *owner_text)) {
        // The peer's copy of the version this file has.
        covered = true;
      } else if (header) {
        // Only a newer file covers the copy: equal vectors over other bytes
        // are two versions, and the copy is the only place of the other.
        // And only one written here after the copy was made: a conflict
        // comes from equal or concurrent vectors, so a newer one alone does
        // not show that the copy's text was seen.
        covered = store::compare_route_vectors(header->vector, vector_of(theirs)) == store::VectorOrder::ANewer;
        if (covered) {
          auto seen = records.made_before(local_tip, path.substr(kConflictPrefix.size()));
          if (!seen) return std::unexpected(seen.error());
          covered = *seen;
        }
      }
    }
    if (covered) {
      plan.kept.push_back(path);
    } else {
      plan.writes.emplace_back(path, theirs);
    }
  }
  std::ranges::sort(plan.writes);
  std::ranges::sort(plan.kept);
  return plan;
}

// Deletes the copies of `path` ("<flat>.<8 hex>.md") that `content`, the
// file as the tree `replacing` (whose files are `replacing_files`) has it,
// makes obsolete: a copy of `content` itself, which the file now holds, and
// a copy whose vector it is newer than when `replacing` descends from the
// commit that made the copy and no longer holds it. A conflict comes from
// equal or concurrent vectors, so a newer one alone does not show that the
// copy's text was seen, and a tree that kept the copy beside its newer file
// did not let it go. A copy recorded for another path that flattens alike
// (in the history of `revisions`) is not one of them.
// `copy_names` holds the names in the work tree's .conflicts folder, and
// loses those removed here.
ContextResult<void> drop_obsolete_copies(CopyRecords& records, const fs::path& worktree,
                                         std::set<std::string>& copy_names, const std::string& path,
                                         std::string_view content, const std::vector<std::string>& revisions,
                                         const std::string& replacing, const TreeFiles& replacing_files) {
  const std::string flat = conflict_copy_stem(path);
  const std::string prefix = flat + ".";
  std::vector<std::string> names;
  for (auto it = copy_names.lower_bound(prefix); it != copy_names.end() && it->starts_with(prefix); ++it)
    names.push_back(*it);
  const store::RouteVector written = vector_of(content);
  for (const std::string& name : names) {
    const fs::path copy = worktree / kConflictPrefix / name;
    auto owner = copy_owner_flat(name);
    if (!owner || *owner != flat) continue;
    const std::optional<std::string> text = read_plain_file(copy);
    if (!text) continue;
    if (!copy_holds(name, *text, path, content)) {
      if (store::compare_route_vectors(written, vector_of(*text)) != store::VectorOrder::ANewer) continue;
      if (replacing_files.contains(std::string(kConflictPrefix) + name)) continue;
      auto seen = records.made_before(replacing, name);
      if (!seen) return std::unexpected(seen.error());
      if (!*seen) continue;
    }
    auto recorded = records.owner(revisions, name);
    if (!recorded) return std::unexpected(recorded.error());
    if (*recorded && **recorded != path) continue;
    std::error_code ec;
    fs::remove(copy, ec);
    if (ec) return std::unexpected(ContextError::from_errno(ec.value(), "remove " + copy.string()));
    copy_names.erase(name);
  }
  return {};
}

// The tip the merge takes in for `peer_tip` (see sync_plain_tip.h), once
// its tree's names are checked; `entries` become that tip's.
ContextResult<std::string> tip_to_take(const ContextStore& store, std::string_view peer_tip,
                                       std::vector<TreeEntry>& entries) {
  if (auto sound = check_peer_tree(entries); !sound) return std::unexpected(sound.error());
  std::vector<std::string> left_out;
  return plain_files_tip(store, peer_tip, entries, left_out);
}

// `looks_left`: how many more times a restore seen landing while the merge
// was under way has the merge run again over the tree brought to the tip.
ContextResult<SyncMergeReport> merge_branch(const ContextStore& store, std::string_view branch,
                                            std::string_view peer_tip, int looks_left = 1) {
  const std::optional<fs::path> worktree = context_branch_worktree(store.root, branch);
  if (!worktree) {
    return std::unexpected(ContextError::make(ContextErrc::InvalidInput,
                                              fmt::format("not a context branch: {}", proto::terminal_safe_line(branch))));
  }
  SyncMergeReport report;
  report.branch = std::string(branch);
  auto local = git_branch_tip(store, branch);
  if (!local) return std::unexpected(local.error());

  if (!*local) {
    auto entries = git_list_tree_entries(store, peer_tip);
    if (!entries) return std::unexpected(entries.error());
    auto taken = tip_to_take(store, peer_tip, *entries);
    if (!taken) return std::unexpected(taken.error());
    const std::string& fetched = *taken;
    // A link or another tree at the path is refused before the branch is
    // made: nothing of the peer's goes through it.
    auto folder = check_worktree_folder(store, branch, *worktree);
    if (!folder) return std::unexpected(folder.error());
    if (*folder == WorktreeFolder::Registered || *folder == WorktreeFolder::Unregistered) {
      auto remade = remake_branch(store, branch, *worktree, fetched, *entries);
      // The folder is now the branch's, brought to its tip.
      if (remade)
        if (auto recorded = record_folder(store, branch, *worktree); !recorded) return std::unexpected(recorded.error());
      return remade;
    }
    if (auto made = git_create_branch(store, branch, fetched); !made) return std::unexpected(made.error());
    // What a writer put in the folder before the branch arrived is newer
    // than anything the branch holds: it stays, for the next commit.
    if (auto wt = ensure_worktree(store, branch, *worktree, LocalFiles::Keep, &report.conflicts); !wt)
      return std::unexpected(wt.error());
    report.created = true;
    for (TreeEntry& e : *entries) report.applied.push_back(std::move(e.path));
    return report;
  }

  // A folder without ".git" that holds files, where the branch's tree was
  // (a restore racing a check-out nests the backup in a folder the
  // check-out made again): the branch is checked out around its files,
  // which are then brought to the tip as a put-back folder's are.
  // A backup restored once the tree was looked at, seen as a later step
  // failed or staged: what the merge wrote goes back (`held`, from `head`),
  // the tree is brought to the tip, and the merge runs again over it, so no
  // older file goes into the merge and nothing fails for it.
  const auto again_over_tip = [&](const std::vector<HeldFile>& held, std::string_view head,
                                  const ContextError& why) -> ContextResult<SyncMergeReport> {
    if (ContextError undone = undo_failed_step(store, branch, *worktree, held, head, why);
        undone.message() != why.message())
      return std::unexpected(undone);
    // The restored files are back in the tree: looked at again, to keep
    // the earlier texts brought over another machine's beside them.
    auto restored = restored_in_place(store, branch, *worktree);
    if (!restored) return std::unexpected(restored.error());
    auto settled = bring_tree_to_tip(store, branch, *worktree, PutBackKind::Restored, restored->over_elsewhere);
    if (!settled) return std::unexpected(settled.error());
    auto again = merge_branch(store, branch, peer_tip, looks_left - 1);
    if (again && *settled && !again->put_back) again->put_back = std::move(*settled);
    return again;
  };

  auto before = check_worktree_folder(store, branch, *worktree);
  if (!before) return std::unexpected(before.error());
  std::error_code listed;
  const bool unset = *before == WorktreeFolder::Unset && !fs::is_empty(*worktree, listed) && !listed;
  auto wt = ensure_worktree(store, branch, *worktree, unset ? LocalFiles::Keep : LocalFiles::Refuse);
  if (!wt) return std::unexpected(wt.error());
  report.folder_remade = *wt == WorktreeSetUp::Remade && !unset;
  // A folder put back from elsewhere, or refilled from a backup, holds an
  // older state than its index says: brought to the local tip first, it
  // merges as local changes.
  auto settled = unset ? bring_tree_to_tip(store, branch, *worktree, PutBackKind::Unset)
                       : settle_put_back_tree(store, branch, *worktree);
  if (!settled) return std::unexpected(settled.error());
  if (*settled) {
    report.put_back = std::move(*settled);
    local = git_branch_tip(store, branch);
    if (!local) return std::unexpected(local.error());
    if (!*local) return std::unexpected(ContextError::make(ContextErrc::Other, "branch " + std::string(branch) + " went missing"));
  }
  if (**local == peer_tip) return report;
  auto contained = git_is_ancestor(store, peer_tip, **local);
  if (!contained) return std::unexpected(contained.error());
  if (*contained) return report;

  auto entries = git_list_tree_entries(store, peer_tip);
  if (!entries) return std::unexpected(entries.error());
  auto taken = tip_to_take(store, peer_tip, *entries);
  if (!taken) return std::unexpected(taken.error());
  const std::string& fetched = *taken;
  auto local_entries = git_list_tree_entries(store, **local);
  if (!local_entries) return std::unexpected(local_entries.error());
  std::vector<std::string> local_paths;
  for (const TreeEntry& e : *local_entries) local_paths.push_back(e.path);

  // What both ends last agreed on: the files at their merge bases. When the
  // peer's tip extends the local branch, that is the local tip itself.
  auto behind = git_is_ancestor(store, **local, fetched);
  if (!behind) return std::unexpected(behind.error());
  std::vector<std::string> base_ids{**local};
  if (!*behind) {
    auto found = git_merge_bases(store, **local, fetched);
    if (!found) return std::unexpected(found.error());
    base_ids = std::move(*found);
  }

  std::set<std::string> paths;
  std::vector<std::string> blob_ids;
  for (const TreeEntry& e : *entries) {
    paths.insert(e.path);
    blob_ids.push_back(e.id);
  }
  for (std::string& p : store::paths_outside_conflicts(local_paths)) paths.insert(std::move(p));
  auto read = git_read_blobs(store, blob_ids);
  if (!read) return std::unexpected(read.error());
  BlobCache blobs = std::move(*read);
  TreeFiles theirs_by_path;
  for (const TreeEntry& e : *entries) {
    if (auto b = blobs.find(e.id); b != blobs.end()) theirs_by_path.emplace(e.path, b->second);
  }
  auto agreed = agreed_versions(store, base_ids, paths, blobs);
  if (!agreed) return std::unexpected(agreed.error());
  blobs.clear();

  CopyRecords records(store);
  auto planned = plan_merge(records, *worktree, paths, theirs_by_path, *agreed, std::string(fetched), **local);
  if (!planned) return std::unexpected(planned.error());
  Plan plan = std::move(*planned);
  // Nothing is written through, or in place of, what the work tree holds
  // that is no plain file: the branch waits, naming every such entry.
  std::vector<std::string> targets;
  for (const auto& [path, content] : plan.writes) targets.push_back(path);
  for (const auto& [path, theirs] : plan.conflicting)
    targets.push_back(std::string(kConflictPrefix) + conflict_copy_name(path, theirs));
  if (auto clear = refuse_entries_in_the_way(*worktree, targets); !clear) return std::unexpected(clear.error());
  report.kept = std::move(plan.kept);
  // The pull's copies go in together, in one commit.
  if (!plan.conflicting.empty()) {
    std::vector<HeldFile> held;
    for (const auto& [path, theirs] : plan.conflicting) {
      const std::string copy = std::string(kConflictPrefix) + conflict_copy_name(path, theirs);
      held.push_back(hold_file(*worktree, copy));
    }
    auto head = git_branch_tip(store, branch);
    if (!head) return std::unexpected(head.error());
    if (auto c = record_conflicts(store, *worktree, plan.conflicting); !c) {
      return std::unexpected(undo_failed_step(store, branch, *worktree, held, head->value_or(""), c.error()));
    }
    for (const auto& [path, theirs] : plan.conflicting) report.conflicts.push_back(path);
  }

  if (report.kept.empty() && report.conflicts.empty()) {
    if (*behind) {
      const std::vector<HeldFile> held = hold_changed_files(*worktree, *local_entries, *entries);
      if (auto readable = refuse_unreadable(*worktree, held); !readable) return std::unexpected(readable.error());
      // A fast-forward that fails once it has checked the files out (its
      // ref locked) leaves the index at the peer's tree: files and index
      // both go back, or the next one would keep the old files over it.
      if (auto ff = git_merge_ff_only(*worktree, fetched); !ff) {
        // Refused over files restored since the tree was looked at ("Your
        // local changes … would be overwritten"): merged again over the tip.
        if (looks_left > 0)
          if (auto restored = restored_in_place(store, branch, *worktree); restored && *restored)
            return again_over_tip(held, **local, ff.error());
        return std::unexpected(undo_failed_step(store, branch, *worktree, held, **local, ff.error()));
      }
      for (auto& w : plan.writes) report.applied.push_back(std::move(w.first));
      for (std::string& r : plan.removals) report.applied.push_back(std::move(r));
      std::ranges::sort(report.applied);
      return report;
    }
  }

  // Every file stays as it is here: the local branch already says all the
  // peer's tip says, yet the tips part (both ends merged the other at once).
  // One merge commit joins them, made by the end whose tip has the greater
  // id; the other end takes it whole at its next pull. Were both to make
  // one, each would hand the other a new tip to pull, for ever. A local tip
  // the peer's extends is joined here, as the peer never pulls anything
  // from it.
  if (plan.writes.empty() && plan.removals.empty() && report.conflicts.empty() && !*behind &&
      std::string_view(**local) < peer_tip)
    return report;

  // Everything the writes below may change, to put back when a step fails
  // (a full disk): a later sync must not read half a merge as local edits.
  std::vector<HeldFile> held;
  for (const auto& [path, content] : plan.writes) held.push_back(hold_file(*worktree, path));
  for (const std::string& path : plan.removals) held.push_back(hold_file(*worktree, path));
  // (A copy that cannot be read is never removed below: no need to refuse.)
  if (auto readable = refuse_unreadable(*worktree, held); !readable) return std::unexpected(readable.error());
  // The names in .conflicts, listed once and kept up to date below.
  std::set<std::string> copy_names;
  std::set<std::string> held_paths;
  for (const HeldFile& h : held) held_paths.insert(h.path);
  // Copies that cannot be listed could be written over: nothing is merged.
  auto copies = list_conflicts(store, *worktree, std::nullopt);
  if (!copies) return std::unexpected(copies.error());
  for (const fs::path& copy : *copies) {
    copy_names.insert(copy.filename().native());
    const std::string rel = std::string(kConflictPrefix) + copy.filename().native();
    if (held_paths.insert(rel).second) held.push_back(hold_file(*worktree, rel));
  }
  auto head = git_branch_tip(store, branch);
  if (!head) return std::unexpected(head.error());
  const auto fail = [&](const ContextError& error) {
    return std::unexpected(undo_failed_step(store, branch, *worktree, held, head->value_or(""), error));
  };

  // The copies here were recorded on this branch or the peer's.
  const std::vector<std::string> histories{head->value_or(**local), std::string(fetched)};
  // Removals first: a file removed may make room for a folder of its name,
  // and a folder emptied (it goes with its last file) for a file.
  for (const std::string& path : plan.removals) {
    const fs::path file = *worktree / path;
    if (::unlink(file.c_str()) != 0 && errno != ENOENT)
      return fail(ContextError::from_errno(errno, "remove " + file.string()));
    for (fs::path dir = file.parent_path(); dir != *worktree && dir.native().starts_with(worktree->native());
         dir = dir.parent_path()) {
      if (::rmdir(dir.c_str()) != 0) break;
    }
    report.applied.push_back(path);
  }
  for (const auto& [path, content] : plan.writes) {
    struct stat st;
    if (const fs::path file = *worktree / path; ::lstat(file.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      (void)::rmdir(file.c_str());
    if (auto w = write_worktree_file(*worktree, path, content); !w) return fail(w.error());
    report.applied.push_back(path);
    if (std::string_view(path).starts_with(kConflictPrefix)) copy_names.insert(path.substr(kConflictPrefix.size()));
    if (std::string_view(path).starts_with(".conflicts")) continue;
    if (auto d = drop_obsolete_copies(records, *worktree, copy_names, path, content, histories, fetched,
                                      theirs_by_path);
        !d) return fail(d.error());
  }
  std::ranges::sort(report.applied);
  const std::optional<std::uint64_t> index_before = index_written_ns(*worktree);
  if (auto staged = stage_worktree(*worktree, true, nullptr); !staged) return fail(staged.error());
  if (index_before && looks_left > 0) {
    auto restored = restored_while_staging(store, branch, *worktree, *index_before);
    if (!restored) return fail(restored.error());
    if (*restored) {
      // A backup restored once the tree was looked at: what the merge wrote
      // goes back, the tree is brought to the tip, and the merge runs again
      // over it, so no older file is staged into the merge.
      return again_over_tip(held, head->value_or(""),
                            ContextError::make(ContextErrc::Other, "files restored while the merge was under way"));
    }
  }
  auto merged = git_commit_staged_merge(*worktree, fetched, store::sync_merge_message(branch, fetched));
  if (!merged) return fail(merged.error());
  report.merge_commit = std::move(*merged);
  return report;
}

}  // namespace

ContextResult<SyncMergeReport> sync_merge(const ContextStore& store, std::string_view branch,
                                          std::string_view fetched) {
  // A file-system call that throws (a name too long for the file system)
  // fails this branch's merge, never the thread that runs it.
  try {
    // One merge or commit of a work tree at a time (see lock_worktree).
    std::optional<platform::FileLock> held;
    if (auto worktree = context_branch_worktree(store.root, branch)) {
      auto locked = lock_worktree(*worktree);
      if (!locked) return std::unexpected(locked.error());
      held = std::move(*locked);
    }
    // A ref put back older than a tip this machine held goes forward first.
    if (auto forward = bring_ref_to_sent_tip(store, branch); !forward) return std::unexpected(forward.error());
    auto merged = merge_branch(store, branch, fetched);
    if (!merged) {
      if (auto worktree = context_branch_worktree(store.root, branch))
        return std::unexpected(with_time_limit_hint(merged.error(), *worktree));
      return merged;
    }
    (void)record_branch_tip(store, branch);
    return merged;
  } catch (const fs::filesystem_error& e) {
    return std::unexpected(ContextError{ContextErrc::Io, e.code().value(), e.what()});
  } catch (const std::exception& e) {
    return std::unexpected(ContextError::make(ContextErrc::Other, e.what()));
  }
}

}  // namespace kyt::context
