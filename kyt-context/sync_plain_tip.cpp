/*
 * Makes a commit whose tree lacks the entries of a fetched commit that are not plain files, by way
 * of git's ls-tree, mktree and commit-tree. plain_files_tip collects the paths to drop, then has
 * rebuild_folder remake each folder above one, deepest first. New tree ids pass from child to
 * parent through the map `rebuilt`, and the one under "" becomes the new commit's tree. A folder
 * with nothing dropped beneath it keeps its old tree id.
 */
#include "kyt-context/sync_plain_tip.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "kyt-codec/terminal_text.h"

namespace kyt::context {

namespace {

// How long the message naming the entries left out may grow.
constexpr std::size_t kLeftOutMessageMax = 16 * 1024;

std::string parent_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

// The tree of `fetched` at folder `dir` ("" for the top) less the entries
// in `dropped`, with the folders in `rebuilt` replaced (an empty id: gone).
ContextResult<std::string> rebuild_folder(const ContextStore& store, std::string_view fetched, const std::string& dir,
                                          const std::set<std::string>& dropped,
                                          const std::map<std::string, std::string>& rebuilt) {
  const std::string object = dir.empty() ? std::string(fetched) + "^{tree}" : std::string(fetched) + ":" + dir;
  auto listed = git_strict(seed_args(store, {"ls-tree", "-z", "--end-of-options", object}));
  if (!listed) return std::unexpected(listed.error());
  std::string listing;
  bool kept_any = false;
  std::string_view rest = listed->stdout_bytes;
  while (!rest.empty()) {
    const std::string_view record = take_nul_field(rest);
    const std::size_t tab = record.find('\t');
    if (tab == std::string_view::npos) continue;
    const std::string_view name = record.substr(tab + 1);
    const std::string full = dir.empty() ? std::string(name) : dir + "/" + std::string(name);
    if (dropped.contains(full)) continue;
    // A record not replaced below goes back unchanged: `mktree -z` reads the format that `ls-tree
    // -z` writes.
    std::string line(record);
    if (auto folder = rebuilt.find(full); folder != rebuilt.end()) {
      if (folder->second.empty()) continue;
      line = fmt::format("040000 tree {}\t{}", folder->second, name);
    }
    listing += line;
    listing += '\0';
    kept_any = true;
  }
  // A folder left with nothing reports an empty id, which makes its parent skip it. The top must
  // still give a tree, even an empty one, for commit-tree to use.
  if (!kept_any && !dir.empty()) return std::string();
  auto made = git_strict(seed_args(store, {"mktree", "-z"}), std::nullopt, std::string_view(listing));
  if (!made) return std::unexpected(made.error());
  return store::git_stdout_text(*made);
}

}  // namespace

bool plain_file_entry(const TreeEntry& entry) {
  // The mode matters as well as the type: git stores a symbolic link as a blob too, with mode
  // 120000.
  return entry.type == "blob" && (entry.mode == "100644" || entry.mode == "100755");
}

ContextResult<std::string> plain_files_tip(const ContextStore& store, std::string_view fetched,
                                           std::vector<TreeEntry>& entries, std::vector<std::string>& left_out) {
  std::set<std::string> dropped;
  for (const TreeEntry& e : entries)
    if (!plain_file_entry(e)) dropped.insert(e.path);
  if (dropped.empty()) return std::string(fetched);
  // Both output arguments change before git runs, so they stay changed when a later step fails.
  std::erase_if(entries, [&](const TreeEntry& e) { return dropped.contains(e.path); });
  left_out.assign(dropped.begin(), dropped.end());

  // Every folder on the way to a dropped entry, deepest first.
  std::set<std::string> folders;
  for (const std::string& p : dropped) {
    // For `a/b/link` this adds `a/b`, `a` and "". The top has to end the loop, since the parent of
    // "" is "" again.
    for (std::string dir = parent_of(p);; dir = parent_of(dir)) {
      folders.insert(dir);
      if (dir.empty()) break;
    }
  }
  std::vector<std::string> order(folders.begin(), folders.end());
  std::ranges::sort(order, [](const std::string& x, const std::string& y) {
    // Depth is the slashes plus one for a non-empty path: "" is 0, `a` is 1, `a/b` is 2. Without
    // the added one, "" and `a` would tie, and the top could be rebuilt before the new id of `a`
    // is known.
    return std::ranges::count(x, '/') + !x.empty() > std::ranges::count(y, '/') + !y.empty();
  });
  std::map<std::string, std::string> rebuilt;
  for (const std::string& dir : order) {
    auto id = rebuild_folder(store, fetched, dir, dropped, rebuilt);
    if (!id) return std::unexpected(id.error());
    rebuilt.emplace(dir, std::move(*id));
  }
  // A bounded message, on standard input: a tree may leave out more entries
  // than one argument holds.
  std::string message = "left out (not plain files):";
  std::size_t named = 0;
  for (const std::string& p : left_out) {
    const std::string one = " " + proto::terminal_safe_line(p);
    // The first path that does not fit ends the list, even if a later one would, so `named` counts
    // a leading run of `left_out` and the remainder is given as a number.
    if (message.size() + one.size() > kLeftOutMessageMax) break;
    message += one;
    ++named;
  }
  if (named < left_out.size()) message += fmt::format(" and {} more", left_out.size() - named);
  auto commit = git_strict(seed_args(store, {"commit-tree", rebuilt.at(""), "-p", fetched, "-F", "-"}),
                           std::nullopt, std::string_view(message));
  if (!commit) return std::unexpected(commit.error());
  return store::git_stdout_text(*commit);
}

}  // namespace kyt::context
