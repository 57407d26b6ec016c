/*
 * Maps agent ids and project keys to branch names and work tree paths, and gives access to the
 * files there in a fixed order of steps. An ensure function checks the names, sets up the work
 * tree, locks it, settles a put-back folder and answers a path; the caller then writes the file
 * itself. A commit function takes the lock anew and repeats the folder checks, since the tree may
 * have changed while the caller was writing. All lasting state is on disk: a ContextStore holds
 * just two paths.
 */
#include "kyt-context/context_store.h"

#include "kyt-context/commit_machine.h"
#include "kyt-context/sent_tips.h"

#include <fmt/format.h>

#include "kyt-codec/terminal_text.h"
#include "kyt-context/git_plumbing.h"
#include "kyt-context/seed_repo.h"
#include "kyt-context/worktree_folder.h"
#include "kyt-context/worktree_put_back.h"
#include "kyt-platform/data_home.h"
#include "kyt-proto/endpoint_id.h"
#include "kyt-store/atomic_file.h"

namespace kyt::context {

// The seed path kept is the one ensure_seed_repo answers, so a store returned from here has its
// repository in place. The root is kept as given.
ContextResult<ContextStore> ContextStore::open(const fs::path& root) {
  auto seed = ensure_seed_repo(seed_git_dir(root));
  if (!seed) return std::unexpected(seed.error());
  return ContextStore{*seed, root};
}

// A data home failure comes as another error type, so its text is carried over under the code
// Other. Failures from open keep their own code.
ContextResult<ContextStore> context_store_root() {
  auto home = platform::data_home();
  if (!home) return std::unexpected(ContextError::make(ContextErrc::Other, home.error().message()));
  return ContextStore::open(*home / "tracked");
}

fs::path seed_git_dir(const fs::path& root) { return root / ".seed.git"; }

// The prefixes keep an agent and a project of one name apart in the shared seed repository: "web"
// gives "a-web" and "p-web". They also keep an id such as "-n" from starting the branch name with
// a dash, which git would read as an option.
std::string agent_branch(std::string_view id) { return "a-" + std::string(id); }
std::string project_branch(std::string_view key) { return "p-" + std::string(key); }

std::optional<fs::path> context_branch_worktree(const fs::path& root, std::string_view branch) {
  // The size test has to come first, because substr(2) throws on a shorter string. "a-" gets past
  // it with an empty rest, which the id rule then refuses.
  if (branch.size() < 2 || !proto::validate_endpoint_id(branch.substr(2))) return std::nullopt;
  if (branch.starts_with("a-")) return agent_worktree(root, branch.substr(2));
  if (branch.starts_with("p-")) return project_worktree(root, branch.substr(2));
  return std::nullopt;
}

// Joining a path that is itself absolute drops the root, and ".." climbs out of it, so the name
// has to have passed check_context_name before the result is used on disk.
fs::path agent_worktree(const fs::path& root, std::string_view id) { return root / "agents" / fs::path(id); }
fs::path project_worktree(const fs::path& root, std::string_view key) { return root / "projects" / fs::path(key); }

fs::path live_role_path(const fs::path& root, std::string_view id) {
  return agent_worktree(root, id) / "live-role.md";
}

fs::path live_context_path(const fs::path& root, std::string_view id) {
  return agent_worktree(root, id) / "live-context.md";
}

// One project work tree holds a folder for each of its agents, so committing the project takes in
// the changes of all of them, not just this agent's.
fs::path project_context_path(const fs::path& root, std::string_view key, std::string_view id) {
  return project_worktree(root, key) / fs::path(id) / "project-context.md";
}

ContextResult<void> check_context_name(std::string_view name) {
  auto valid = proto::validate_endpoint_id(name);
  if (!valid) return std::unexpected(ContextError::make(ContextErrc::InvalidInput, valid.error().message()));
  return {};
}

namespace {

// A ref put back older than what this machine already sent (the store
// restored from a backup) goes forward to it first, told in one line.
ContextResult<void> forward_to_sent_tip(const ContextStore& store, std::string_view branch, const fs::path& worktree,
                                        std::vector<std::string>* notes) {
  // Both callers hold the work tree's lock here, as the folder moves along with the ref. With null
  // `notes` the move still happens and just goes untold.
  auto moved = bring_ref_to_sent_tip(store, branch);
  if (!moved) return std::unexpected(moved.error());
  if (*moved && notes)
    notes->push_back(fmt::format(
        "the branch was at an older commit than the {} this machine already sent (the store restored from a "
        "backup): brought forward to it, and the work tree folder {} with it",
        (*moved)->substr(0, 12), proto::terminal_safe_line(worktree.string())));
  return {};
}

// The two live files of an agent share one work tree, so setting it up for one serves the other as
// well. For "scout" and "live-role.md" the answer is <root>/agents/scout/live-role.md, whether or
// not that file exists yet.
ContextResult<fs::path> ensure_agent_file(const ContextStore& store, std::string_view id, const char* file,
                                          std::vector<std::string>* notes) {
  if (auto ok = check_context_name(id); !ok) return std::unexpected(ok.error());
  const fs::path worktree = agent_worktree(store.root, id);
  const std::string branch = agent_branch(id);
  auto ready = ensure_worktree(store, branch, worktree);
  if (!ready) return std::unexpected(ready.error());
  // Remade means a folder had been there before; a first set-up gives no note.
  if (*ready == WorktreeSetUp::Remade && notes)
    notes->push_back(fmt::format("the work tree folder {} was gone: checked out again at the branch's tip",
                                 proto::terminal_safe_line(worktree.string())));
  // What the caller writes next goes on the tip, not on a put-back folder's older files.
  auto held = lock_worktree(worktree);
  // The lock lasts until this function returns, so it covers the two steps below but not the
  // caller's later write.
  if (!held) return std::unexpected(held.error());
  // This has to precede the settling, which brings the folder to the branch's tip: the other way
  // round, the folder would be matched to the older commit.
  if (auto forward = forward_to_sent_tip(store, branch, worktree, notes); !forward)
    return std::unexpected(forward.error());
  // The lighter check keeps repeated ensures cheap: on a work tree that is set up and unchanged no
  // git runs. Commits use the default check instead.
  auto settled = settle_put_back_tree(store, branch, worktree, RestoreCheck::WhenFolderChanged);
  if (!settled) return std::unexpected(settled.error());
  if (*settled && notes) notes->push_back(put_back_text(worktree, **settled));
  return worktree / file;
}

}  // namespace

ContextResult<fs::path> ensure_live_role(const ContextStore& store, std::string_view id,
                                         std::vector<std::string>* notes) {
  return ensure_agent_file(store, id, "live-role.md", notes);
}

ContextResult<fs::path> ensure_live_context(const ContextStore& store, std::string_view id,
                                            std::vector<std::string>* notes) {
  return ensure_agent_file(store, id, "live-context.md", notes);
}

ContextResult<fs::path> ensure_project_context(const ContextStore& store, std::string_view key,
                                               std::string_view id) {
  // Both names become parts of the path, so both are checked before any folder or branch is made.
  if (auto ok = check_context_name(key); !ok) return std::unexpected(ok.error());
  if (auto ok = check_context_name(id); !ok) return std::unexpected(ok.error());
  const fs::path path = project_context_path(store.root, key, id);
  const fs::path worktree = project_worktree(store.root, key);
  if (auto ready = ensure_worktree(store, project_branch(key), worktree); !ready) return std::unexpected(ready.error());
  {
    // The inner block ends the lock before the agent's folder is made. That step needs no lock
    // against commits, since git does not track empty folders and the new one adds nothing to a
    // stage.
    auto held = lock_worktree(worktree);
    if (!held) return std::unexpected(held.error());
    if (auto settled = settle_put_back_tree(store, project_branch(key), worktree, RestoreCheck::WhenFolderChanged);
        !settled)
      return std::unexpected(settled.error());
  }
  if (auto made = store::create_dir_all(path.parent_path()); !made) {
    return std::unexpected(ContextError::from_store(made.error()));
  }
  return path;
}

namespace {

// Commits the work tree of `branch` at `worktree` under its lock, once it
// is the folder the store set up for it: git run in a link, in another
// tree or in a folder without ".git" (git would look for a repository
// above it) would commit elsewhere.
ContextResult<std::optional<std::string>> commit_worktree(const ContextStore& store, std::string_view branch,
                                                          const fs::path& worktree, std::string_view message,
                                                          std::vector<std::string>* left_out,
                                                          std::vector<std::string>* notes) {
  auto held = lock_worktree(worktree);
  if (!held) return std::unexpected(held.error());
  auto folder = check_worktree_folder(store, branch, worktree);
  if (!folder) return std::unexpected(folder.error());
  if (*folder != WorktreeFolder::Registered) {
    return std::unexpected(ContextError::make(
        ContextErrc::Other, fmt::format("the work tree folder {} is not set up as the work tree of {}",
                                        proto::terminal_safe_line(worktree.string()), branch)));
  }
  // Done before staging so that the new commit has the sent commit below it, instead of starting a
  // second line of history from an older one.
  if (auto forward = forward_to_sent_tip(store, branch, worktree, notes); !forward)
    return std::unexpected(forward.error());
  // Never the older files of a folder put back over the tip's.
  auto settled = settle_put_back_tree(store, branch, worktree);
  if (!settled) return std::unexpected(with_time_limit_hint(settled.error(), worktree));
  if (*settled && notes) notes->push_back(put_back_text(worktree, **settled));
  // A restore that lands once the tree was looked at is seen in what the
  // stage took in.
  auto staged = stage_heeding_restores(store, branch, worktree, false, left_out);
  if (!staged) return std::unexpected(with_time_limit_hint(staged.error(), worktree));
  if (*staged && notes) notes->push_back(put_back_text(worktree, **staged));
  // Signed as this machine's, so another machine's restore check tells
  // this machine's texts from its own.
  auto tag = machine_tag(store);
  if (!tag) return std::unexpected(tag.error());
  // Answers nullopt when the stage matches the tip; that passes through as success, so callers
  // have to tell "no commit" from a failure.
  auto committed = git_commit_staged(worktree, with_machine_trailer(message, *tag));
  if (!committed) return std::unexpected(with_time_limit_hint(committed.error(), worktree));
  // The commit exists by now, so failing to record the tip does not turn the answer into an error.
  // Without a new commit there is nothing to record.
  if (*committed) (void)record_branch_tip(store, branch);
  return committed;
}

}  // namespace

ContextResult<std::optional<std::string>> commit_agent_context(const ContextStore& store, std::string_view id,
                                                               std::string_view message,
                                                               std::vector<std::string>* left_out,
                                                               std::vector<std::string>* notes) {
  if (auto ok = check_context_name(id); !ok) return std::unexpected(ok.error());
  return commit_worktree(store, agent_branch(id), agent_worktree(store.root, id), message, left_out, notes);
}

ContextResult<std::optional<std::string>> commit_project_context(const ContextStore& store, std::string_view key,
                                                                 std::string_view message) {
  if (auto ok = check_context_name(key); !ok) return std::unexpected(ok.error());
  // With both lists null, left-out paths and put-back notes of a project commit are not reported,
  // though the same steps run as for an agent.
  return commit_worktree(store, project_branch(key), project_worktree(store.root, key), message, nullptr, nullptr);
}

}  // namespace kyt::context
