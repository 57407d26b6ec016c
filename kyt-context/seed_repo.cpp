#include "kyt-context/seed_repo.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "kyt-codec/terminal_text.h"
#include "kyt-codec/utf8.h"
#include "kyt-context/git_plumbing.h"
#include "kyt-context/worktree_arrival.h"
#include "kyt-context/worktree_folder.h"
#include "kyt-context/worktree_identity.h"
#include "kyt-platform/file_lock.h"
#include "kyt-store/atomic_file.h"
#include "kyt-store/read_text_file.h"

namespace kyt::context {

namespace {

// Standard-error phrases of a configuration write that met another writer.
constexpr std::string_view kContendedPhrases[] = {
    "could not lock",     "config.lock",           "unable to access",
    "permission denied",  "could not read config", "error occurred while reading the configuration",
};

// Anything whose metadata can be read.
bool entry_exists(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

bool contended(std::string_view stderr_text) {
  std::string lower(stderr_text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return std::any_of(std::begin(kContendedPhrases), std::end(kContendedPhrases),
                     [&](std::string_view p) { return lower.find(p) != std::string::npos; });
}

ContextResult<void> init_bare(const fs::path& folder, const SeedSleep& sleep) {
  const fs::path head = folder / "HEAD";
  std::string last;
  for (int i = 0; i < kSeedInitAttempts; ++i) {
    auto out = git_strict({"init", "--bare", folder.string()});
    if (out || entry_exists(head)) return {};
    last = out.error().message();
    sleep(std::chrono::milliseconds(10 * (i + 1)));
  }
  if (entry_exists(head)) return {};
  return std::unexpected(ContextError::make(
      ContextErrc::Other,
      fmt::format("git init --bare did not produce a repo after {} attempts: {}", kSeedInitAttempts, last)));
}

ContextResult<void> set_autocrlf_false(const fs::path& folder, const SeedSleep& sleep) {
  std::string last;
  for (int d = 0; d < kSeedConfigAttempts; ++d) {
    auto read = git_plain({"-C", folder.string(), "config", "--get", "core.autocrlf"});
    if (read && git_exit_zero(*read) && store::git_stdout_text(*read) == "false") return {};
    auto write = git_plain({"-C", folder.string(), "config", "core.autocrlf", "false"});
    if (!write) return std::unexpected(write.error());
    if (git_exit_zero(*write)) return {};
    const std::string err(proto::trim_white_space(write->stderr_text));
    if (!contended(write->stderr_text)) {
      return std::unexpected(
          ContextError::make(ContextErrc::Other, fmt::format("git config {} {} failed ({}): {}", "core.autocrlf",
                                                             "false", store::git_exit_text(write->code), err)));
    }
    last = err;
    sleep(std::chrono::milliseconds(15 * (d + 1)));
  }
  return std::unexpected(ContextError::make(
      ContextErrc::Other, fmt::format("git config {} {}: config stayed contended after {} attempts: {}",
                                      "core.autocrlf", "false", kSeedConfigAttempts, last)));
}

// Waits for the exclusive lock on `folder` itself.
ContextResult<platform::FileLock> lock_folder(const fs::path& folder) {
  auto lock = platform::FileLock::acquire_folder(folder);
  if (!lock) return std::unexpected(ContextError{ContextErrc::Io, lock.error().os_error, lock.error().message()});
  return std::move(*lock);
}

bool folder_empty(const fs::path& folder) {
  std::error_code ec;
  return fs::directory_iterator(folder, ec) == fs::directory_iterator() && !ec;
}

// Registers `worktree`, a folder of `branch`'s files whose registration is
// gone, again under the name its ".git" gives: the registration's files as
// git writes them, then the index read from the branch tip, the files left
// as they are (what differs is a change of this machine's own).
ContextResult<void> register_again(const ContextStore& store, std::string_view branch, const fs::path& worktree) {
  auto text = store::read_text_file(worktree / ".git");
  if (!text) return std::unexpected(ContextError::from_store(text.error()));
  const std::string_view line = proto::trim_white_space(std::string_view(*text).substr(0, text->find('\n')));
  const fs::path named(std::string(line.substr(std::string_view("gitdir: ").size())));
  if (named.filename().empty())
    return std::unexpected(ContextError::make(ContextErrc::Other, "cannot register " + worktree.string() + " again"));
  const fs::path registration = store.seed / "worktrees" / named.filename();
  if (auto made = store::create_dir_all(registration); !made)
    return std::unexpected(ContextError::from_store(made.error()));
  std::error_code ec;
  const fs::path git_file = fs::absolute(worktree / ".git", ec);
  const std::pair<const char*, std::string> files[] = {
      {"gitdir", git_file.string() + "\n"},
      {"commondir", "../..\n"},
      {"HEAD", "ref: refs/heads/" + std::string(branch) + "\n"},
  };
  for (const auto& [file, content] : files) {
    if (auto w = store::replace_file(registration / file, content); !w)
      return std::unexpected(ContextError::from_store(w.error()));
  }
  if (auto reset = git_strict({"reset", "-q"}, worktree); !reset) return std::unexpected(reset.error());
  return {};
}

}  // namespace

ContextResult<fs::path> ensure_seed_repo(const fs::path& folder) {
  return ensure_seed_repo(folder, [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
}

ContextResult<fs::path> ensure_seed_repo(const fs::path& folder, const SeedSleep& sleep) {
  if (!entry_exists(folder / "HEAD")) {
    if (auto made = store::create_dir_all(folder); !made) return std::unexpected(ContextError::from_store(made.error()));
  }
  // git init writes "HEAD" before the rest of the repository and its
  // configuration: only the holder of the folder's lock creates, so under
  // the lock "HEAD" means a finished repository.
  auto lock = lock_folder(folder);
  if (!lock) return std::unexpected(lock.error());
  if (entry_exists(folder / "HEAD")) {
    // A repository whose refs folder was lost is no repository to git at
    // all: made again empty, every branch reads as missing and the next
    // sync makes each again at a peer's tip over its left work tree.
    if (!entry_exists(folder / "refs")) {
      for (const char* sub : {"refs/heads", "refs/tags"}) {
        if (auto made = store::create_dir_all(folder / sub); !made)
          return std::unexpected(ContextError::from_store(made.error()));
      }
    }
    return folder;
  }
  if (auto inited = init_bare(folder, sleep); !inited) return std::unexpected(inited.error());
  if (auto set = set_autocrlf_false(folder, sleep); !set) return std::unexpected(set.error());
  // git before 2.48 ignores this and records absolute links.
  (void)git_plain({"-C", folder.string(), "config", "worktree.useRelativePaths", "true"});
  return folder;
}

ContextResult<void> ensure_context_branch(const ContextStore& store, std::string_view name) {
  auto exists = git_branch_exists(store, name);
  if (!exists) return std::unexpected(exists.error());
  if (*exists) return {};
  auto tree = git_strict(seed_args(store, {"mktree"}), std::nullopt, std::string_view());
  if (!tree) return std::unexpected(tree.error());
  const std::string message = "seed " + std::string(name);
  auto commit = git_strict(seed_args(store, {"commit-tree", store::git_stdout_text(*tree), "-m", message}));
  if (!commit) return std::unexpected(commit.error());
  auto created = git_create_branch(store, name, store::git_stdout_text(*commit));
  if (created) return {};
  // Another process made the same branch meanwhile: it is there, as asked.
  auto now = git_branch_exists(store, name);
  if (now && *now) return {};
  return created;
}

ContextResult<platform::FileLock> lock_worktrees(const ContextStore& store) { return lock_folder(store.root); }

ContextResult<std::optional<platform::FileLock>> lock_worktree(const fs::path& worktree) {
  struct stat st;
  if (::lstat(worktree.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::optional<platform::FileLock>();
  auto lock = lock_folder(worktree);
  if (!lock) return std::unexpected(lock.error());
  return std::optional<platform::FileLock>(std::move(*lock));
}

ContextResult<WorktreeSetUp> ensure_worktree(const ContextStore& store, std::string_view name,
                                             const fs::path& worktree, LocalFiles local,
                                             std::vector<std::string>* clashed) {
  // git writes ".git" before it has registered and checked out the work
  // tree, and the drops below would remove a registration still in flight:
  // all of it is only safe under the store's work-tree lock.
  auto lock = lock_worktrees(store);
  if (!lock) return std::unexpected(lock.error());
  // A link, a file or another tree at the path is refused before anything
  // runs: no add, no drop of a registration, no prune of anyone's.
  auto folder = check_worktree_folder(store, name, worktree);
  if (!folder) return std::unexpected(folder.error());
  if (*folder == WorktreeFolder::Registered) return WorktreeSetUp::Present;
  if (auto branch = ensure_context_branch(store, name); !branch) return std::unexpected(branch.error());
  if (*folder == WorktreeFolder::Unregistered) {
    if (auto again = register_again(store, name, worktree); !again) return std::unexpected(again.error());
    return WorktreeSetUp::Present;
  }
  // A folder was set up here before: the one checked out now takes its place.
  const bool remade = recorded_folder(store, name).has_value() || worktree_registration(store, worktree).has_value();
  if (*folder == WorktreeFolder::Unset && local == LocalFiles::Refuse && !folder_empty(worktree)) {
    return std::unexpected(ContextError::make(
        ContextErrc::AlreadyExists,
        fmt::format("the work tree folder {} holds files but is not set up as the work tree of {} (it has no .git): "
                    "move them aside and the next use checks {} out there",
                    proto::terminal_safe_line(worktree.string()), name, name)));
  }
  const fs::path aside = arriving_worktree(worktree);
  if (auto made = store::create_dir_all(aside.parent_path()); !made) {
    return std::unexpected(ContextError::from_store(made.error()));
  }
  if (auto made = store::create_dir_all(worktree.parent_path()); !made) {
    return std::unexpected(ContextError::from_store(made.error()));
  }
  // Checked out aside and moved in (see worktree_arrival.h), so that what
  // is written into the folder meanwhile is never overwritten.
  const std::vector<std::string> add = seed_args(store, {"worktree", "add", aside.string(), name});
  if (auto cleared = clear_arriving(store, aside); !cleared) return std::unexpected(cleared.error());
  auto added = git_strict(add);
  if (!added) {
    // A failed add may have been cut off after writing ".git" (killed at
    // its time limit): that work tree is not set up, whatever ".git" says.
    // A work tree deleted by hand stays registered (and its branch counts
    // as checked out): that registration alone goes, and the add is tried
    // once more.
    if (auto cleared = clear_arriving(store, aside); !cleared) return std::unexpected(cleared.error());
    if (auto dropped = drop_worktree_registrations(store, worktree); !dropped) return std::unexpected(dropped.error());
    added = git_strict(add);
    if (!added) {
      if (auto cleared = clear_arriving(store, aside); !cleared) return std::unexpected(cleared.error());
      return std::unexpected(added.error());
    }
  }
  if (auto moved = move_in_worktree(store, aside, worktree, clashed); !moved) return std::unexpected(moved.error());
  if (auto recorded = record_folder(store, name, worktree); !recorded) return std::unexpected(recorded.error());
  return remade ? WorktreeSetUp::Remade : WorktreeSetUp::CheckedOut;
}

}  // namespace kyt::context
