#include "kyt-context/project_history.h"

#include <cstdint>
#include <set>
#include <system_error>

#include "kyt-context/context_store.h"
#include "kyt-context/git_plumbing.h"
#include "kyt-context/project_identity.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/session_log.h"

namespace kyt::context {

namespace {

std::string normalize_slashes(std::string_view path) {
  std::string out(path);
  for (char& c : out)
    if (c == '\\') c = '/';
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// The project keys of the context store's "p-<key>" branches that hold
// "<id>/project-context.md", most recently committed first.
std::vector<std::string> context_store_projects(std::string_view id) {
  std::vector<std::string> keys;
  const fs::path root = store::tracked_dir();
  std::error_code ec;
  if (!fs::is_directory(seed_git_dir(root), ec)) return keys;
  const ContextStore cs{seed_git_dir(root), root};
  auto branches = git_list_branches_by_recency(cs);
  if (!branches) return keys;
  const std::string file = std::string(id) + "/project-context.md";
  for (const std::string& branch : *branches) {
    if (branch.size() <= 2 || !branch.starts_with("p-")) continue;
    auto found = git_show_file(cs, branch, file);
    if (found && *found) keys.push_back(branch.substr(2));
  }
  return keys;
}

}  // namespace

bool path_is_under(std::string_view path, std::string_view base) {
  const std::string p = normalize_slashes(path);
  const std::string b = normalize_slashes(base);
  if (b.empty()) return false;
  if (p == b) return true;
  return p.size() > b.size() && p.starts_with(b) && p[b.size()] == '/';
}

namespace {

// The entries from the working folders, newest first; stops after `limit`.
std::vector<ProjectHistoryEntry> folder_projects(const fs::path& perch, const std::optional<std::string>& cwd,
                                                 std::set<std::string>& seen_keys, std::size_t limit) {
  std::vector<std::string> candidates;
  const auto entries = store::read_sessions_log(perch);
  for (auto it = entries.rbegin(); it != entries.rend(); ++it)
    if (it->cwd) candidates.push_back(*it->cwd);
  if (cwd) candidates.push_back(*cwd);

  const std::string tree = store::ulkery_dir().string();
  std::vector<ProjectHistoryEntry> out;
  std::set<std::string> seen_paths;
  for (const std::string& path : candidates) {
    if (out.size() >= limit) break;
    if (!seen_paths.insert(path).second) continue;
    if (path_is_under(path, tree)) continue;
    store::ProjectIdentity identity = store::project_identity(path);
    if (identity.key.empty() || !seen_keys.insert(identity.key).second) continue;
    out.push_back(ProjectHistoryEntry{identity.key, path, identity.name});
  }
  return out;
}

}  // namespace

std::vector<ProjectHistoryEntry> load_project_history(std::string_view id, const fs::path& perch,
                                                      const std::optional<std::string>& cwd) {
  std::set<std::string> seen_keys;
  std::vector<ProjectHistoryEntry> out = folder_projects(perch, cwd, seen_keys, SIZE_MAX);
  for (const std::string& key : context_store_projects(id)) {
    if (seen_keys.insert(key).second) out.push_back(ProjectHistoryEntry{key, "", key});
  }
  return out;
}

std::optional<ProjectHistoryEntry> latest_project(std::string_view id, const fs::path& perch,
                                                  const std::optional<std::string>& cwd) {
  // The folders come first in the history: the context store is asked only
  // when they name no project.
  std::set<std::string> seen_keys;
  auto first = folder_projects(perch, cwd, seen_keys, 1);
  if (!first.empty()) return std::move(first.front());
  auto keys = context_store_projects(id);
  if (keys.empty()) return std::nullopt;
  return ProjectHistoryEntry{keys.front(), "", keys.front()};
}

}  // namespace kyt::context
