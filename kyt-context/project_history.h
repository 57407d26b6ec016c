#pragma once
// The projects an endpoint worked in, most recent first: the working
// folders of its session log (newest first) and of its info.json, each
// named by its project identity, then the projects of the context store
// whose branch holds a project context of the endpoint. Read-only.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kyt::context {

struct ProjectHistoryEntry {
  std::string key;   // the project key
  std::string path;  // the working folder as recorded; empty for a context-store project
  std::string name;  // the project name; the key for a context-store project
  bool operator==(const ProjectHistoryEntry&) const = default;
};

// The history of endpoint `id` with perch folder `perch` and the cwd its
// info.json records (when given). Folders inside the perch tree are perch
// folders, not projects, and are left out; each key appears once. Never
// fails.
std::vector<ProjectHistoryEntry> load_project_history(std::string_view id, const std::filesystem::path& perch,
                                                      const std::optional<std::string>& cwd);

// The first entry of load_project_history, or nullopt.
std::optional<ProjectHistoryEntry> latest_project(std::string_view id, const std::filesystem::path& perch,
                                                  const std::optional<std::string>& cwd);

// True when `path` is `base` or lies under it (slashes normalised, byte
// comparison); false for an empty base.
bool path_is_under(std::string_view path, std::string_view base);

}  // namespace kyt::context
