#pragma once
// The projects an endpoint worked in, most recent first: the working
// folders of its session log (newest first) and of its info.json, each
// named by its project identity, then the projects of the context store
// whose branch holds a project context of the endpoint. And the session
// ledger a person resumes from. Read-only.
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kyt-context/project_identity.h"

namespace kyt::context {

struct ProjectHistoryEntry {
  std::string key;   // the project key
  std::string path;  // the working folder as recorded; empty for a context-store project
  std::string name;  // the project name; the key for a context-store project
  bool operator==(const ProjectHistoryEntry&) const = default;
};

// One session a person can resume.
struct SessionLedgerRow {
  std::string session_id;
  std::string ts;       // as recorded
  std::string trigger;  // "boot", "clear" or "compact"
  std::string project;  // the project name of `cwd`; empty without one
  std::optional<std::string> cwd;
  std::optional<std::string> adapter;
  bool operator==(const SessionLedgerRow&) const = default;
};

// The most rows a session ledger gives.
inline constexpr std::size_t kSessionLedgerMax = 64;

// Answers project histories and ledgers for many perches of one data home
// while reading shared facts once: the context store's branches and their
// file lists are read on first need, and each working folder's project
// identity is resolved once. Never fails: what cannot be read is left out.
class ProjectHistoryLoader {
 public:
  ProjectHistoryLoader();
  ~ProjectHistoryLoader();
  ProjectHistoryLoader(const ProjectHistoryLoader&) = delete;
  ProjectHistoryLoader& operator=(const ProjectHistoryLoader&) = delete;

  // The history of endpoint `id` with perch folder `perch` and the cwd its
  // info.json records (when given). Folders inside the perch tree are left
  // out; each key appears once.
  std::vector<ProjectHistoryEntry> history(std::string_view id, const std::filesystem::path& perch,
                                           const std::optional<std::string>& cwd);
  // The first entry of history(), or nullopt; the context store is read
  // only when no working folder names a project.
  std::optional<ProjectHistoryEntry> latest(std::string_view id, const std::filesystem::path& perch,
                                            const std::optional<std::string>& cwd);
  // The newest 64 sessions of the perch's log, newest first, without those
  // whose cwd lies in the perch tree.
  std::vector<SessionLedgerRow> ledger(const std::filesystem::path& perch);

  // The project identity of a folder, resolved once per text.
  const store::ProjectIdentity& identity(const std::string& folder);

  // Resolves the identities of the newest working folder of each perch
  // (perch folder, info.json cwd) side by side, each in its own git
  // processes, so that a later latest() finds them ready.
  void prefetch_latest(const std::vector<std::pair<std::filesystem::path, std::optional<std::string>>>& perches);

 private:
  struct ContextIndex;
  std::vector<ProjectHistoryEntry> folder_projects(const std::filesystem::path& perch,
                                                   const std::optional<std::string>& cwd,
                                                   std::set<std::string>& seen_keys, std::size_t limit);
  std::vector<std::string> context_projects(std::string_view id);

  std::string tree_;
  std::map<std::string, store::ProjectIdentity> identities_;
  std::unique_ptr<ContextIndex> index_;
};

// One-off forms of the loader's answers.
std::vector<ProjectHistoryEntry> load_project_history(std::string_view id, const std::filesystem::path& perch,
                                                      const std::optional<std::string>& cwd);
std::optional<ProjectHistoryEntry> latest_project(std::string_view id, const std::filesystem::path& perch,
                                                  const std::optional<std::string>& cwd);
std::vector<SessionLedgerRow> load_session_ledger(const std::filesystem::path& perch);

// `path` with every "\" turned into "/" and every trailing "/" removed.
std::string normalize_path_slashes(std::string_view path);

// True when `path` is `base` or lies under it (slashes normalised, byte
// comparison); false for an empty base.
bool path_is_under(std::string_view path, std::string_view base);

// The name of the folder holding `path` ("/work/api" gives "work"); for a
// path right under a root, the root's text without slashes; empty for an
// empty path or one without a parent.
std::string parent_folder_name(std::string_view path);

// One label per item, in order: the name alone when no other item of that
// name has a different path, else "{name} ({parent folder})" (the name
// alone when the parent folder name is empty).
std::vector<std::string> disambiguate_project_labels(const std::vector<ProjectHistoryEntry>& items);

}  // namespace kyt::context
