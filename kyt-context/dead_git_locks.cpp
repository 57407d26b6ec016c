/*
 * Finds lock files in a seed repository that no running git process accounts for, and deletes
 * them. Evidence comes from /proc: each git process yields a set of folders, and a lock counts as
 * held when one of those folders lies under the tree the lock belongs to. The removal takes that
 * snapshot twice, around the listing of locks, and a lock has to pass both checks plus an age
 * check. Doubt counts as held: one unreadable git of this user stops all removal.
 */
#include "kyt-context/dead_git_locks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <string_view>
#include <system_error>

#include "kyt-platform/process_facts.h"
#include "kyt-store/read_text_file.h"

namespace kyt::context {

namespace {

// A two-hex-digit folder of loose objects: many files, never a lock.
bool loose_object_folder(const fs::path& rel) {
  // An empty relative path has no first component to dereference, hence the test. "objects/ab"
  // matches, while "objects/pack" does not, so the walk still enters the pack folder.
  const std::string first = rel.begin() == rel.end() ? std::string() : rel.begin()->string();
  if (first != "objects") return false;
  const std::string name = rel.filename().string();
  return name.size() == 2 && std::ranges::all_of(name, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Compares whole path components, so "/s/store2" is not under "/s/store", and a folder is under
// itself. An empty root matches every path; callers must rule that out first.
bool under(const fs::path& path, const fs::path& root) {
  const auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return r == root.end();
}

// Symbolic links have to be resolved because the /proc links compared with these paths are already
// resolved. The weak form also accepts a path whose tail does not exist.
fs::path canonical_or_same(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(path, ec);
  return ec ? path.lexically_normal() : out;
}

// The NUL-separated words of a /proc file (cmdline, environ); none when it
// cannot be read (another user's environment).
std::optional<std::vector<std::string>> proc_words(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string raw;
  char buf[8192];
  for (;;) {
    // Read up to end of file, since /proc files report no usable size. An error other than EINTR
    // ends the loop and keeps what was read so far.
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::vector<std::string> words;
  std::size_t start = 0;
  // A closing NUL adds no extra word: "git\0log\0" gives "git" and "log". Empty words in the
  // middle are kept, so option values stay in their places.
  while (start < raw.size()) {
    const std::size_t end = raw.find('\0', start);
    words.push_back(raw.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return words;
}

// The folders git's own options and variables point it at, as given.
std::vector<std::string> named_git_folders(const std::vector<std::string>& args,
                                           const std::vector<std::string>& env) {
  std::vector<std::string> out;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (!a.starts_with("-")) break;  // the subcommand: its own options name no repository
    for (const std::string_view option : {std::string_view("--git-dir"), std::string_view("--work-tree")}) {
      if (a == option && i + 1 < args.size()) out.push_back(args[++i]);
      else if (a.starts_with(option) && a.size() > option.size() && a[option.size()] == '=')
        out.emplace_back(a.substr(option.size() + 1));
    }
    // The value of such an option must be skipped, or a value without a dash would pass for the
    // subcommand and end the scan before a later --git-dir. The folder given to -C needs no entry
    // here, as git changes into it and its working folder shows it.
    if (a == "-C" || a == "-c" || a == "--namespace" || a == "--exec-path" || a == "--super-prefix") ++i;
  }
  constexpr std::array<std::string_view, 4> kNames = {"GIT_DIR=", "GIT_WORK_TREE=", "GIT_COMMON_DIR=",
                                                      "GIT_INDEX_FILE="};
  for (const std::string& entry : env)
    for (const std::string_view name : kNames)
      if (entry.starts_with(name) && entry.size() > name.size()) out.push_back(entry.substr(name.size()));
  return out;
}

// The work tree folder a registration's "gitdir" file names; empty when unreadable.
fs::path registered_work_tree(const fs::path& registration) {
  auto text = store::read_text_file(registration / "gitdir");
  if (!text) return {};
  std::string line = text->substr(0, text->find('\n'));
  if (line.empty()) return {};
  // The file names the ".git" entry inside the work tree, so "/w/a/.git" gives "/w/a".
  return canonical_or_same(fs::path(line).parent_path());
}

}  // namespace

std::vector<fs::path> git_lock_files(const fs::path& seed) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(seed, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code type_ec;
    // The status of the link itself is asked, so a symbolic link is neither a folder nor a regular
    // file here and is never listed.
    const fs::file_status st = it->symlink_status(type_ec);
    if (type_ec) continue;
    if (fs::is_directory(st)) {
      if (loose_object_folder(it->path().lexically_relative(seed))) it.disable_recursion_pending();
      continue;
    }
    if (fs::is_regular_file(st) && it->path().extension() == ".lock") out.push_back(it->path());
  }
  std::ranges::sort(out);
  return out;
}

LiveGitFolders live_git_folders() {
  LiveGitFolders out;
  const pid_t self = ::getpid();
  for (const auto& [pid, parent] : platform::process_table()) {
    if (static_cast<pid_t>(pid) == self) continue;
    const std::optional<std::string> image = platform::process_image_name(pid);
    if (!image || !(*image == "git" || image->starts_with("git-"))) continue;
    // A zombie has already closed its files but stays in the process table until its parent reaps
    // it.
    if (platform::process_state(pid) == 'Z') continue;
    const fs::path proc = fs::path("/proc") / std::to_string(pid);
    std::error_code cwd_ec;
    const fs::path cwd = fs::read_symlink(proc / "cwd", cwd_ec);
    if (cwd_ec) {
      struct stat st;
      // Gone meanwhile, or another user's that could not write here.
      if (::stat(proc.c_str(), &st) == 0 && st.st_uid == ::getuid()) out.unreadable = true;
      continue;
    }
    out.folders.push_back(cwd);
    const std::vector<std::string> args = proc_words(proc / "cmdline").value_or(std::vector<std::string>{});
    const std::vector<std::string> env = proc_words(proc / "environ").value_or(std::vector<std::string>{});
    for (const std::string& named : named_git_folders(args, env)) {
      const fs::path p(named);
      // Relative names count from that git's working folder, not ours: ".git" with a working
      // folder of "/w/a" becomes "/w/a/.git".
      out.folders.push_back(canonical_or_same(p.is_absolute() ? p : cwd / p));
    }
    std::error_code fd_ec;
    for (fs::directory_iterator it(proc / "fd", fd_ec), end; !fd_ec && it != end; it.increment(fd_ec)) {
      std::error_code link_ec;
      const fs::path target = fs::read_symlink(it->path(), link_ec);
      // Pipes and sockets read as names like "pipe:[123]", which are not absolute and name no
      // folder.
      if (!link_ec && target.is_absolute()) out.folders.push_back(target);
    }
  }
  return out;
}

bool lock_held(const LiveGitFolders& gits, const fs::path& root, const fs::path& seed, const fs::path& lock) {
  if (gits.unreadable) return true;
  const fs::path store = canonical_or_same(root);
  const fs::path seed_dir = canonical_or_same(seed);
  const fs::path rel = canonical_or_same(lock).lexically_relative(seed_dir);
  auto part = rel.begin();
  // A component must follow the registration's name: "worktrees/a/index.lock" is judged by work
  // tree "a" alone, but a file directly in "worktrees" falls through to the store-wide test.
  if (part != rel.end() && *part == "worktrees" && ++part != rel.end() && std::next(part) != rel.end()) {
    const fs::path registration = seed_dir / "worktrees" / *part;
    const fs::path tree = registered_work_tree(registration);
    return std::ranges::any_of(gits.folders, [&](const fs::path& f) {
      // Without the empty check, an unreadable "gitdir" file would make every git on the machine a
      // holder.
      return under(f, registration) || (!tree.empty() && under(f, tree));
    });
  }
  return std::ranges::any_of(gits.folders, [&](const fs::path& f) { return under(f, store); });
}

bool git_runs_in(const fs::path& root) {
  const LiveGitFolders gits = live_git_folders();
  if (gits.unreadable) return true;
  const fs::path store = canonical_or_same(root);
  return std::ranges::any_of(gits.folders, [&](const fs::path& f) { return under(f, store); });
}

std::vector<fs::path> remove_dead_git_locks(const ContextStore& store) {
  std::vector<fs::path> removed;
  // File times come from a coarser clock: a second of slack.
  const fs::file_time_type asked = fs::file_time_type::clock::now() - std::chrono::seconds(1);
  const LiveGitFolders before = live_git_folders();
  if (before.unreadable) return removed;
  std::vector<fs::path> locks = git_lock_files(store.seed);
  std::erase_if(locks, [&](const fs::path& lock) { return lock_held(before, store.root, store.seed, lock); });
  if (locks.empty()) return removed;
  // A git started after the first snapshot may have taken over a listed lock, so the processes are
  // asked again before anything is deleted.
  const LiveGitFolders after = live_git_folders();
  for (const fs::path& lock : locks) {
    if (lock_held(after, store.root, store.seed, lock)) continue;
    std::error_code ec;
    const fs::file_time_type changed = fs::last_write_time(lock, ec);
    // With a start at 10.0 s, `asked` is 9.0 s: a lock changed at 9.4 s stays, one from 8.9 s may
    // go. A lock whose time cannot be read stays too.
    if (ec || changed >= asked) continue;
    // A lock that vanished meanwhile makes remove return false without an error, so the result
    // lists only files deleted by this call.
    if (fs::remove(lock, ec) && !ec) removed.push_back(lock);
  }
  return removed;
}

}  // namespace kyt::context
