/*
 * Merges two sources into one list of projects: the folders an endpoint's sessions ran in, and the
 * context-store branches that hold a file for it. folder_projects() walks the folders from newest
 * to oldest and records the keys it takes; history() then adds only the branch keys not yet
 * recorded, so a folder entry wins over a branch of the same key. latest() goes the same way but
 * stops at the first hit. The loader's caches fill on demand, are not refreshed and have no lock,
 * so one loader serves one thread at a time.
 */
#include "kyt-context/project_history.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "kyt-context/context_store.h"
#include "kyt-context/git_plumbing.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/session_log.h"

namespace kyt::context {

namespace {

std::string_view trigger_text(store::SessionTrigger t) {
  switch (t) {
    case store::SessionTrigger::Boot: return "boot";
    case store::SessionTrigger::Clear: return "clear";
    case store::SessionTrigger::Compact: break;
  }
  return "compact";
}

}  // namespace

// The context store's "p-<key>" branches, most recently committed first,
// each with the set of file paths it holds; read once.
struct ProjectHistoryLoader::ContextIndex {
  std::vector<std::pair<std::string, std::unordered_set<std::string>>> branches;
};

ProjectHistoryLoader::ProjectHistoryLoader() : tree_(store::ulkery_dir().string()) {}
// Defined here because the unique_ptr member can delete a ContextIndex only where that type is
// complete.
ProjectHistoryLoader::~ProjectHistoryLoader() = default;

// Returned references stay valid as the cache grows, since std::map never moves its nodes and
// nothing here erases one. The lookup is by exact text, so "/a" and "/a/" are resolved separately.
const store::ProjectIdentity& ProjectHistoryLoader::identity(const std::string& folder) {
  auto found = identities_.find(folder);
  if (found == identities_.end()) found = identities_.emplace(folder, store::project_identity(folder)).first;
  return found->second;
}

void ProjectHistoryLoader::prefetch_latest(
    const std::vector<std::pair<fs::path, std::optional<std::string>>>& perches) {
  std::vector<std::string> folders;
  std::set<std::string> seen;
  for (const auto& [perch, cwd] : perches) {
    const auto entries = store::read_sessions_log(perch);
    std::optional<std::string> newest;
    // Picks the folder that folder_projects() would resolve first: the newest logged one outside
    // the perch tree, then the info.json one. If the two disagreed, latest() would not find its
    // answer ready.
    for (auto it = entries.rbegin(); it != entries.rend() && !newest; ++it)
      if (it->cwd && !path_is_under(*it->cwd, tree_)) newest = it->cwd;
    if (!newest && cwd && !path_is_under(*cwd, tree_)) newest = cwd;
    if (newest && !identities_.contains(*newest) && seen.insert(*newest).second) folders.push_back(*newest);
  }
  if (folders.size() < 2) return;
  // A few threads, each resolving every n-th folder.
  const std::size_t workers = std::min<std::size_t>(8, folders.size());
  // Sized up front so that each thread writes only its own slots and needs no lock; identities_ is
  // filled after the joins, back on the calling thread.
  std::vector<store::ProjectIdentity> found(folders.size());
  std::vector<std::thread> threads;
  for (std::size_t w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      // With 10 folders there are 8 workers: worker 0 takes 0 and 8, worker 1 takes 1 and 9, the
      // others one each.
      for (std::size_t i = w; i < folders.size(); i += workers) found[i] = store::project_identity(folders[i]);
    });
  }
  for (std::thread& t : threads) t.join();
  for (std::size_t i = 0; i < folders.size(); ++i) identities_.emplace(folders[i], std::move(found[i]));
}

std::vector<std::string> ProjectHistoryLoader::context_projects(std::string_view id) {
  // The index is set before anything is read, so a missing store or a failed listing is remembered
  // as empty and not tried again.
  if (!index_) {
    index_ = std::make_unique<ContextIndex>();
    const fs::path root = store::tracked_dir();
    std::error_code ec;
    if (fs::is_directory(seed_git_dir(root), ec)) {
      const ContextStore cs{seed_git_dir(root), root};
      if (auto branches = git_list_branches_by_recency(cs)) {
        for (const std::string& branch : *branches) {
          // A bare "p-" would leave an empty key, so the name must be longer than the prefix.
          if (branch.size() <= 2 || !branch.starts_with("p-")) continue;
          auto files = git_list_tree(cs, branch);
          if (!files) continue;
          index_->branches.emplace_back(branch.substr(2),
                                        std::unordered_set<std::string>(files->begin(), files->end()));
        }
      }
    }
  }
  std::vector<std::string> keys;
  const std::string file = std::string(id) + "/project-context.md";
  for (const auto& [key, files] : index_->branches)
    if (files.contains(file)) keys.push_back(key);
  return keys;
}

