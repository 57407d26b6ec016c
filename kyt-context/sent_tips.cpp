/*
 * Remembers commit ids of context branches as names of empty files under the seed folder, and uses
 * them to move a branch ref that has fallen behind forward again. Both recording functions end in
 * record_sent_tip, which adds the new name before removing the older ones. bring_ref_to_sent_tip
 * compares those names with the ref, and moves the ref first and a registered work tree after it.
 */
#include "kyt-context/sent_tips.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "kyt-context/git_plumbing.h"
#include "kyt-context/sync_bundle.h"
#include "kyt-context/sync_haves.h"
#include "kyt-context/worktree_folder.h"
#include "kyt-context/worktree_put_back.h"
#include "kyt-platform/folder_access.h"
#include "kyt-store/home_door.h"
#include "kyt-store/read_text_file.h"

namespace kyt::context {

namespace {

// Joins the branch name into the path unchecked; the functions that create or delete below it test
// is_context_branch first, so a name like "../x" is refused there.
fs::path sent_folder(const ContextStore& store, std::string_view branch) {
  return store.seed / "kyt-sent" / std::string(branch);
}

// The tips recorded for `branch`, as named by their files.
std::vector<std::string> recorded_tips(const ContextStore& store, std::string_view branch) {
  std::vector<std::string> out;
  auto entries = platform::list_folder(sent_folder(store, branch));
  // A folder that cannot be listed counts as no record, the same as a branch never recorded.
  if (!entries) return out;
  for (const auto& e : *entries) {
    std::string name = e.path().filename().string();
    if (is_object_id(name)) out.push_back(std::move(name));
  }
  return out;
}

// The branch's commit as its loose ref file names it, read without git;
// none when it is packed or unreadable.
std::optional<std::string> loose_ref(const ContextStore& store, std::string_view branch) {
  auto text = store::read_text_file(store.seed / "refs" / "heads" / std::string(branch));
  if (!text) return std::nullopt;
  // Without a newline find gives npos and the whole text is taken. Content that is no object id
  // yields none, and the caller asks git instead.
  std::string id = text->substr(0, text->find('\n'));
  if (!is_object_id(id)) return std::nullopt;
  return id;
}

}  // namespace

ContextResult<void> record_branch_tip(const ContextStore& store, std::string_view branch) {
  std::optional<std::string> tip = loose_ref(store, branch);
  if (!tip) {
    auto read = git_branch_tip(store, branch);
    if (!read) return std::unexpected(read.error());
    if (!*read) return {};
    tip = **read;
  }
  const std::vector<std::string> recorded = recorded_tips(store, branch);
  // With more than one name recorded this does not return, so that record_sent_tip can clear the
  // others.
  if (recorded.size() == 1 && recorded[0] == *tip) return {};
  return record_sent_tip(store, branch, *tip);
}

ContextResult<void> record_sent_tip(const ContextStore& store, std::string_view branch, std::string_view tip) {
  if (!is_context_branch(branch) || !is_object_id(tip))
    return std::unexpected(ContextError::make(ContextErrc::InvalidInput, "no context branch tip: " + std::string(branch)));
  const fs::path folder = sent_folder(store, branch);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(ContextError::from_errno(ec.value(), "create " + folder.string()));
  const fs::path file = folder / std::string(tip);
  // No O_EXCL: recording the same tip again succeeds. O_NOFOLLOW makes a symbolic link under that
  // name an error.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(ContextError::from_errno(errno, "create " + file.string()));
  ::close(fd);
  // Runs only once the new name exists, so stopping in between leaves an extra record rather than
  // none. A failed removal is not reported.
  for (const std::string& other : recorded_tips(store, branch))
    if (other != tip) fs::remove(folder / other, ec);
  return {};
}

void forget_sent_tips(const ContextStore& store, std::string_view branch) {
  if (!is_context_branch(branch)) return;
  (void)store::remove_home_tree(sent_folder(store, branch));
}

ContextResult<std::optional<std::string>> bring_ref_to_sent_tip(const ContextStore& store, std::string_view branch) {
  const std::vector<std::string> recorded = recorded_tips(store, branch);
  if (recorded.empty()) return std::optional<std::string>();
  // The ref at the one tip recorded: nothing to look at (no git run).
  if (recorded.size() == 1 && loose_ref(store, branch) == recorded[0]) return std::optional<std::string>();
  auto local = git_branch_tip(store, branch);
  if (!local) return std::unexpected(local.error());
  // A branch missing here is not made from its record.
  if (!*local) return std::optional<std::string>();
  // Recorded ids whose commits the store lacks drop out here, since the ref could not be moved to
  // them.
  auto held = git_known_commits(store, recorded);
  if (!held) return std::unexpected(held.error());
  for (const std::string& tip : *held) {
    // Git counts a commit as its own ancestor, so without this an up-to-date ref would be reported
    // as moved.
    if (tip == **local) continue;
    auto behind = git_is_ancestor(store, **local, tip);
    if (!behind) return std::unexpected(behind.error());
    // Only a strict step forward is taken: with the ref at A and a recorded child B, the ref goes
    // to B. A ref ahead of the record, or on a diverged line, stays.
    if (!*behind) continue;
    // Compare-and-swap on the ref: a commit made meanwhile keeps it.
    auto moved = git_strict(seed_args(store, {"update-ref", "refs/heads/" + std::string(branch), tip, **local}));
    if (!moved) return std::unexpected(moved.error());
    const std::optional<fs::path> worktree = context_branch_worktree(store.root, branch);
    // A failed check reads as Absent, so the ref stays moved and the files are left alone.
    if (worktree && check_worktree_folder(store, branch, *worktree).value_or(WorktreeFolder::Absent) ==
                        WorktreeFolder::Registered) {
      // The files are of the older tip (or older still): the tree is
      // brought to the newer one as a restored folder is.
      auto settled = bring_tree_to_tip(store, branch, *worktree, PutBackKind::Restored);
      if (!settled) return std::unexpected(settled.error());
    }
    return std::optional<std::string>(tip);
  }
  // No held tip lies ahead of the ref, which is a normal outcome and not an error.
  return std::optional<std::string>();
}

}  // namespace kyt::context
