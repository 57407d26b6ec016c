#include "kyt-context/context_fork.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "kyt-codec/utf8.h"
#include "kyt-context/git_plumbing.h"
#include "kyt-context/seed_repo.h"
#include "kyt-context/sent_tips.h"
#include "kyt-context/worktree_folder.h"
#include "kyt-context/worktree_identity.h"
#include "kyt-context/worktree_put_back.h"
#include "kyt-platform/folder_access.h"
#include "kyt-store/atomic_file.h"
#include "kyt-store/read_text_file.h"

namespace kyt::context {

namespace {

bool entry_exists(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// A folder itself, not a symbolic link to one.
bool is_real_dir(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The set-up project work trees, in listing order; an error when the
// projects folder cannot be listed, as a project there may hold the id.
// Only the folder the store registered for its project counts: git run in
// a link or another tree there would change another project's branch.
ContextResult<std::vector<fs::path>> project_worktrees(const ContextStore& store) {
  auto entries = platform::list_folder(store.root / "projects");
  if (!entries) return std::unexpected(ContextError::make(ContextErrc::Io, entries.error()));
  std::vector<fs::path> out;
  for (const fs::directory_entry& entry : *entries) {
    const std::string branch = project_branch(entry.path().filename().string());
    auto folder = check_worktree_folder(store, branch, entry.path());
    if (!folder || *folder != WorktreeFolder::Registered) continue;
    // A folder put back from elsewhere is brought to its tip first: the
    // commits made of these trees take them whole. One that cannot be is
    // left alone.
    auto held = lock_worktree(entry.path());
    if (!held || !settle_put_back_tree(store, branch, entry.path(), RestoreCheck::WhenFolderChanged)) continue;
    out.push_back(entry.path());
  }
  return out;
}

ContextError branch_taken(std::string_view dst) {
  return ContextError::make(ContextErrc::AlreadyExists,
                            fmt::format("context branch already exists: {}", agent_branch(dst)));
}

ContextError folder_taken(const fs::path& to) {
  return ContextError::make(ContextErrc::AlreadyExists, fmt::format("context folder already exists: {}", to.string()));
}

ContextResult<void> check_ids(std::string_view a, std::string_view b) {
  if (auto ok = check_context_name(a); !ok) return ok;
  return check_context_name(b);
}

ContextResult<void> replace_text(const fs::path& target, std::string_view bytes) {
  if (auto w = store::replace_file(target, proto::utf8_lossy(bytes)); !w) {
    return std::unexpected(ContextError::from_store(w.error()));
  }
  return {};
}

// Whether the agent's work tree is there to move or remove with git; a
// link, a file or another tree in its place is refused, as git would act
// on what it leads to. With no set-up work tree there, a registration left
// by one deleted by hand is dropped (so its branch no longer counts as
// checked out); no other agent's is touched.
ContextResult<bool> agent_worktree_in_place(const ContextStore& store, std::string_view id) {
  const fs::path worktree = agent_worktree(store.root, id);
  auto folder = check_worktree_folder(store, agent_branch(id), worktree);
  if (!folder) return std::unexpected(folder.error());
  if (*folder == WorktreeFolder::Registered) return true;
  if (auto dropped = drop_worktree_registrations(store, worktree); !dropped) return std::unexpected(dropped.error());
  return false;
}

ContextResult<void> copy_live_context(const ContextStore& store, std::string_view src, std::string_view dst) {
  auto text = git_show_file(store, agent_branch(src), "live-context.md");
  if (!text) return std::unexpected(text.error());
  if (!*text) return {};
  auto target = ensure_live_context(store, dst);
  if (!target) return std::unexpected(target.error());
  if (auto w = replace_text(*target, **text); !w) return w;
  auto c = commit_agent_context(store, dst, fmt::format("fork of {} (one-time copy)", src));
  if (!c) return std::unexpected(c.error());
  return {};
}

}  // namespace

ContextResult<void> fork_agent_context(const ContextStore& store, std::string_view src, std::string_view dst) {
  if (auto ok = check_ids(src, dst); !ok) return ok;
  // The projects are listed before anything changes: one that cannot be
  // read fails the whole step, not half of it.
  const auto projects = project_worktrees(store);
  if (!projects) return std::unexpected(projects.error());
  auto taken = git_branch_exists(store, agent_branch(dst));
  if (!taken) return std::unexpected(taken.error());
  if (*taken) return std::unexpected(branch_taken(dst));
  auto has_branch = git_branch_exists(store, agent_branch(src));
  if (!has_branch) return std::unexpected(has_branch.error());
  if (*has_branch) {
    if (auto copied = copy_live_context(store, src, dst); !copied) return copied;
  }
  for (const fs::path& project : *projects) {
    const fs::path source = project / fs::path(src) / "project-context.md";
    if (!entry_exists(source)) continue;
    const std::string key = project.filename().string();
    if (!proto::utf8_valid(key)) continue;
    auto bytes = store::read_text_file(source, store::kNoSizeBound);
    if (!bytes) return std::unexpected(ContextError::from_store(bytes.error()));
    auto target = ensure_project_context(store, key, dst);
    if (!target) return std::unexpected(target.error());
    if (auto w = replace_text(*target, *bytes); !w) return w;
    auto c = commit_project_context(store, key, fmt::format("fork of {} -> {}", src, dst));
    if (!c) return std::unexpected(c.error());
  }
  return {};
}

ContextResult<void> purge_agent_context(const ContextStore& store, std::string_view id) {
  if (auto ok = check_context_name(id); !ok) return ok;
  // The projects are listed before anything changes: one that cannot be
  // read fails the whole step, not half of it.
  const auto projects = project_worktrees(store);
  if (!projects) return std::unexpected(projects.error());
  auto has_branch = git_branch_exists(store, agent_branch(id));
  if (!has_branch) return std::unexpected(has_branch.error());
  if (*has_branch) {
    auto lock = lock_worktrees(store);
    if (!lock) return std::unexpected(lock.error());
    const fs::path worktree = agent_worktree(store.root, id);
    auto in_place = agent_worktree_in_place(store, id);
    if (!in_place) return std::unexpected(in_place.error());
    if (*in_place) {
      auto removed = git_strict(seed_args(store, {"worktree", "remove", "--force", worktree.string()}));
      if (!removed) return std::unexpected(removed.error());
    }
    auto deleted = git_strict(seed_args(store, {"branch", "-D", agent_branch(id)}));
    if (!deleted) return std::unexpected(deleted.error());
    forget_sent_tips(store, agent_branch(id));
    std::error_code ec;
    fs::remove(folder_record_path(store, agent_branch(id)), ec);
  }
  const std::string message = fmt::format("remove {} (fork source deleted)", id);
  for (const fs::path& project : *projects) {
    const fs::path folder = project / fs::path(id);
    if (!is_real_dir(folder)) continue;
    // The commit below takes the tree whole: never files restored in it.
    if (auto settled = settle_put_back_tree(store, project_branch(project.filename().string()), project); !settled)
      return std::unexpected(settled.error());
    // Tracked files through git; untracked or changed ones (a crash between
    // an ensure and its commit leaves them) with the folder's rest.
    auto rm = git_strict({"rm", "-r", "-q", "-f", "--ignore-unmatch", "--", std::string(id)}, project);
    if (!rm) return std::unexpected(rm.error());
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (ec) return std::unexpected(ContextError::from_errno(ec.value(), "remove " + folder.string()));
    if (auto staged = stage_heeding_restores(store, project_branch(project.filename().string()), project, false);
        !staged)
      return std::unexpected(staged.error());
    auto c = git_commit_staged(project, message);
    if (!c) return std::unexpected(c.error());
  }
  return {};
}

ContextResult<void> rename_agent_context(const ContextStore& store, std::string_view old_id, std::string_view dst) {
  if (auto ok = check_ids(old_id, dst); !ok) return ok;
  // The projects are listed before anything changes: one that cannot be
  // read fails the whole step, not half of it.
  const auto projects = project_worktrees(store);
  if (!projects) return std::unexpected(projects.error());
  auto taken = git_branch_exists(store, agent_branch(dst));
  if (!taken) return std::unexpected(taken.error());
  if (*taken) return std::unexpected(branch_taken(dst));
  auto has_branch = git_branch_exists(store, agent_branch(old_id));
  if (!has_branch) return std::unexpected(has_branch.error());
  if (*has_branch) {
    auto lock = lock_worktrees(store);
    if (!lock) return std::unexpected(lock.error());
    const fs::path from = agent_worktree(store.root, old_id);
    auto in_place = agent_worktree_in_place(store, old_id);
    if (!in_place) return std::unexpected(in_place.error());
    if (*in_place) {
      const fs::path to = agent_worktree(store.root, dst);
      // git would move the work tree inside an existing folder.
      if (entry_exists(to)) return std::unexpected(folder_taken(to));
      auto moved = git_strict(seed_args(store, {"worktree", "move", from.string(), to.string()}));
      if (!moved) return std::unexpected(moved.error());
    }
    auto renamed = git_strict(seed_args(store, {"branch", "-m", agent_branch(old_id), agent_branch(dst)}));
    if (!renamed) return std::unexpected(renamed.error());
    forget_sent_tips(store, agent_branch(old_id));
    // The folder moved with its branch: it is the one set up for the new name.
    std::error_code ec;
    fs::remove(folder_record_path(store, agent_branch(old_id)), ec);
    if (*in_place) {
      const fs::path to = agent_worktree(store.root, dst);
      if (auto recorded = record_folder(store, agent_branch(dst), to); !recorded)
        return std::unexpected(recorded.error());
      // Files restored into the folder while it moved are looked at now:
      // once recorded, the folder is looked into again only when it changes.
      if (auto settled = settle_put_back_tree(store, agent_branch(dst), to); !settled)
        return std::unexpected(settled.error());
    }
  }
  const std::string message = fmt::format("rename {} -> {}", old_id, dst);
  for (const fs::path& project : *projects) {
    const fs::path from = project / fs::path(old_id);
    if (!is_real_dir(from)) continue;
    // The commit below takes the tree whole: never files restored in it.
    if (auto settled = settle_put_back_tree(store, project_branch(project.filename().string()), project); !settled)
      return std::unexpected(settled.error());
    const fs::path to = project / fs::path(dst);
    // Moving into an existing folder would nest the old one inside it.
    if (entry_exists(to)) return std::unexpected(folder_taken(to));
    // The folder moves whole, untracked files too (git mv refuses a folder
    // that holds none it tracks); staging records the move.
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) return std::unexpected(ContextError::from_errno(ec.value(), "rename " + from.string()));
    if (auto staged = stage_heeding_restores(store, project_branch(project.filename().string()), project, false);
        !staged)
      return std::unexpected(staged.error());
    auto c = git_commit_staged(project, message);
    if (!c) return std::unexpected(c.error());
  }
  return {};
}

}  // namespace kyt::context
