#include "kyt-context/worktree_staging.h"

#include <sys/stat.h>

#include <algorithm>

#include "kyt-context/git_plumbing.h"

#include "kyt-platform/folder_access.h"

namespace kyt::context {

namespace fs = std::filesystem;

std::vector<std::string> unsyncable_entries(const fs::path& worktree) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(worktree, fs::directory_options::none, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it.depth() == 0 && it->path().filename() == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    bool plain = S_ISREG(st.st_mode);
    if (S_ISDIR(st.st_mode)) {
      struct stat inner;
      plain = ::lstat((it->path() / ".git").c_str(), &inner) != 0;
      // A folder that cannot be read is left out whole: what it holds is
      // not known, and staging it could record its files as removed.
      if (plain && platform::unreadable_folder(it->path())) plain = false;
      if (!plain) it.disable_recursion_pending();
    }
    if (!plain) out.push_back(it->path().lexically_relative(worktree).generic_string());
  }
  std::ranges::sort(out);
  return out;
}

ContextResult<void> stage_worktree(const fs::path& worktree, bool with_removals, std::vector<std::string>* left_out) {
  const std::vector<std::string> skipped = unsyncable_entries(worktree);
  // Pathspecs on standard input: a work tree may hold more entries to leave
  // out than one command line holds.
  std::vector<std::string> add{"add"};
  if (with_removals) add.emplace_back("-A");
  add.insert(add.end(), {"--pathspec-from-file=-", "--pathspec-file-nul"});
  std::string specs = std::string(".") + '\0';
  for (const std::string& p : skipped) specs += ":(exclude,literal)" + p + '\0';
  if (auto staged = git_strict(add, worktree, std::string_view(specs)); !staged)
    return std::unexpected(staged.error());
  if (!skipped.empty()) {
    std::string dropped_specs;
    for (const std::string& p : skipped) dropped_specs += ":(literal)" + p + '\0';
    if (auto dropped = git_strict({"rm", "--cached", "-r", "-q", "--ignore-unmatch", "--pathspec-from-file=-",
                                   "--pathspec-file-nul"},
                                  worktree, std::string_view(dropped_specs));
        !dropped)
      return std::unexpected(dropped.error());
  }
  if (left_out) *left_out = skipped;
  return {};
}

}  // namespace kyt::context