// seen_keys is both input and output: keys already in it are skipped and those of the returned
// entries are added, which lets history() continue with the same set.
std::vector<ProjectHistoryEntry> ProjectHistoryLoader::folder_projects(const fs::path& perch,
                                                                       const std::optional<std::string>& cwd,
                                                                       std::set<std::string>& seen_keys,
                                                                       std::size_t limit) {
  std::vector<std::string> candidates;
  const auto entries = store::read_sessions_log(perch);
  for (auto it = entries.rbegin(); it != entries.rend(); ++it)
    if (it->cwd) candidates.push_back(*it->cwd);
  if (cwd) candidates.push_back(*cwd);

  std::vector<ProjectHistoryEntry> out;
  std::set<std::string> seen_paths;
  for (const std::string& path : candidates) {
    if (out.size() >= limit) break;
    // The cheap text checks run before identity(), which may have to start git.
    if (!seen_paths.insert(path).second) continue;
    if (path_is_under(path, tree_)) continue;
    const store::ProjectIdentity& id = identity(path);
    // Two folders can share a key, such as "Alpha" and "alpha"; the newer one, met first, supplies
    // the path and name.
    if (id.key.empty() || !seen_keys.insert(id.key).second) continue;
    out.push_back(ProjectHistoryEntry{id.key, path, id.name});
  }
  return out;
}

std::vector<ProjectHistoryEntry> ProjectHistoryLoader::history(std::string_view id, const fs::path& perch,
                                                               const std::optional<std::string>& cwd) {
  std::set<std::string> seen_keys;
  std::vector<ProjectHistoryEntry> out = folder_projects(perch, cwd, seen_keys, SIZE_MAX);
  for (const std::string& key : context_projects(id)) {
    if (seen_keys.insert(key).second) out.push_back(ProjectHistoryEntry{key, "", key});
  }
  return out;
}

std::optional<ProjectHistoryEntry> ProjectHistoryLoader::latest(std::string_view id, const fs::path& perch,
                                                                const std::optional<std::string>& cwd) {
  std::set<std::string> seen_keys;
  auto first = folder_projects(perch, cwd, seen_keys, 1);
  if (!first.empty()) return std::move(first.front());
  auto keys = context_projects(id);
  if (keys.empty()) return std::nullopt;
  return ProjectHistoryEntry{keys.front(), "", keys.front()};
}

std::vector<SessionLedgerRow> ProjectHistoryLoader::ledger(const fs::path& perch) {
  std::vector<SessionLedgerRow> rows;
  // The cap applies before the filter: if one of 64 entries lies in the perch tree, 63 rows come
  // back. Entries without a cwd are kept.
  for (const store::SessionEntry& e : store::last_session_entries(perch, kSessionLedgerMax)) {
    if (e.cwd && path_is_under(*e.cwd, tree_)) continue;
    SessionLedgerRow row;
    row.session_id = e.session_id;
    row.ts = e.ts;
    row.trigger = std::string(trigger_text(e.trigger));
    if (e.cwd) row.project = identity(*e.cwd).name;
    row.cwd = e.cwd;
    row.adapter = e.adapter;
    rows.push_back(std::move(row));
  }
  std::reverse(rows.begin(), rows.end());
  return rows;
}

std::vector<ProjectHistoryEntry> load_project_history(std::string_view id, const fs::path& perch,
                                                      const std::optional<std::string>& cwd) {
  return ProjectHistoryLoader().history(id, perch, cwd);
}

std::optional<ProjectHistoryEntry> latest_project(std::string_view id, const fs::path& perch,
                                                  const std::optional<std::string>& cwd) {
  return ProjectHistoryLoader().latest(id, perch, cwd);
}

std::vector<SessionLedgerRow> load_session_ledger(const fs::path& perch) { return ProjectHistoryLoader().ledger(perch); }

std::string normalize_path_slashes(std::string_view path) {
  std::string out(path);
  for (char& c : out)
    if (c == '\\') c = '/';
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

bool path_is_under(std::string_view path, std::string_view base) {
  const std::string p = normalize_path_slashes(path);
  const std::string b = normalize_path_slashes(base);
  // A base of "/" is also empty once normalised, so it contains nothing.
  if (b.empty()) return false;
  if (p == b) return true;
  // The character after the base must be a slash: "/ab" starts with "/a" but has 'b' there, so it
  // is not under it.
  return p.size() > b.size() && p.starts_with(b) && p[b.size()] == '/';
}

std::string parent_folder_name(std::string_view path) {
  std::string_view p = path;
  while (!p.empty() && (p.back() == '/' || p.back() == '\\')) p.remove_suffix(1);
  const std::size_t cut = p.find_last_of("/\\");
  if (cut == std::string_view::npos) return "";
  std::string_view parent = p.substr(0, cut);
  while (!parent.empty() && (parent.back() == '/' || parent.back() == '\\')) parent.remove_suffix(1);
  // For "C:\api" the parent is "C:", which has no separator left and is returned whole; for "/api"
  // it is empty.
  const std::size_t sep = parent.find_last_of("/\\");
  return std::string(sep == std::string_view::npos ? parent : parent.substr(sep + 1));
}

std::vector<std::string> disambiguate_project_labels(const std::vector<ProjectHistoryEntry>& items) {
  std::unordered_map<std::string, std::unordered_set<std::string>> paths;
  // Distinct paths are counted, not items, so the same folder listed twice keeps its plain name.
  // An empty path counts as one too.
  for (const ProjectHistoryEntry& e : items) paths[e.name].insert(e.path);
  std::vector<std::string> labels;
  for (const ProjectHistoryEntry& e : items) {
    const std::string parent = paths[e.name].size() < 2 ? std::string() : parent_folder_name(e.path);
    labels.push_back(parent.empty() ? e.name : e.name + " (" + parent + ")");
  }
  return labels;
}

}  // namespace kyt::context
